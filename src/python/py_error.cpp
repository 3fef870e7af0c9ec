#include "python/py_error.h"

#include "core/log.h"
#include "platform/at_py.h"
#include "python/py_ref.h"
#include "python/traceback_cut.h"

namespace at::PyError {

void logPending(std::string_view context) {
  if (!at_err_check()) return;
  // Taking the text consumes the exception even when nothing gets logged.
  PyRef text = PyRef::stealing(at_err_take_text());
  if (!Log::enabled(LogLevel::error)) return;
  Log::error([&](LogLine& line) {
    line.str(context);
    line.str(": ");
  });
  // At most a line's room, so that a long traceback keeps its last lines.
  uint8_t kept[Log::capacity - 1];
  int64_t n = 0;
  if (text) {
    ByteSpan whole(at_bytes_data(text.borrowed()), at_bytes_len(text.borrowed()));
    n = TracebackCut::fit(whole, kept, sizeof kept);
  }
  Log::raw(kept, n);
}

void discardPending() {
  if (at_err_check()) at_err_clear();
}

}  // namespace at::PyError
