#pragma once
// A read-only view of the bytes of a Python object, valid while the object
// (and the view's owner, when it has one) lives.
#include <optional>

#include "core/byte_span.h"
#include "platform/at_py.h"

namespace at {

struct PyBytesView {
  const uint8_t* base = nullptr;  // first byte
  int64_t count = 0;              // length in bytes
  PyObject* owner = nullptr;      // new reference keeping a temporary copy alive, or null

  // Text: its one-byte-per-character storage when it has one, else its UTF-8.
  // Anything else: at_as_bytes. Nothing (exception pending) when neither works.
  static std::optional<PyBytesView> of(PyObject* o);

  ByteSpan span() const { return ByteSpan(base, count); }
  // Releases the owner, if any; the view must not be used afterwards.
  void release() {
    at_release_bytes(owner);
    owner = nullptr;
  }
};

}  // namespace at
