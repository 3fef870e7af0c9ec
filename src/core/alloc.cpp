/*
 * Logs one error line with the failed size and subject, then aborts the process.
 */
#include "core/alloc.h"

#include "core/log.h"

namespace at {

void allocationFailed(int64_t size, const char* subject) {
  Log::error([&](LogLine& l) {
    l.str("out of memory: could not allocate ");
    l.integer(size);
    l.str(" bytes for ");
    l.cstr(subject);
  });
  std::abort();
}

}  // namespace at
