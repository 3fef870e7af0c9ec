/*
 * Tests the HPACK pieces against one another. The decoder is run on example header blocks, cuts of
 * them, bad indexes, table size updates, eviction and size limits; then come the prefix integer
 * codec, the Huffman codec, the static name lookup, the encoder (read back by this decoder and by
 * the Python hpack package) and the field memo. Blocks are written as hex and turned into bytes by
 * fromHex, and a decoder's dynamic table is read back newest first through table, so most tests
 * compare emitted fields, table contents and table size after each block.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/hpack_decoder.h"
#include "http/hpack_encoder.h"
#include "http/hpack_field_memo.h"
#include "http/hpack_huffman.h"
#include "http/hpack_integer.h"
#include "http/hpack_static.h"

namespace at {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Spaces are dropped before digits are paired, so hex groups may be split anywhere; a final
// unpaired digit is ignored because the loop needs i + 1 < size.
std::string fromHex(const std::string& hex) {
  std::string out;
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out += char(std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}

// Writes each byte as two lower-case hex digits, matching the lower-case expected strings in the
// encoder tests.
std::string toHex(const std::string& bytes) {
  std::string out;
  char b[3];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::string text(const ByteBuffer& b) { return std::string(b.readableSpan().view()); }

struct Decoded {
  std::optional<HPACKError> error;
  Fields fields;
};

// Copies each emitted field into owned strings inside the callback, in emission order; the default
// INT64_MAX sizeLimit keeps the size check out of the way.
Decoded decode(HPACKDecoder& decoder, const std::string& block, int64_t sizeLimit = INT64_MAX) {
  Decoded d;
  d.error = decoder.decode(u8(block), int64_t(block.size()), sizeLimit, [&](const HPACKSpan& f) {
    d.fields.emplace_back(std::string(f.nameView()), std::string(f.valueView()));
  });
  return d;
}

// The dynamic table newest first.
Fields table(const HPACKDecoder& decoder) {
  Fields out;
  for (int64_t i = 1; i <= decoder.dynamicEntryCount(); i++) {
    HPACKSpan s = decoder.dynamicEntry(i);
    out.emplace_back(std::string(s.nameView()), std::string(s.valueView()));
  }
  return out;
}

// One header block of a connection and what decoding it must give.
struct Step {
  std::string hex;     // the block
  Fields fields;       // the fields emitted, in order
  Fields table;        // the dynamic table afterwards, newest first
  // Each entry counts its name length plus its value length plus 32, so custom-key with
  // custom-header gives 10 + 13 + 32 = 55.
  int64_t tableSize;   // its size
};

struct Conversation {
  const char* name;
  int64_t maxTableSize;
  std::vector<Step> steps;
};

const Fields request1 = {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"}};
const Fields request2 = {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"},
                         {"cache-control", "no-cache"}};
const Fields request3 = {{":method", "GET"}, {":scheme", "https"}, {":path", "/index.html"},
                         {":authority", "www.example.com"}, {"custom-key", "custom-value"}};
const Fields requestTable1 = {{":authority", "www.example.com"}};
const Fields requestTable2 = {{"cache-control", "no-cache"}, {":authority", "www.example.com"}};
const Fields requestTable3 = {{"custom-key", "custom-value"}, {"cache-control", "no-cache"},
                              {":authority", "www.example.com"}};
const std::string date1 = "Mon, 21 Oct 2013 20:13:21 GMT";
const std::string date2 = "Mon, 21 Oct 2013 20:13:22 GMT";
const std::string cookie = "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1";
const Fields response1 = {{":status", "302"}, {"cache-control", "private"}, {"date", date1},
                          {"location", "https://www.example.com"}};
const Fields response2 = {{":status", "307"}, {"cache-control", "private"}, {"date", date1},
                          {"location", "https://www.example.com"}};
const Fields response3 = {{":status", "200"}, {"cache-control", "private"}, {"date", date2},
                          {"location", "https://www.example.com"}, {"content-encoding", "gzip"},
                          {"set-cookie", cookie}};
const Fields responseTable1 = {{"location", "https://www.example.com"}, {"date", date1},
                               {"cache-control", "private"}, {":status", "302"}};
const Fields responseTable2 = {{":status", "307"}, {"location", "https://www.example.com"}, {"date", date1},
                               {"cache-control", "private"}};
const Fields responseTable3 = {{"set-cookie", cookie}, {"content-encoding", "gzip"}, {"date", date2}};

// Each conversation's steps share one decoder, so later blocks rely on entries that earlier ones
// inserted. The response conversations use a 256-byte table, so insertions evict. The first leaves
// location 63, date 65, cache-control 52 and :status 42 bytes, 222 in all. The second inserts
// :status 307 (42) and evicts the oldest, :status 302 (42), staying at 222. The third holds
// set-cookie 98, content-encoding 52 and date 65, which is 215.
const std::vector<Conversation> conversations = {
    {"literal with indexing", 4096,
     {{"400a 6375 7374 6f6d 2d6b 6579 0d63 7573 746f 6d2d 6865 6164 6572", {{"custom-key", "custom-header"}},
       {{"custom-key", "custom-header"}}, 55}}},
    {"literal without indexing", 4096, {{"040c 2f73 616d 706c 652f 7061 7468", {{":path", "/sample/path"}}, {}, 0}}},
    {"literal never indexed", 4096, {{"1008 7061 7373 776f 7264 0673 6563 7265 74", {{"password", "secret"}}, {}, 0}}},
    {"indexed", 4096, {{"82", {{":method", "GET"}}, {}, 0}}},
    {"requests", 4096,
     {{"8286 8441 0f77 7777 2e65 7861 6d70 6c65 2e63 6f6d", request1, requestTable1, 57},
      {"8286 84be 5808 6e6f 2d63 6163 6865", request2, requestTable2, 110},
      {"8287 85bf 400a 6375 7374 6f6d 2d6b 6579 0c63 7573 746f 6d2d 7661 6c75 65", request3, requestTable3, 164}}},
    {"requests with Huffman", 4096,
     {{"8286 8441 8cf1 e3c2 e5f2 3a6b a0ab 90f4 ff", request1, requestTable1, 57},
      {"8286 84be 5886 a8eb 1064 9cbf", request2, requestTable2, 110},
      {"8287 85bf 4088 25a8 49e9 5ba9 7d7f 8925 a849 e95b b8e8 b4bf", request3, requestTable3, 164}}},
    {"responses", 256,
     {{"4803 3330 3258 0770 7269 7661 7465 611d 4d6f 6e2c 2032 3120 4f63 7420 3230 3133 2032 303a 3133 3a32 3120 "
       "474d 546e 1768 7474 7073 3a2f 2f77 7777 2e65 7861 6d70 6c65 2e63 6f6d",
       response1, responseTable1, 222},
      {"4803 3330 37c1 c0bf", response2, responseTable2, 222},
      {"88c1 611d 4d6f 6e2c 2032 3120 4f63 7420 3230 3133 2032 303a 3133 3a32 3220 474d 54c0 5a04 677a 6970 7738 "
       "666f 6f3d 4153 444a 4b48 514b 425a 584f 5157 454f 5049 5541 5851 5745 4f49 553b 206d 6178 2d61 6765 3d33 "
       "3630 303b 2076 6572 7369 6f6e 3d31",
       response3, responseTable3, 215}}},
    {"responses with Huffman", 256,
     {{"4882 6402 5885 aec3 771a 4b61 96d0 7abe 9410 54d4 44a8 2005 9504 0b81 66e0 82a6 2d1b ff6e 919d 29ad 1718 "
       "63c7 8f0b 97c8 e9ae 82ae 43d3",
       response1, responseTable1, 222},
      {"4883 640e ffc1 c0bf", response2, responseTable2, 222},
      {"88c1 6196 d07a be94 1054 d444 a820 0595 040b 8166 e084 a62d 1bff c05a 839b d9ab 77ad 94e7 821d d7f2 e6c7 "
       "b335 dfdf cd5b 3960 d5af 2708 7f36 72c1 ab27 0fb5 291f 9587 3160 65c0 03ed 4ee5 b106 3d50 07",
       response3, responseTable3, 215}}},
};

// Each conversation gets a fresh decoder, and each step must decode without error and leave
// exactly the listed table and size.
TEST(HPACKDecoderTest, ProtocolExamplesGiveTheirFieldsAndTables) {
  for (const Conversation& c : conversations) {
    HPACKDecoder decoder;
    decoder.init(c.maxTableSize);
    for (size_t i = 0; i < c.steps.size(); i++) {
      const Step& s = c.steps[i];
      SCOPED_TRACE(std::string(c.name) + " block " + std::to_string(i + 1));
      Decoded d = decode(decoder, fromHex(s.hex));
      EXPECT_FALSE(d.error.has_value());
      EXPECT_EQ(d.fields, s.fields);
      EXPECT_EQ(table(decoder), s.table);
      EXPECT_EQ(decoder.dynamicTableSize(), s.tableSize);
    }
  }
}

// Every proper prefix of a block either decodes to a prefix of its fields (a
// cut between representations) or fails as truncated, never otherwise.
TEST(HPACKDecoderTest, EveryCutOfAValidBlockIsTruncatedOrAFieldPrefix) {
  for (const Conversation& c : conversations) {
    for (size_t i = 0; i < c.steps.size(); i++) {
      const std::string block = fromHex(c.steps[i].hex);
      int truncatedCuts = 0;
      for (size_t cut = 0; cut < block.size(); cut++) {
        SCOPED_TRACE(std::string(c.name) + " block " + std::to_string(i + 1) + " cut " + std::to_string(cut));
        HPACKDecoder decoder;
        decoder.init(c.maxTableSize);
        // Replaying the earlier blocks gives block i the dynamic table it was written against, so
        // its references into that table resolve as they did in the full run.
        for (size_t j = 0; j < i; j++) decode(decoder, fromHex(c.steps[j].hex));
        Decoded d = decode(decoder, block.substr(0, cut));
        const Fields& all = c.steps[i].fields;
        ASSERT_LE(d.fields.size(), all.size());
        // Whatever was emitted before the cut must be the leading fields, in order.
        EXPECT_EQ(d.fields, Fields(all.begin(), all.begin() + long(d.fields.size())));
        if (d.error) {
          EXPECT_EQ(*d.error, HPACKError::truncated);
          truncatedCuts++;
        }
      }
      // A one-byte block has only the empty cut, so a truncated cut is demanded only of longer
      // blocks.
      if (block.size() > 1) {
        EXPECT_GT(truncatedCuts, 0);
      }
    }
  }
}

// Each case runs on a fresh decoder whose dynamic table is empty, so any index past the static
// entries is out of range.
TEST(HPACKDecoderTest, BadIndexes) {
  const char* cases[] = {
      "80",        // index 0
      "be",        // index 62 with an empty table
      "7e 0161",   // a literal naming entry 62 with an empty table
      "ff 8001",   // far past both tables
  };
  for (const char* hex : cases) {
    SCOPED_TRACE(hex);
    HPACKDecoder decoder;
    decoder.init(4096);
    EXPECT_EQ(decode(decoder, fromHex(hex)).error, HPACKError::badIndex);
  }
}

TEST(HPACKDecoderTest, TableSizeUpdates) {
  // Each insertion is 1 + 1 + 32 = 34 bytes, so after both of them the table holds 68.
  const std::string insertA = fromHex("4001 6101 62");  // a: b, with indexing (size 34)
  const std::string insertC = fromHex("4001 6301 64");  // c: d, with indexing (size 34)
  struct Case {
    const char* name;
    int64_t permitted;                  // the permitted maximum after init(4096)
    std::string block;                  // decoded after a and c were inserted
    std::optional<HPACKError> error;    // expected outcome
    int64_t maxTableSize;               // afterwards
    int64_t entries;                    // afterwards
  };
  // With a 64-byte maximum only one 34-byte entry fits, so the first case keeps one. A failed
  // update leaves the 4096 maximum and both entries, and a permitted maximum of 100 still holds
  // both entries' 68 bytes.
  const std::vector<Case> cases = {
      {"update at the start", 4096, fromHex("3f21") + fromHex("82"), std::nullopt, 64, 1},
      {"update to 0 empties", 4096, fromHex("20"), std::nullopt, 0, 0},
      {"two updates both apply", 4096, fromHex("20 3f21"), std::nullopt, 64, 0},
      {"update after a field", 4096, fromHex("82 3f21"), HPACKError::badTableSize, 4096, 2},
      {"above the permitted maximum", 100, fromHex("3f 6a"), HPACKError::badTableSize, 100, 2},
      {"at the permitted maximum", 100, fromHex("3f 45"), std::nullopt, 100, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HPACKDecoder decoder;
    decoder.init(4096);
    ASSERT_FALSE(decode(decoder, insertA).error);
    ASSERT_FALSE(decode(decoder, insertC).error);
    // Cases with a permitted maximum of 100 still fit the 68 bytes already stored, so only the
    // block's own update is measured against it.
    decoder.setPermittedMaxSize(c.permitted);
    EXPECT_EQ(decode(decoder, c.block).error, c.error);
    EXPECT_EQ(decoder.maxTableSize(), c.maxTableSize);
    EXPECT_EQ(decoder.dynamicEntryCount(), c.entries);
    EXPECT_EQ(decoder.dynamicTableSize(), c.entries * 34);
  }
}

// Lowering the permitted maximum to 40 also lowers the current maximum, and 68 bytes no longer
// fit, so the older a: b is evicted and only c: d (34) remains.
TEST(HPACKDecoderTest, LoweringThePermittedMaximumShrinksTheTable) {
  HPACKDecoder decoder;
  decoder.init(4096);
  ASSERT_FALSE(decode(decoder, fromHex("4001 6101 62 4001 6301 64")).error);
  decoder.setPermittedMaxSize(40);
  EXPECT_EQ(decoder.maxTableSize(), 40);
  EXPECT_EQ(table(decoder), (Fields{{"c", "d"}}));
  EXPECT_EQ(decode(decoder, fromHex("3f 0a")).error, HPACKError::badTableSize);  // 41 > 40
}

TEST(HPACKDecoderTest, EvictionKeepsTheNewestAndIndex62IsTheLatest) {
  HPACKDecoder decoder;
  decoder.init(100);  // room for two entries of size 34
  std::string block;
  // Twenty-six insertions, a: a through z: z; at 100 bytes only two 34-byte entries fit (three
  // would need 102), so each new one evicts the oldest.
  for (char c = 'a'; c <= 'z'; c++) block += fromHex("4001") + std::string(1, c) + fromHex("01") + std::string(1, c);
  Decoded d = decode(decoder, block + fromHex("be bf"));
  ASSERT_FALSE(d.error);
  EXPECT_EQ(table(decoder), (Fields{{"z", "z"}, {"y", "y"}}));
  EXPECT_EQ(decoder.dynamicTableSize(), 68);
  // The two indexed references after the 26 literals are fields 26 and 27, and they read the
  // newest and second-newest entries.
  EXPECT_EQ(d.fields[26], (std::pair<std::string, std::string>{"z", "z"}));
  EXPECT_EQ(d.fields[27], (std::pair<std::string, std::string>{"y", "y"}));
  EXPECT_EQ(decode(decoder, fromHex("c0")).error, HPACKError::badIndex);
}

// Many insertions through a small table: the arena is compacted and reset,
// and the entries still read back as inserted.
TEST(HPACKDecoderTest, LongRunsOfInsertionsReadBackCorrectly) {
  HPACKDecoder decoder;
  decoder.init(200);
  Fields inserted;  // every insertion since the table was last emptied, newest first
  // Names n0 to n2999 never repeat and values run from 0 to 49 bytes, so entries of varying size
  // keep cycling through a 200-byte table.
  for (int i = 0; i < 3000; i++) {
    std::string name(1, 'n');
    name += std::to_string(i);
    std::string value(size_t(i % 50), char('a' + i % 26));
    // Name and value stay under 50 bytes, so a single length byte before each is enough here.
    std::string block = fromHex("40") + char(name.size()) + name + char(value.size()) + value;
    ASSERT_FALSE(decode(decoder, block).error);
    inserted.insert(inserted.begin(), {name, value});
    EXPECT_LE(decoder.dynamicTableSize(), 200);
    // The table can never hold more entries than were inserted since it was last emptied, and
    // those it holds must be the newest of them.
    ASSERT_LE(decoder.dynamicEntryCount(), int64_t(inserted.size()));
    EXPECT_EQ(table(decoder), Fields(inserted.begin(), inserted.begin() + decoder.dynamicEntryCount()));
    // At i = 996, 1993 and 2990 the table is emptied and restored, and the expected list is
    // cleared to match.
    if (i % 997 == 996) {
      ASSERT_FALSE(decode(decoder, fromHex("20 3f a901")).error);  // empty, then back to 200
      EXPECT_EQ(decoder.dynamicEntryCount(), 0);
      inserted.clear();
    }
  }
}

// c with 20 bytes of value is 1 + 20 + 32 = 53, more than the 40-byte maximum, so it cannot be
// stored; the field is still emitted, and the earlier a: b is gone as well.
TEST(HPACKDecoderTest, OversizedInsertionIsEmittedAndEmptiesTheTable) {
  HPACKDecoder decoder;
  decoder.init(40);
  ASSERT_FALSE(decode(decoder, fromHex("4001 6101 62")).error);
  std::string big(20, 'v');
  Decoded d = decode(decoder, fromHex("4001 63") + char(big.size()) + big);
  ASSERT_FALSE(d.error);
  EXPECT_EQ(d.fields, (Fields{{"c", big}}));
  EXPECT_EQ(decoder.dynamicEntryCount(), 0);
  EXPECT_EQ(decoder.dynamicTableSize(), 0);
}

TEST(HPACKDecoderTest, InsertionNamedByTheEntryItEvicts) {
  HPACKDecoder decoder;
  decoder.init(40);  // one entry at a time
  ASSERT_FALSE(decode(decoder, fromHex("4004 6e61 6d65 0161")).error);  // name: a
  // name: a is 4 + 1 + 32 = 37 bytes, as is name: b, so inserting the new entry evicts the entry
  // its name refers to; the expected field shows the name was taken before that eviction.
  Decoded d = decode(decoder, fromHex("7e 0162"));                      // name (entry 62): b
  ASSERT_FALSE(d.error);
  EXPECT_EQ(d.fields, (Fields{{"name", "b"}}));
  EXPECT_EQ(table(decoder), (Fields{{"name", "b"}}));
}

TEST(HPACKDecoderTest, TooLargeStopsBeforeTheFieldThatCrossesTheLimit) {
  // The first request: sizes 42 + 43 + 38 + 57 = 180.
  const std::string block = fromHex("8286 8441 0f77 7777 2e65 7861 6d70 6c65 2e63 6f6d");
  struct Case {
    int64_t limit;
    size_t emitted;
  };
  // Field sizes add up as a running total. 179 allows 42 + 43 + 38 = 123, so three fields; a limit
  // of 123 still gives three, 122 gives only 85, which is two; and 41 gives none, since the first
  // field is 42.
  for (Case c : {Case{180, 4}, Case{179, 3}, Case{123, 3}, Case{122, 2}, Case{41, 0}}) {
    SCOPED_TRACE(c.limit);
    HPACKDecoder decoder;
    decoder.init(4096);
    Decoded d = decode(decoder, block, c.limit);
    // Any limit that stops before the fourth field must report tooLarge.
    EXPECT_EQ(d.error, c.emitted == 4 ? std::nullopt : std::optional(HPACKError::tooLarge));
    EXPECT_EQ(d.fields.size(), c.emitted);
  }
}

TEST(HPACKDecoderTest, BadHuffmanInAString) {
  HPACKDecoder decoder;
  decoder.init(4096);
  // A Huffman-coded value that fails to decode fails the whole block with badHuffman.
  EXPECT_EQ(decode(decoder, fromHex("0001 61 82 1fff")).error, HPACKError::badHuffman);
  HPACKDecoder other;
  other.init(4096);
  Decoded d = decode(other, fromHex("0001 61 80"));  // an empty Huffman value
  EXPECT_FALSE(d.error);
  EXPECT_EQ(d.fields, (Fields{{"a", ""}}));
}

TEST(HPACKDecoderTest, MovedDecoderKeepsItsTable) {
  HPACKDecoder decoder;
  decoder.init(4096);
  ASSERT_FALSE(decode(decoder, fromHex("4001 6101 62")).error);
  HPACKDecoder moved = std::move(decoder);
  EXPECT_EQ(table(moved), (Fields{{"a", "b"}}));
  EXPECT_EQ(decoder.dynamicEntryCount(), 0);
}

TEST(HPACKIntegerTest, RoundTripsAtPrefixBoundaries) {
  for (int prefix = 1; prefix <= 8; prefix++) {
    // max is the largest value that fits the prefix alone; the list probes it, one below it, and
    // the points where one more continuation byte is needed, up to max plus 2^28 - 1.
    const int64_t max = (int64_t(1) << prefix) - 1;
    for (int64_t value : {int64_t(0), max - 1, max, max + 1, max + 127, max + 128, max + 16383, max + 16384,
                          max + (int64_t(1) << 28) - 1}) {
      if (value < 0) continue;
      SCOPED_TRACE(std::to_string(prefix) + " bits, value " + std::to_string(value));
      ByteBuffer b;
      b.writeByte(0xAA);  // earlier output stays as it was
      // The flag bits 0xFF << prefix fill every bit above the prefix, so reading back the right
      // value shows they are masked off.
      hpackWriteInteger(uint64_t(value), prefix, uint8_t(0xFF << prefix), b);
      std::string bytes = text(b);
      // Reading starts at 1, past the 0xAA byte, and must finish exactly at the last byte written.
      int64_t position = 1;
      int64_t read = -1;
      EXPECT_FALSE(hpackReadInteger(u8(bytes), int64_t(bytes.size()), position, prefix, read));
      EXPECT_EQ(read, value);
      EXPECT_EQ(position, int64_t(bytes.size()));
      // Each length short of the whole encoding must give truncated, never a wrong value.
      for (int64_t cut = 1; cut < int64_t(bytes.size()); cut++) {
        int64_t p = 1;
        EXPECT_EQ(hpackReadInteger(u8(bytes), cut, p, prefix, read), HPACKError::truncated);
      }
    }
  }
}

TEST(HPACKIntegerTest, KnownEncodingsAndOverflow) {
  struct Case {
    uint64_t value;
    int prefix;
    const char* hex;
  };
  // A value equal to the prefix maximum, such as 31 with 5 bits, still takes a continuation byte.
  for (Case c : {Case{10, 5, "0a"}, Case{1337, 5, "1f9a0a"}, Case{42, 8, "2a"}, Case{31, 5, "1f00"}}) {
    ByteBuffer b;
    hpackWriteInteger(c.value, c.prefix, 0, b);
    EXPECT_EQ(toHex(text(b)), c.hex);
  }
  const std::string overflow = fromHex("1f ffffffff 01");
  int64_t position = 0;
  int64_t value = 0;
  // With all six bytes, the continuation makes the value too large; with only five, the input ends
  // first, so truncated is reported instead.
  EXPECT_EQ(hpackReadInteger(u8(overflow), 6, position, 5, value), HPACKError::integerOverflow);
  position = 0;
  EXPECT_EQ(hpackReadInteger(u8(overflow), 5, position, 5, value), HPACKError::truncated);
  HPACKDecoder decoder;
  decoder.init(4096);
  // The decoder passes the same two errors through when the integer is an index inside a block.
  EXPECT_EQ(decode(decoder, fromHex("ff ffffffff 01")).error, HPACKError::integerOverflow);
  EXPECT_EQ(decode(decoder, fromHex("ff ffffffff")).error, HPACKError::truncated);
}

TEST(HPACKHuffmanTest, TablesAreCanonical) { EXPECT_TRUE(HPACKHuffman::tablesAreCanonical()); }

TEST(HPACKHuffmanTest, EveryByteValueRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; i++) all += char(i);
  // Every byte value in both orders, the empty string and short runs of each byte exercise all
  // codes and many alignments of the final padding.
  std::vector<std::string> inputs = {all, std::string(all.rbegin(), all.rend()), ""};
  for (int i = 0; i < 256; i++) inputs.push_back(std::string(size_t(1 + i % 9), char(i)));
  for (const std::string& in : inputs) {
    ByteBuffer encoded;
    HPACKHuffman::encode(u8(in), int64_t(in.size()), encoded);
    // encodedLength must predict exactly what encode writes; decode returns the decoded length,
    // and -1 on failure as the next test shows.
    EXPECT_EQ(encoded.readableBytes(), HPACKHuffman::encodedLength(u8(in), int64_t(in.size())));
    ByteBuffer decoded;
    EXPECT_EQ(HPACKHuffman::decode(encoded.readPointer(), encoded.readableBytes(), decoded), int64_t(in.size()));
    EXPECT_EQ(text(decoded), in);
  }
}

TEST(HPACKHuffmanTest, InvalidPaddingAndEndOfString) {
  const char* invalid[] = {
      "1fff",      // 'a' then 13 padding bits
      "ff",        // 8 padding bits alone
      "18",        // 'a' then padding that is not all ones
      "fffffffc",  // end-of-string (30 ones) then padding of 0 bits
      "ffffffff",  // end-of-string then 2 one bits
      "fe",        // an unfinished 8-bit-plus code ending in a zero
  };
  for (const char* hex : invalid) {
    SCOPED_TRACE(hex);
    std::string bytes = fromHex(hex);
    ByteBuffer out;
    EXPECT_EQ(HPACKHuffman::decode(u8(bytes), int64_t(bytes.size()), out), -1);
  }
  std::string a = fromHex("1f");  // 'a' and three padding bits
  ByteBuffer out;
  EXPECT_EQ(HPACKHuffman::decode(u8(a), 1, out), 1);
  EXPECT_EQ(text(out), "a");
}

TEST(HPACKStaticTest, NameIndexFindsTheLowestExactMatch) {
  // Lookup compares exact, case-sensitive bytes, and a prefix of a name does not match.
  auto index = [](std::string_view n) { return HPACKStatic::nameIndex(u8(std::string(n)), int64_t(n.size())); };
  EXPECT_EQ(index(":status"), 8);
  EXPECT_EQ(index("content-type"), 31);
  EXPECT_EQ(index("www-authenticate"), 61);
  EXPECT_EQ(index("Content-Type"), std::nullopt);
  EXPECT_EQ(index("content-typ"), std::nullopt);
  EXPECT_EQ(HPACKStatic::entry(61).nameView(), "www-authenticate");
}

TEST(HPACKEncoderTest, StatusEncodings) {
  struct Case {
    int status;
    const char* hex;
  };
  // 200, 204 and 500 take one byte each, while 201 and 999 take longer literal forms.
  for (Case c : {Case{200, "88"}, Case{204, "89"}, Case{500, "8e"}, Case{201, "08821003"}, Case{999, "0803393939"}}) {
    SCOPED_TRACE(c.status);
    ByteBuffer b;
    HPACKEncoder::encodeStatus(c.status, b);
    EXPECT_EQ(toHex(text(b)), c.hex);
  }
}

TEST(HPACKEncoderTest, FieldEncodings) {
  struct Case {
    std::string name, value;
    const char* hex;
  };
  const std::vector<Case> cases = {
      {"content-type", "", "0f1000"},        // index 31 takes a continuation byte
      {"age", "", "0f0600"},                 // index 21
      {"accept-charset", "", "0f0000"},      // index 15: the first past the 4-bit prefix
      {"cache-control", "", "0f0900"},       // index 24
      {":path", "", "0400"},                 // index 4 fits the prefix
      {"x", "xyz", "0001780378797a"},        // Huffman not shorter: raw
      {"custom-key", "custom-value", "00882 5a849e95ba97d7f 89 25a849e95bb8e8b4bf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteBuffer b;
    HPACKEncoder::encode(u8(c.name), int64_t(c.name.size()), u8(c.value), int64_t(c.value.size()), b);
    std::string expected;
    // Spaces in the expected hex are only there for reading.
    for (const char* p = c.hex; *p; p++)
      if (*p != ' ') expected += *p;
    EXPECT_EQ(toHex(text(b)), expected);
  }
}

// Fields a response carries, with every byte value somewhere in a value.
Fields responseFields() {
  std::string binary;
  // binary holds each byte value once, so every byte must pass through the encoder and both
  // decoders.
  for (int i = 0; i < 256; i++) binary += char(i);
  return {{"content-type", "text/html; charset=utf-8"},
          {"content-length", "1234567"},
          {"x-custom-header", "some value"},
          {"set-cookie", "a=b; Path=/; HttpOnly"},
          {"empty", ""},
          {"x-binary", binary},
          {"x-long", std::string(300, 'q')}};
}

// A new encoder is made for each call; the status is written first and then each field in order,
// as one block.
std::string encodeResponse(int status, const Fields& fields) {
  ByteBuffer b;
  HPACKEncoder encoder;
  encoder.init();
  encoder.encodeStatus(status, b);
  for (const auto& [n, v] : fields) encoder.encode(u8(n), int64_t(n.size()), u8(v), int64_t(v.size()), b);
  return text(b);
}

TEST(HPACKEncoderTest, OurDecoderReadsWhatTheEncoderWrites) {
  for (int status : {200, 201, 304, 418, 599}) {
    SCOPED_TRACE(status);
    HPACKDecoder decoder;
    decoder.init(4096);
    Decoded d = decode(decoder, encodeResponse(status, responseFields()));
    ASSERT_FALSE(d.error);
    Fields expected = {{":status", std::to_string(status)}};
    for (const auto& f : responseFields()) expected.push_back(f);
    EXPECT_EQ(d.fields, expected);
    // No entries afterwards means nothing the encoder wrote asked for insertion into the dynamic
    // table.
    EXPECT_EQ(decoder.dynamicEntryCount(), 0);
  }
}

TEST(HPACKEncoderTest, PythonDecoderReadsWhatTheEncoderWrites) {
  const std::string block = encodeResponse(418, responseFields());
  // The Python hpack package decodes the block with raw=True, so names and values stay bytes; they
  // are printed as hex so binary values compare exactly. stderr is merged so that a failure shows
  // in the assertion message. This needs /usr/bin/python3 with that package installed.
  const std::string command =
      "/usr/bin/python3 -c \"import sys, hpack; "
      "[print(n.hex(), v.hex()) for n, v in hpack.Decoder().decode(bytes.fromhex(sys.argv[1]), raw=True)]\" " +
      toHex(block) + " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) output.append(chunk, n);
  // pclose returns the command's exit status, which must be 0 before the output is worth
  // comparing.
  ASSERT_EQ(pclose(p), 0) << output;
  std::string expected = toHex(":status") + " " + toHex("418") + "\n";
  for (const auto& [name, value] : responseFields()) expected += toHex(name) + " " + toHex(value) + "\n";
  EXPECT_EQ(output, expected);
}

}  // namespace
}  // namespace at

namespace at {
namespace {

TEST(HPACKFieldMemoTest, GivesBackOnlyWhatWasRememberedForTheExactField) {
  auto memo = std::make_unique<HPACKFieldMemo>();
  auto remember = [&](std::string_view name, std::string_view value, std::string_view encoded) {
    memo->remember(reinterpret_cast<const uint8_t*>(name.data()), int64_t(name.size()),
                   reinterpret_cast<const uint8_t*>(value.data()), int64_t(value.size()),
                   reinterpret_cast<const uint8_t*>(encoded.data()), int64_t(encoded.size()));
  };
  // append returns true and writes the remembered encoding only for the exact name and value
  // bytes; the lambda turns a false into nullopt.
  auto append = [&](std::string_view name, std::string_view value) -> std::optional<std::string> {
    ByteBuffer out;
    if (!memo->append(reinterpret_cast<const uint8_t*>(name.data()), int64_t(name.size()),
                      reinterpret_cast<const uint8_t*>(value.data()), int64_t(value.size()), out))
      return std::nullopt;
    return std::string(reinterpret_cast<const char*>(out.readPointer()), size_t(out.readableBytes()));
  };
  remember("server", "ambertail", "ENC1");
  EXPECT_EQ(append("server", "ambertail"), "ENC1");
  // Same lengths, other bytes: a miss, never another field's encoding.
  EXPECT_EQ(append("server", "ambertaiL"), std::nullopt);
  EXPECT_EQ(append("Server", "ambertail"), std::nullopt);
  // A field in the same slot replaces it.
  remember("server", "ambertaiL", "ENC2");
  EXPECT_EQ(append("server", "ambertaiL"), "ENC2");
  EXPECT_EQ(append("server", "ambertail"), std::nullopt);
  // Too long to keep: not remembered.
  std::string longValue(200, 'v');
  remember("x-long", longValue, "ENC3");
  EXPECT_EQ(append("x-long", longValue), std::nullopt);
}

}  // namespace
}  // namespace at
