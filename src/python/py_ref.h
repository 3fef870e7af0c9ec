#pragma once
// Typed handles for Python object pointers: PyPtr borrows, PyRef owns.
#include <utility>

#include "platform/at_py.h"

namespace at {

// A non-null borrowed object pointer; implies nothing about ownership.
struct PyPtr {
  PyObject* raw;  // the object, never null

  explicit PyPtr(PyObject* o) : raw(o) {}
};

// Owns one reference (or none). Move-only; releasing happens in destroy().
class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (which may be null).
  static PyRef stealing(PyObject* o) { return PyRef(o); }
  // Adds a reference to a borrowed object (which may be null).
  static PyRef retaining(PyObject* o) {
    if (o) at_incref(o);
    return PyRef(o);
  }

  PyRef(PyRef&& other) noexcept : ptr(other.ptr) { other.ptr = nullptr; }
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) reset(other.take());
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { destroy(); }

  void destroy() { clear(); }

  // The pointer without a change of ownership.
  PyObject* borrowed() const { return ptr; }
  bool isNil() const { return ptr == nullptr; }
  explicit operator bool() const { return ptr != nullptr; }
  // Hands the reference to the caller and leaves the handle empty.
  PyObject* take() { return std::exchange(ptr, nullptr); }
  // Releases and empties.
  void clear() {
    PyObject* old = std::exchange(ptr, nullptr);
    if (old) at_decref(old);
  }
  // Stores a new reference, then releases the old one.
  void reset(PyObject* stolen) {
    PyObject* old = std::exchange(ptr, stolen);
    if (old) at_decref(old);
  }

 private:
  explicit PyRef(PyObject* o) : ptr(o) {}

  PyObject* ptr = nullptr;  // the owned object, or null
};

}  // namespace at
