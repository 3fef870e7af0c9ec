/*
 * Checks UTF8Validator by feeding messages to it in pieces through check, which reports valid,
 * invalid or incomplete. Every way of splitting the same bytes must give the same verdict. A table
 * of named sequences covers range edges, overlongs, surrogates and truncation, and a second table
 * fixes the byte at which feed first refuses. Mostly valid random text from randomText compares
 * one-byte and random-size splits with the whole input. A large fixture of short byte strings is
 * judged by Python's strict UTF-8 decoder in a subprocess, whose answers must match whole-input
 * validity.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "http/utf8_validator.h"

namespace at {
namespace {

// The split test counts verdicts in an array indexed by int(Verdict), so the order matters: valid
// is 0, invalid 1 and incomplete 2.
enum class Verdict { valid, invalid, incomplete };

const uint8_t* u8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Feeds `s` in pieces whose sizes come from `next`, as a message arriving in
// frames and reads would.
template <class Next>
Verdict check(const std::string& s, Next&& next) {
  UTF8Validator v;
  v.init();
  // A piece size of 0 from next stands for the rest of the input, so whole makes a single feed. A
  // size past the end is clipped. An empty string never enters the loop and is judged by
  // isComplete alone.
  for (size_t at = 0; at < s.size();) {
    size_t n = std::min(size_t(next()), s.size() - at);
    if (n == 0) n = s.size() - at;
    // The first refused piece ends the check, so later bytes are never fed and cannot change the
    // verdict.
    if (!v.feed(u8(s) + at, int64_t(n))) return Verdict::invalid;
    at += n;
  }
  // Every byte was accepted, so isComplete tells a message that ends between characters from one
  // that stops inside a character, such as "euro " followed by only two bytes of a three-byte
  // character.
  return v.isComplete() ? Verdict::valid : Verdict::incomplete;
}

Verdict whole(const std::string& s) { return check(s, [] { return 0; }); }
// One byte per feed puts every multi-byte character across separate feed calls, so the state
// carried between calls must reach the verdict that a single call reaches.
Verdict byteByByte(const std::string& s) { return check(s, [] { return 1; }); }

// Each int is narrowed to char, so values 0 to 255 become those byte values.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(char(b));
  return s;
}

TEST(UTF8ValidatorTest, TableOfSequences) {
  struct Case {
    const char* name;
    std::string text;
    Verdict verdict;
  };
  const Case cases[] = {
      {"empty", "", Verdict::valid},
      {"ascii past the 8-byte stride", "hello, world: 0123456789", Verdict::valid},
      {"smallest 2-byte", bytes({0xc2, 0x80}), Verdict::valid},
      {"largest 2-byte", bytes({0xdf, 0xbf}), Verdict::valid},
      {"smallest 3-byte", bytes({0xe0, 0xa0, 0x80}), Verdict::valid},
      {"last before the surrogates", bytes({0xed, 0x9f, 0xbf}), Verdict::valid},
      {"first after the surrogates", bytes({0xee, 0x80, 0x80}), Verdict::valid},
      {"largest 3-byte", bytes({0xef, 0xbf, 0xbf}), Verdict::valid},
      {"smallest 4-byte", bytes({0xf0, 0x90, 0x80, 0x80}), Verdict::valid},
      {"an emoji", bytes({0xf0, 0x9f, 0x98, 0x80}), Verdict::valid},
      {"U+10FFFF", bytes({0xf4, 0x8f, 0xbf, 0xbf}), Verdict::valid},
      {"mixed, non-ASCII after 8 ASCII", "abcdefgh\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5", Verdict::valid},
      {"overlong NUL", bytes({0xc0, 0x80}), Verdict::invalid},
      {"overlong 2-byte C1", bytes({0xc1, 0xbf}), Verdict::invalid},
      {"overlong 3-byte", bytes({0xe0, 0x80, 0x80}), Verdict::invalid},
      {"overlong 3-byte, largest", bytes({0xe0, 0x9f, 0xbf}), Verdict::invalid},
      {"overlong 4-byte", bytes({0xf0, 0x8f, 0xbf, 0xbf}), Verdict::invalid},
      {"first surrogate", bytes({0xed, 0xa0, 0x80}), Verdict::invalid},
      {"last surrogate", bytes({0xed, 0xbf, 0xbf}), Verdict::invalid},
      {"above U+10FFFF", bytes({0xf4, 0x90, 0x80, 0x80}), Verdict::invalid},
      {"lead F5", bytes({0xf5, 0x80, 0x80, 0x80}), Verdict::invalid},
      {"byte FF", bytes({0xff}), Verdict::invalid},
      {"lone continuation", bytes({0x80}), Verdict::invalid},
      {"continuation after ASCII run", "abcdefghij\xbf", Verdict::invalid},
      {"ASCII where a continuation is due", bytes({0xc3, 0x41}), Verdict::invalid},
      {"new lead where a continuation is due", bytes({0xe2, 0x82, 0xe2, 0x82, 0xac}), Verdict::invalid},
      {"invalid after valid text", "valid text \xe2\x82\xac then \xc0\xaf", Verdict::invalid},
      {"message ending in a lone E2", bytes({0xe2}), Verdict::incomplete},
      {"message ending mid 3-byte", "euro \xe2\x82", Verdict::incomplete},
      {"message ending mid 4-byte", bytes({0xf0, 0x9f, 0x98}), Verdict::incomplete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both splits are compared with the table, not only with each other.
    EXPECT_EQ(whole(c.text), c.verdict);
    EXPECT_EQ(byteByByte(c.text), c.verdict);
  }
}

// A sequence is refused at the byte that rules it out, not at its end: a
// message split inside it fails on the frame that carries that byte.
TEST(UTF8ValidatorTest, RefusesAtTheFirstByteThatDecides) {
  struct Case {
    std::string text;
    size_t failsAt;  // index of the first byte whose feed returns false
  };
  const Case cases[] = {
      {bytes({'a', 0xed, 0xa0, 0x80}), 2},
      {bytes({0xf4, 0x90, 0x80, 0x80}), 1},
      {bytes({0xe0, 0x9f, 0xbf}), 1},
      {bytes({0xf0, 0x8f, 0xbf, 0xbf}), 1},
      {bytes({0xc0, 0x80}), 0},
      {bytes({0xe2, 0x82, 0x41}), 2},
  };
  for (const Case& c : cases) {
    UTF8Validator v;
    // Feeds one byte at a time and stops at the first refusal, so i ends at that byte's index, or
    // at the size if nothing is refused. For C0 80, i stays 0 because C0 can start no valid
    // sequence. For E2 82 41, i is 2, the ASCII byte where a continuation was due.
    size_t i = 0;
    while (i < c.text.size() && v.feed(u8(c.text) + i, 1)) i++;
    EXPECT_EQ(i, c.failsAt) << testing::PrintToString(c.text);
  }
}

// Text that is mostly valid, so that random cuts land inside characters:
// code points of every length, with now and then a stray or damaged byte.
std::string randomText(std::mt19937& rng, size_t characters) {
  static const char* const pieces[] = {"a", "Z", " ", "\xc3\xa9", "\xdf\xbf", "\xe2\x82\xac", "\xed\x9f\xbf",
                                       "\xef\xbf\xbf", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf", "abcdefghijklmnop"};
  std::string s;
  for (size_t i = 0; i < characters; i++) {
    // Each step draws r from 0 to 99. Values 0 to 2 push one random byte, 3 to 4 overwrite a
    // random existing byte once the string is non-empty, and the rest append a piece. `characters`
    // counts steps, not code points, and 0 gives an empty string.
    uint32_t r = rng() % 100;
    if (r < 3) {
      s.push_back(char(rng()));
    } else if (r < 5 && !s.empty()) {
      s[rng() % s.size()] = char(rng());
    } else {
      // A random cut can land inside any piece, including the largest code point of each length
      // and the 16-byte ASCII run.
      s += pieces[rng() % std::size(pieces)];
    }
  }
  return s;
}

TEST(UTF8ValidatorTest, AnySplitAgreesWithTheWholeInput) {
  // A fixed seed makes all 2000 rounds the same on every run, so a failing round number can be
  // reproduced.
  std::mt19937 rng(5);
  int counts[3] = {};
  for (int round = 0; round < 2000; round++) {
    const std::string s = randomText(rng, rng() % 40);
    const Verdict expected = whole(s);
    counts[int(expected)]++;
    ASSERT_EQ(byteByByte(s), expected) << round;
    // Piece sizes 0 to 11 are drawn from the same generator, and check treats 0 as the rest of the
    // input.
    ASSERT_EQ(check(s, [&] { return rng() % 12; }), expected) << round;
  }
  // The generator reaches every verdict, so the comparison means something.
  EXPECT_GT(counts[int(Verdict::valid)], 200);
  // Incomplete is counted but has no lower bound.
  EXPECT_GT(counts[int(Verdict::invalid)], 200);
}

// Python's strict decoder is the referee: every 1- and 2-byte string, every
// lead byte from E0 with every second byte and a handful of third and fourth
// bytes, and random text; a whole-input accept must equal a clean decode.
TEST(UTF8ValidatorTest, AgreesWithPythonsDecoder) {
  // The inputs are 256 one-byte strings and 65,536 two-byte strings. Then 32 leads × 256 second
  // bytes × 10 tails give 81,920 three-byte strings, and three times as many four-byte ones. With
  // 3000 random texts, that makes 396,472 lines.
  std::vector<std::string> inputs;
  for (int a = 0; a < 256; a++) {
    inputs.push_back(bytes({a}));
    for (int b = 0; b < 256; b++) inputs.push_back(bytes({a, b}));
  }
  const int tails[] = {0x00, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xff};
  for (int lead = 0xe0; lead <= 0xff; lead++)
    for (int b = 0; b < 256; b++)
      for (int c : tails) {
        inputs.push_back(bytes({lead, b, c}));
        for (int d : {0x41, 0x80, 0xbf}) inputs.push_back(bytes({lead, b, c, d}));
      }
  std::mt19937 rng(3);
  for (int i = 0; i < 3000; i++) inputs.push_back(randomText(rng, rng() % 30));

  // One input a line, in hexadecimal; Python answers a line of 1 (decodes) or 0.
  static const char digits[] = "0123456789abcdef";
  // An empty input becomes an empty line, which Python turns into empty bytes and answers with 1.
  std::string fixture;
  for (const std::string& s : inputs) {
    for (unsigned char ch : s) {
      fixture.push_back(digits[ch >> 4]);
      fixture.push_back(digits[ch & 15]);
    }
    fixture.push_back('\n');
  }
  // mkstemp rewrites the XXXXXX in place, so the template must be a writable array.
  char path[] = "/tmp/utf8_validator_test_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, fixture.data(), fixture.size()), ssize_t(fixture.size()));
  close(fd);
  // The script sits in single quotes for the shell, so it uses only double quotes inside. It drops
  // the empty piece after the last newline and prints one digit per input with no separators. 2>&1
  // folds stderr into the same stream, so a failing run shows its message at the status check.
  const std::string command =
      "/usr/bin/python3.11 -c '\n"
      "import sys\n"
      "def ok(b):\n"
      "    try:\n"
      "        b.decode(\"utf-8\")\n"
      "        return \"1\"\n"
      "    except UnicodeDecodeError:\n"
      "        return \"0\"\n"
      "sys.stdout.write(\"\".join(ok(bytes.fromhex(l)) for l in open(sys.argv[1]).read().split(\"\\n\")[:-1]))\n"
      "' " +
      std::string(path) + " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string answers;
  char chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) answers.append(chunk, n);
  // pclose returns the child's wait status, and the temporary file is removed before the
  // assertions below can return early.
  int status = pclose(p);
  unlink(path);
  ASSERT_EQ(status, 0) << answers.substr(0, 2000);
  // There is one answer character per input, so any extra output, such as a warning on stderr,
  // makes the counts differ.
  ASSERT_EQ(answers.size(), inputs.size());
  int disagreements = 0;
  // Reporting stops after ten disagreements. Incomplete counts as not decoding, because a strict
  // decode of truncated input fails.
  for (size_t i = 0; i < inputs.size() && disagreements < 10; i++) {
    bool python = answers[i] == '1';
    bool ours = whole(inputs[i]) == Verdict::valid;
    if (python != ours) {
      disagreements++;
      ADD_FAILURE() << testing::PrintToString(inputs[i]) << " python " << python << " ours " << ours;
    }
  }
}

}  // namespace
}  // namespace at
