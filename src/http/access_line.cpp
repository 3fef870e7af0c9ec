#include "http/access_line.h"

#include "http/utf8_validator.h"

namespace at {

namespace {

// Room kept after the method and target for status, duration, protocol,
// the truncation mark and the closing brace.
constexpr int64_t tailRoom = 128;

// `,"key":` and the value as a JSON string. A key that could not be followed
// by at least an empty string is left out whole, so the line stays JSON.
void stringField(LogLine& line, std::string_view key, ByteSpan value, bool asciiOnly) {
  if (line.softCap - line.len < int64_t(key.size()) + 2) {
    line.truncated = true;
    return;
  }
  line.str(key);
  line.jsonString(value, asciiOnly);
}

bool isCompleteUTF8(ByteSpan bytes) {
  UTF8Validator validator;
  return validator.feed(bytes.base, bytes.count) && validator.isComplete();
}

}  // namespace

void writeAccessText(LogLine& line, ByteSpan method, ByteSpan target, int status, int64_t durationUs) {
  line.span(method);
  line.str(" ");
  line.span(target);
  line.str(" ");
  line.integer(status);
  line.str(" ");
  line.integer(durationUs);
  line.str("us");
}

int64_t composeAccessJSON(uint8_t* buf, int64_t pid, ByteSpan method, ByteSpan target, int status,
                          int64_t durationUs, std::string_view proto) {
  LogLine line(buf, accessLineCapacity - 1);
  line.str("{\"level\":\"info\",\"pid\":");
  line.integer(pid);
  line.reserveTail(tailRoom);
  stringField(line, ",\"method\":", method, false);
  stringField(line, ",\"target\":", target, !isCompleteUTF8(target));
  line.releaseTail();
  line.str(",\"status\":");
  line.integer(status);
  line.str(",\"duration_us\":");
  line.integer(durationUs);
  line.str(",\"proto\":\"");
  line.str(proto);
  line.str("\"");
  if (line.truncated) line.str(",\"truncated\":true");
  line.str("}");
  buf[line.len] = '\n';
  return line.len + 1;
}

std::string_view accessProto(bool http3Stream, bool isStream, uint8_t httpMinor) {
  if (http3Stream) return "HTTP/3";
  if (isStream) return "HTTP/2";
  return httpMinor != 0 ? "HTTP/1.1" : "HTTP/1.0";
}

}  // namespace at
