#pragma once
// The process log: short level-tagged lines on standard error, each composed
// in a private buffer and handed to the kernel with a single write.
#include <cstdint>
#include <string_view>

#include "core/byte_span.h"

namespace at {

enum class LogLevel : uint8_t { debug = 0, info = 1, warning = 2, error = 3, silent = 4 };

// Composes one line in a caller-provided buffer. Appends never fail: what does
// not fit below softCap is cut and `truncated` is set.
struct LogLine {
  uint8_t* buf;         // the line buffer
  int64_t len = 0;      // bytes written so far
  int64_t cap;          // usable size of buf (one byte stays free for the line feed)
  int64_t softCap;      // current append limit; lowered while room is kept for a closing part
  bool truncated = false;  // set once any append did not fit whole

  LogLine(uint8_t* b, int64_t c) : buf(b), cap(c), softCap(c) {}

  void str(std::string_view text) { bytes(text.data(), int64_t(text.size())); }
  void bytes(const void* p, int64_t count);
  void span(ByteSpan s) { bytes(s.base, s.count); }
  void cstr(const char* p);
  // Signed decimal; needs 24 bytes of room or writes nothing.
  void integer(int64_t value);
  // A JSON string literal with its quotes, cut to stay below the current
  // softCap (which it leaves as it found it); with asciiOnly, bytes >= 128
  // are escaped.
  void jsonString(ByteSpan bytes, bool asciiOnly);
  void escape(char ch);
  void unicodeEscape(uint8_t b);
  static int utf8Width(uint8_t lead) { return lead < 192 ? 1 : lead < 224 ? 2 : lead < 240 ? 3 : 4; }
  void reserveTail(int64_t n) {
    int64_t s = cap - n;
    softCap = s < len ? len : s;
  }
  void releaseTail() { softCap = cap; }
  // How many of `wanted` bytes fit; sets truncated when not all.
  int64_t clip(int64_t wanted) {
    int64_t room = softCap - len;
    if (room < 0) room = 0;
    if (wanted <= room) return wanted;
    truncated = true;
    return room;
  }
};

namespace Log {

inline constexpr int64_t capacity = 4096;
// Lines below this level are not composed at all.
extern LogLevel level;
// When not 0, every tagged line carries "pid=<pid> ".
extern int64_t pid;

inline bool enabled(LogLevel l) { return uint8_t(l) >= uint8_t(level); }

namespace detail {
void begin(LogLine& line, LogLevel l, bool tagged);
void finish(LogLine& line);
}  // namespace detail

namespace detail {
template <class Body>
void compose(LogLevel l, bool tagged, Body&& body) {
  if (!enabled(l)) return;
  uint8_t storage[capacity];
  LogLine line(storage, capacity - 1);
  begin(line, l, tagged);
  body(line);
  finish(line);
}
}  // namespace detail

// Composes `body(LogLine&)` after the tag and pid and writes the line.
template <class Body>
void emit(LogLevel l, Body&& body) {
  detail::compose(l, true, body);
}
// Like emit, but the line is only the body: no tag and no pid.
template <class Body>
void emitBare(LogLevel l, Body&& body) {
  detail::compose(l, false, body);
}
void emitText(LogLevel l, std::string_view text);

template <class Body> void debug(Body&& b) { emit(LogLevel::debug, b); }
template <class Body> void info(Body&& b) { emit(LogLevel::info, b); }
template <class Body> void warn(Body&& b) { emit(LogLevel::warning, b); }
template <class Body> void error(Body&& b) { emit(LogLevel::error, b); }
inline void debug(std::string_view t) { emitText(LogLevel::debug, t); }
inline void info(std::string_view t) { emitText(LogLevel::info, t); }
inline void warn(std::string_view t) { emitText(LogLevel::warning, t); }
inline void error(std::string_view t) { emitText(LogLevel::error, t); }
inline void debug(const char* t) { emitText(LogLevel::debug, t); }
inline void info(const char* t) { emitText(LogLevel::info, t); }
inline void warn(const char* t) { emitText(LogLevel::warning, t); }
inline void error(const char* t) { emitText(LogLevel::error, t); }

// Writes bytes to standard error followed by a line feed, with no level check.
void raw(const void* bytes, int64_t length);

}  // namespace Log
}  // namespace at
