#include "server/config/version_line.h"

#include <cstring>

namespace at {

namespace {

struct LineComposer {
  char* buf;        // the line buffer
  int64_t len = 0;  // bytes written
  // Room for text: the last byte is kept for the line feed.
  void append(const char* text, int64_t count) {
    int64_t room = versionLineCapacity - 1 - len;
    if (count > room) count = room;
    if (count <= 0) return;
    std::memcpy(buf + len, text, size_t(count));
    len += count;
  }
  void append(const char* text) { append(text, int64_t(std::strlen(text))); }
};

}  // namespace

int64_t composeVersionLine(const InterpreterFacts& python, char* buf) {
  LineComposer line{buf};
  line.append(programVersion);
  line.append(" (CPython ");
  const char* version = python.version ? python.version : "";
  const char* space = std::strchr(version, ' ');
  line.append(version, space ? int64_t(space - version) : int64_t(std::strlen(version)));
  if (python.freeThreaded) line.append(" free-threaded");
  line.append(")");
  buf[line.len++] = '\n';
  return line.len;
}

}  // namespace at
