/*
 * Checks the two access-log writers: the text form that writeAccessText puts into a LogLine, and
 * the JSON form that composeAccessJSON builds in a buffer of accessLineCapacity bytes. The helpers
 * text and json call each writer and copy the written bytes into a std::string. objectKeys then
 * checks that a JSON line is still a flat object ending in one LF and returns its keys, so a cut
 * line can be checked for a broken or missing key. The tests cover exact output, escaping,
 * protocol names, and cutting of overlong targets and methods.
 */
#include "http/access_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/utf8_validator.h"

using namespace at;

namespace {

std::string text(std::string_view method, std::string_view target, int status, int64_t durationUs) {
  uint8_t buf[Log::capacity];
  // The line may hold one byte less than the buffer; the truncation check below expects len to
  // stop at exactly Log::capacity - 1.
  LogLine line(buf, Log::capacity - 1);
  writeAccessText(line, method, target, status, durationUs);
  return std::string(reinterpret_cast<char*>(buf), size_t(line.len));
}

std::string json(std::string_view method, std::string_view target, int status, int64_t durationUs,
                 std::string_view proto, int64_t pid = 4242) {
  uint8_t buf[accessLineCapacity];
  int64_t n = composeAccessJSON(buf, pid, method, target, status, durationUs, proto);
  return std::string(reinterpret_cast<char*>(buf), size_t(n));
}

// The keys of a one-line flat JSON object of strings, integers and `true`,
// in order; empty when the line is not such an object followed by one LF.
std::vector<std::string> objectKeys(const std::string& s) {
  std::vector<std::string> keys;
  size_t i = 0;
  // A backslash skips the byte after it, so an escaped quote does not end the string. A raw byte
  // below 32 rejects the line, because JSON allows control characters only when they are escaped.
  auto stringEnd = [&](size_t at) -> size_t {  // index after the closing quote, or npos
    if (at >= s.size() || s[at] != '"') return std::string::npos;
    for (size_t j = at + 1; j < s.size(); j++) {
      if (s[j] == '\\') j++;
      else if (s[j] == '"') return j + 1;
      else if (uint8_t(s[j]) < 32) return std::string::npos;
    }
    return std::string::npos;
  };
  // The object must open with '{'; the post-increment leaves i on the first key's opening quote.
  if (s.empty() || s[i++] != '{') return {};
  while (true) {
    size_t end = stringEnd(i);
    // A key is a string followed directly by ':', with no space allowed before the colon.
    if (end == std::string::npos || end >= s.size() || s[end] != ':') return {};
    // The key is taken without its quotes. For {"pid":…, i is 1 and end is 6 (the ':'), so
    // substr(2, 3) gives pid.
    keys.push_back(s.substr(i + 1, end - i - 2));
    i = end + 1;
    if (i < s.size() && s[i] == '"') {
      i = stringEnd(i);
      if (i == std::string::npos) return {};
    } else if (s.compare(i, 4, "true") == 0) {
      i += 4;
    } else {
      // A number may have one leading minus sign; digits is the index after it, and at least one
      // digit must follow.
      size_t digits = i + (i < s.size() && s[i] == '-');
      size_t j = digits;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') j++;
      if (j == digits) return {};
      i = j;
    }
    if (i < s.size() && s[i] == ',') {
      i++;
      continue;
    }
    // After the last value, the rest of the line must be exactly "}\n", so a missing LF or any
    // trailing bytes give an empty result.
    if (s.compare(i, std::string::npos, "}\n") != 0) return {};
    return keys;
  }
}

TEST(AccessLine, TextIsMethodTargetStatusAndMicroseconds) {
  // The text form is the method, the target, the status and the duration followed by "us",
  // separated by single spaces.
  EXPECT_EQ(text("HEAD", "/x?y=1", 200, 153), "HEAD /x?y=1 200 153us");
  // Copied raw: no escaping of quotes, controls or bytes above 127.
  EXPECT_EQ(text("GET", "/a\"b\\\xff\xc3\xa9", 404, 0), "GET /a\"b\\\xff\xc3\xa9 404 0us");

  // A 5000-byte target does not fit, so the writer fills the line up to its limit and sets
  // truncated rather than failing.
  std::string target(5000, 'a');
  uint8_t buf[Log::capacity];
  LogLine line(buf, Log::capacity - 1);
  writeAccessText(line, std::string_view("GET"), std::string_view(target), 200, 1);
  EXPECT_EQ(line.len, Log::capacity - 1);
  EXPECT_TRUE(line.truncated);
}

TEST(AccessLine, JSONKeysInOrderWithProtocolAndEscapes) {
  struct Case {
    std::string_view method, target;
    int status;
    int64_t durationUs;
    bool http3, stream;
    uint8_t minor;
    std::string_view fields;  // what follows "pid":4242, before the closing brace
  };
  const Case cases[] = {
      {"GET", "/index.html?q=1", 200, 153, false, false, 1,
       R"("method":"GET","target":"/index.html?q=1","status":200,"duration_us":153,"proto":"HTTP/1.1")"},
      {"POST", "/", 413, 0, false, false, 0,
       R"("method":"POST","target":"/","status":413,"duration_us":0,"proto":"HTTP/1.0")"},
      {"GET", "/chat", 101, 2, false, true, 1, R"("method":"GET","target":"/chat","status":101,"duration_us":2,"proto":"HTTP/2")"},
      {"PUT", "/x", 500, 9, true, true, 0, R"("method":"PUT","target":"/x","status":500,"duration_us":9,"proto":"HTTP/3")"},
      {"GET", "/a\"b\\c\x01\t", 200, 1, false, false, 1,
       R"("method":"GET","target":"/a\"b\\c\u0001\t","status":200,"duration_us":1,"proto":"HTTP/1.1")"},
      // Valid UTF-8 is kept as it is.
      {"GET", "/caf\xc3\xa9/\xe6\x9d\xb1", 200, 1, false, false, 1,
       "\"method\":\"GET\",\"target\":\"/caf\xc3\xa9/\xe6\x9d\xb1\",\"status\":200,\"duration_us\":1,\"proto\":\"HTTP/1.1\""},
      // One bad byte, or a sequence left open, escapes every byte above 127.
      {"GET", "/caf\xc3\xa9\xff", 200, 1, false, false, 1,
       R"("method":"GET","target":"/caf\u00c3\u00a9\u00ff","status":200,"duration_us":1,"proto":"HTTP/1.1")"},
      {"GET", "/caf\xc3", 200, 1, false, false, 1,
       R"("method":"GET","target":"/caf\u00c3","status":200,"duration_us":1,"proto":"HTTP/1.1")"},
  };
  for (const Case& c : cases) {
    // accessProto gives HTTP/3 when http3 is set, HTTP/2 for a stream without http3, and otherwise
    // HTTP/1. followed by the minor version: (false, false, 0) gives HTTP/1.0.
    std::string proto(accessProto(c.http3, c.stream, c.minor));
    EXPECT_EQ(json(c.method, c.target, c.status, c.durationUs, proto),
              "{\"level\":\"info\",\"pid\":4242," + std::string(c.fields) + "}\n");
  }
}

// On a cut, the line keeps every key after the target and adds "truncated":true before the closing
// brace.
TEST(AccessLine, OverlongTargetIsCutAndTheLineStillCloses) {
  std::string ascii(5000, 'a');
  std::string accented;
  while (accented.size() < 5000) accented += "\xc3\xa9";
  std::string invalid(5000, '\xff');
  const std::string tail = ",\"status\":200,\"duration_us\":12,\"proto\":\"HTTP/1.1\",\"truncated\":true}\n";
  const std::string head = "{\"level\":\"info\",\"pid\":7,\"method\":\"GET\",\"target\":\"";
  // The three targets are plain ASCII, two-byte UTF-8 sequences that must not be split, and
  // invalid bytes that are each escaped to six bytes.
  for (const std::string* target : {&ascii, &accented, &invalid}) {
    std::string line = json("GET", *target, 200, 12, "HTTP/1.1", 7);
    EXPECT_LE(line.size(), size_t(accessLineCapacity));
    ASSERT_GT(line.size(), head.size() + tail.size());
    EXPECT_EQ(line.substr(0, head.size()), head);
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
    // The extra 1 drops the closing quote of the target, so kept holds only the target's contents.
    std::string kept = line.substr(head.size(), line.size() - head.size() - tail.size() - 1);
    // More than 3000 bytes must survive, so the cut falls near the line's limit and does not drop
    // the target early.
    EXPECT_GT(kept.size(), 3000u);
    UTF8Validator v;  // never half a character
    EXPECT_TRUE(v.feed(reinterpret_cast<const uint8_t*>(kept.data()), int64_t(kept.size())) && v.isComplete());
    EXPECT_EQ(objectKeys(line),
              (std::vector<std::string>{"level", "pid", "method", "target", "status", "duration_us", "proto",
                                        "truncated"}));
  }
}

TEST(AccessLine, OverlongMethodNeverLeavesAPartialKey) {
  // Six-byte escapes end the method short of the limit by 0 to 5 bytes:
  // whatever room that leaves, the target key is written whole or not at all.
  const std::vector<std::string> full = {"level", "pid", "method", "target", "status", "duration_us", "proto",
                                         "truncated"};
  std::vector<std::string> withoutTarget = full;
  // Index 3 is target, the key that a cut inside the method may remove.
  withoutTarget.erase(withoutTarget.begin() + 3);
  for (int pad = 0; pad < 12; pad++) {
    // 800 control bytes escape to 4800 bytes. Each pad value from 0 to 11 moves where the six-byte
    // escapes meet the limit.
    std::string method = std::string(size_t(pad), 'M') + std::string(800, '\x01');
    std::string line = json(method, "/t", 200, 1, "HTTP/1.1");
    SCOPED_TRACE(pad);
    EXPECT_LE(line.size(), size_t(accessLineCapacity));
    std::vector<std::string> keys = objectKeys(line);
    // On failure, only the last 120 bytes are printed, which is where the cut is.
    EXPECT_TRUE(keys == full || keys == withoutTarget) << line.substr(line.size() - 120);
  }
}

}  // namespace
