// Composes JSON access lines from arbitrary methods and targets and checks
// that every line is one well-formed JSON object within the size limit, with
// its keys in order, its strings valid UTF-8, and the cut marked.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "http/access_line.h"
#include "http/utf8_validator.h"

using namespace at;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool isHex(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A JSON string starting at line[i] (its opening quote); returns the index
// after the closing quote. Its raw bytes must be valid UTF-8.
int64_t string(const uint8_t* line, int64_t end, int64_t i) {
  check(line[i] == '"');
  int64_t start = ++i;
  while (i < end && line[i] != '"') {
    check(line[i] >= 0x20);
    if (line[i] == '\\') {
      check(i + 1 < end);
      uint8_t e = line[i + 1];
      if (e == 'u') {
        check(i + 5 < end);
        for (int k = 2; k < 6; k++) check(isHex(line[i + k]));
        i += 6;
        continue;
      }
      check(std::strchr("\"\\/bfnrt", e) != nullptr && e != 0);
      i += 2;
      continue;
    }
    i++;
  }
  check(i < end);
  UTF8Validator v;
  check(v.feed(line + start, i - start) && v.isComplete());
  return i + 1;
}

// A number or the literal true.
int64_t scalar(const uint8_t* line, int64_t end, int64_t i) {
  if (end - i >= 4 && std::memcmp(line + i, "true", 4) == 0) return i + 4;
  int64_t start = i;
  if (i < end && line[i] == '-') i++;
  while (i < end && line[i] >= '0' && line[i] <= '9') i++;
  check(i > start);
  return i;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  // The first bytes choose where the method ends and the status.
  size_t split = (size_t(data[0]) << 8 | data[1]) % (size - 1);
  int status = data[2] * 4;
  ByteSpan method(data + 3, int64_t(split < size - 3 ? split : size - 3));
  ByteSpan target(data + 3 + method.count, int64_t(size - 3) - method.count);
  uint8_t line[accessLineCapacity];
  int64_t n = composeAccessJSON(line, 4242, method, target, status, 1234, "HTTP/1.1");
  check(n > 2 && n <= accessLineCapacity);
  check(line[n - 1] == '\n' && line[n - 2] == '}' && line[0] == '{');
  static const char* const keys[] = {"level", "pid", "method", "target", "status", "duration_us", "proto", "truncated"};
  int64_t end = n - 2;
  int64_t i = 1;
  int next = 0;
  bool truncated = false;
  while (i < end) {
    int64_t keyStart = i + 1;
    int64_t keyEnd = string(line, end, i);
    std::string_view key(reinterpret_cast<const char*>(line + keyStart), size_t(keyEnd - keyStart - 1));
    // Keys in order; method and target may be left out only by a cut.
    while (next < 8 && key != keys[next]) {
      check(std::string_view(keys[next]) == "target");
      next++;
    }
    check(next < 8);
    if (key == "truncated") truncated = true;
    next++;
    check(line[keyEnd] == ':');
    i = line[keyEnd + 1] == '"' ? string(line, end, keyEnd + 1) : scalar(line, end, keyEnd + 1);
    if (i < end) check(line[i++] == ',');
  }
  check(i == end);
  // Nothing is cut below the limit.
  bool fits = method.count * 6 + target.count * 6 + 200 < accessLineCapacity;
  if (fits) check(!truncated);
  return 0;
}
