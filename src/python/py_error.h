#pragma once
// The one routine that turns a pending Python exception into a log entry.
#include <string_view>

namespace at::PyError {

// Logs "<context>: " as an error line followed by the formatted traceback,
// cut to a log line's room (its first line and its last lines survive), and
// clears the exception. Does nothing when none is pending.
void logPending(std::string_view context);
// Clears a pending exception, if any.
void discardPending();

}  // namespace at::PyError
