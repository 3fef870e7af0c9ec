#pragma once
// The fatal allocation path: one error line, then abort.
#include <cstdint>
#include <cstdlib>

namespace at {

// Logs "out of memory: could not allocate <size> bytes for <subject>" and aborts.
[[noreturn]] void allocationFailed(int64_t size, const char* subject);

// malloc/realloc that never return null: failure ends the process.
inline void* checkedMalloc(int64_t size, const char* subject) {
  void* p = std::malloc(size_t(size > 0 ? size : 1));
  if (!p) allocationFailed(size, subject);
  return p;
}
inline void* checkedRealloc(void* old, int64_t size, const char* subject) {
  void* p = std::realloc(old, size_t(size > 0 ? size : 1));
  if (!p) allocationFailed(size, subject);
  return p;
}

}  // namespace at
