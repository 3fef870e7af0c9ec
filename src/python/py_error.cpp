#include "python/py_error.h"

#include "core/log.h"
#include "platform/at_py.h"

namespace at::PyError {

void logPending(std::string_view context) {
  if (!at_err_check()) return;
  char text[8192];
  // Formatting consumes the exception even when nothing gets logged.
  int64_t n = at_err_format(text, sizeof text);
  if (!Log::enabled(LogLevel::error)) return;
  Log::error([&](LogLine& line) {
    line.str(context);
    line.str(": ");
  });
  Log::raw(text, n);
}

void discardPending() {
  if (at_err_check()) at_err_clear();
}

}  // namespace at::PyError
