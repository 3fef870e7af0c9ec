#include "core/log.h"

#include <cstring>

#include "core/bytes.h"
#include "platform/at_sys.h"

namespace at {

void LogLine::bytes(const void* p, int64_t count) {
  if (count <= 0) return;
  int64_t n = clip(count);
  if (n > 0) std::memcpy(buf + len, p, size_t(n));
  len += n;
}

void LogLine::cstr(const char* p) {
  if (!p) return;
  while (*p) {
    if (len >= softCap) {
      truncated = true;
      return;
    }
    buf[len++] = uint8_t(*p++);
  }
}

void LogLine::integer(int64_t value) {
  if (softCap - len < 24) {
    truncated = true;
    return;
  }
  uint64_t magnitude = uint64_t(value);
  if (value < 0) {
    buf[len++] = '-';
    magnitude = ~magnitude + 1;
  }
  // The magnitude of INT64_MIN does not fit writeDecimal's signed input.
  uint8_t scratch[20];
  int n = 0;
  do {
    scratch[n++] = uint8_t('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  while (n > 0) buf[len++] = scratch[--n];
}

void LogLine::escape(char ch) {
  if (softCap - len < 2) {
    truncated = true;
    return;
  }
  buf[len++] = '\\';
  buf[len++] = uint8_t(ch);
}

void LogLine::unicodeEscape(uint8_t b) {
  if (softCap - len < 6) {
    truncated = true;
    return;
  }
  static const char hex[] = "0123456789abcdef";
  std::memcpy(buf + len, "\\u00", 4);
  buf[len + 4] = uint8_t(hex[b >> 4]);
  buf[len + 5] = uint8_t(hex[b & 15]);
  len += 6;
}

// Whether the bytes after a lead byte can continue a well-formed UTF-8
// sequence: continuation bytes only, and no overlong forms, surrogates or
// code points past U+10FFFF (which narrow the second byte's range).
static bool continuesSequence(const uint8_t* p, int64_t n) {
  uint8_t lo = 0x80, hi = 0xBF;
  if (p[0] == 0xE0) lo = 0xA0;
  else if (p[0] == 0xED) hi = 0x9F;
  else if (p[0] == 0xF0) lo = 0x90;
  else if (p[0] == 0xF4) hi = 0x8F;
  if (n > 1 && (p[1] < lo || p[1] > hi)) return false;
  for (int64_t i = 2; i < n; i++)
    if ((p[i] & 0xC0) != 0x80) return false;
  return true;
}

void LogLine::jsonString(ByteSpan s, bool asciiOnly) {
  // The caller may have lowered softCap to keep room for what follows the
  // string; that limit holds for the whole string, closing quote included.
  // Without room for both quotes nothing is written: never half a string.
  const int64_t outer = softCap;
  if (outer - len < 2) {
    truncated = true;
    return;
  }
  buf[len++] = '"';
  softCap = outer - 1;  // the closing quote always fits
  // An earlier cut on the line must not stop this string: only its own does.
  const bool cutBefore = truncated;
  truncated = false;
  int64_t i = 0;
  while (i < s.count && !truncated) {
    uint8_t b = s.base[i];
    switch (b) {
      case '\b': escape('b'); i++; continue;
      case '\t': escape('t'); i++; continue;
      case '\n': escape('n'); i++; continue;
      case '\f': escape('f'); i++; continue;
      case '\r': escape('r'); i++; continue;
      case '"': escape('"'); i++; continue;
      case '\\': escape('\\'); i++; continue;
      default: break;
    }
    if (b < 32 || (asciiOnly && b >= 128)) {
      unicodeEscape(b);
      i++;
      continue;
    }
    if (b < 128) {
      if (len >= softCap) {
        truncated = true;
        break;
      }
      buf[len++] = b;
      i++;
      continue;
    }
    int64_t width = utf8Width(b);
    int64_t present = s.count - i < width ? s.count - i : width;
    // A byte that cannot start a sequence, or a sequence that is not
    // well-formed (one the input ends inside included), is escaped byte by
    // byte: nothing structural slips through and the line stays valid UTF-8.
    if (b < 0xC2 || b > 0xF4 || present < width || !continuesSequence(s.base + i, present)) {
      unicodeEscape(b);
      i++;
      continue;
    }
    if (softCap - len < width) {
      truncated = true;
      break;
    }
    std::memcpy(buf + len, s.base + i, size_t(width));
    len += width;
    i += width;
  }
  truncated = truncated || cutBefore;
  softCap = outer;
  buf[len++] = '"';
}

namespace Log {

LogLevel level = LogLevel::info;
int64_t pid = 0;

namespace detail {

void begin(LogLine& line, LogLevel l, bool tagged) {
  if (!tagged) return;
  static const char* const tags[] = {"[debug] ", "[info]  ", "[warn]  ", "[error] "};
  if (uint8_t(l) < 4) line.bytes(tags[uint8_t(l)], 8);
  if (pid != 0) {
    line.str("pid=");
    line.integer(pid);
    line.str(" ");
  }
}

void finish(LogLine& line) {
  line.buf[line.len] = '\n';
  (void)at_write(2, line.buf, size_t(line.len + 1));
}

}  // namespace detail

void emitText(LogLevel l, std::string_view text) {
  emit(l, [&](LogLine& line) { line.str(text); });
}

void raw(const void* bytes, int64_t length) {
  if (length > 0) (void)at_write(2, bytes, size_t(length));
  (void)at_write(2, "\n", 1);
}

}  // namespace Log
}  // namespace at
