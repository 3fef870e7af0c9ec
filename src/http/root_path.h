#pragma once
// Where an application mounted under a root path sees a request's path.
#include <cstring>

#include "core/byte_span.h"

namespace at {

// The path without the root path when the path lies under it (equal to it,
// or followed by "/"), else the whole path: "/app" covers "/app" and
// "/app/x" but not "/apple".
inline ByteSpan pathBelowRoot(ByteSpan path, ByteSpan rootPath) {
  const int64_t n = rootPath.count;
  if (n == 0 || path.count < n || std::memcmp(path.base, rootPath.base, size_t(n)) != 0) return path;
  if (path.count > n && path.base[n] != '/') return path;
  return path.dropFirst(n);
}

}  // namespace at
