/*
 * Checks lowerASCII against a plain byte-wise A–Z lowering over every byte value and many lengths
 * and offsets, and also when the input and output are the same buffer.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "asgi/ascii_lower.h"

namespace at {
namespace {

// Every byte value, at every length and alignment the word steps can meet,
// lowered exactly like a byte-at-a-time loop would.
TEST(LowerASCII, MatchesTheByteWiseRuleForEveryByteAndLength) {
  std::vector<uint8_t> input(256 + 80);
  for (size_t i = 0; i < input.size(); i++) input[i] = uint8_t(i * 7 + 3);
  // The first 256 bytes are overwritten with the values 0 to 255; the tail keeps the 7i+3 pattern.
  for (int b = 0; b < 256; b++) input[size_t(b)] = uint8_t(b);
  for (int64_t offset : {0, 1, 5}) {
    // Counts step by one up to 80 and then by 37, e.g. 79, 80, 117, 154.
    for (int64_t count = 0; count + offset <= int64_t(input.size()); count += (count < 80 ? 1 : 37)) {
      // One extra 0xEE byte past count catches any write beyond the output length.
      std::vector<uint8_t> out(size_t(count) + 1, 0xEE);
      lowerASCII(input.data() + offset, count, out.data());
      for (int64_t i = 0; i < count; i++) {
        uint8_t b = input[size_t(offset + i)];
        uint8_t expected = (b >= 'A' && b <= 'Z') ? uint8_t(b + 32) : b;
        ASSERT_EQ(out[size_t(i)], expected) << "byte " << int(b) << " at " << i << " of " << count;
      }
      EXPECT_EQ(out[size_t(count)], 0xEE) << "wrote past " << count;
    }
  }
}

TEST(LowerASCII, WorksInPlace) {
  std::string s = "X-Forwarded-For-@[`{-AZaz-\xc3\x89-Content-Type-Options";
  lowerASCII(reinterpret_cast<const uint8_t*>(s.data()), int64_t(s.size()), reinterpret_cast<uint8_t*>(s.data()));
  EXPECT_EQ(s, "x-forwarded-for-@[`{-azaz-\xc3\x89-content-type-options");
}

}  // namespace
}  // namespace at
