// Decodes arbitrary header blocks with a small dynamic table and checks the
// table's bounds after every block; then encodes fields taken from the same
// input and checks that decoding gives them back exactly.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "http/hpack_decoder.h"
#include "http/hpack_encoder.h"

using namespace at;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// The input after the parameters, cut into blocks at every 0xFF 0x00 pair,
// decoded in turn on one connection's decoder until one fails.
void decodeBlocks(const uint8_t* bytes, int64_t count, int64_t maxTableSize, int64_t sizeLimit) {
  HPACKDecoder decoder;
  decoder.init(maxTableSize);
  int64_t start = 0;
  while (start <= count) {
    int64_t end = start;
    while (end + 1 < count && !(bytes[end] == 0xFF && bytes[end + 1] == 0x00)) end++;
    if (end + 1 >= count) end = count;
    int64_t total = 0;
    std::optional<HPACKError> error = decoder.decode(bytes + start, end - start, sizeLimit, [&](const HPACKSpan& f) {
      check(f.nameLength >= 0 && f.valueLength >= 0);
      total += f.nameLength + f.valueLength + HPACKDecoder::entryOverhead;
      // Touch every byte so the sanitizer sees a dangling span.
      volatile uint8_t sink = 0;
      for (int64_t i = 0; i < f.nameLength; i++) sink = sink ^ f.name[i];
      for (int64_t i = 0; i < f.valueLength; i++) sink = sink ^ f.value[i];
    });
    check(total <= sizeLimit);
    check(decoder.dynamicTableSize() <= decoder.maxTableSize());
    check(decoder.maxTableSize() <= maxTableSize);
    int64_t sum = 0;
    for (int64_t i = 1; i <= decoder.dynamicEntryCount(); i++) {
      HPACKSpan s = decoder.dynamicEntry(i);
      sum += s.nameLength + s.valueLength + HPACKDecoder::entryOverhead;
    }
    check(sum == decoder.dynamicTableSize());
    if (error) return;
    start = end + 2;
  }
}

// Fields from the input: strings separated by 0x00 bytes, name then value.
void roundTrip(const uint8_t* bytes, int64_t count, int status) {
  Fields fields;
  std::string current;
  bool inValue = false;
  for (int64_t i = 0; i <= count; i++) {
    if (i < count && bytes[i] != 0) {
      current += char(bytes[i]);
      continue;
    }
    if (!inValue) {
      fields.emplace_back(std::move(current), std::string());
    } else {
      fields.back().second = std::move(current);
    }
    current.clear();
    inValue = !inValue;
  }
  ByteBuffer block;
  HPACKEncoder encoder;
  encoder.init();
  encoder.encodeStatus(status, block);
  for (const auto& [n, v] : fields)
    encoder.encode(reinterpret_cast<const uint8_t*>(n.data()), int64_t(n.size()),
                   reinterpret_cast<const uint8_t*>(v.data()), int64_t(v.size()), block);
  Fields decoded;
  HPACKDecoder decoder;
  decoder.init(0);  // the encoder never relies on a dynamic table
  std::optional<HPACKError> error =
      decoder.decode(block.readPointer(), block.readableBytes(), INT64_MAX, [&](const HPACKSpan& f) {
        decoded.emplace_back(std::string(f.nameView()), std::string(f.valueView()));
      });
  check(!error);
  check(!decoded.empty() && decoded[0].first == ":status" && decoded[0].second == std::to_string(status));
  check(Fields(decoded.begin() + 1, decoded.end()) == fields);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int64_t maxTableSize = int64_t(data[0]) * 2;
  const int64_t sizeLimit = data[1] == 255 ? INT64_MAX : int64_t(data[1]) * 16;
  const int status = 100 + data[2] * 2;  // 100 to 610: indexed and literal codes
  decodeBlocks(data + 3, int64_t(size) - 3, maxTableSize, sizeLimit);
  roundTrip(data + 3, int64_t(size) - 3, status);
  return 0;
}
