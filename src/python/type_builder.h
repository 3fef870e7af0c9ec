#pragma once
// Builders for the server's Python types: a slot list and a method table,
// turned into a heap type with the common native object layout.
#include <cstdint>

#include "platform/at_py.h"

namespace at {

enum class PySlotKind : uint32_t { dealloc = 1, call = 2, iter = 3, iternext = 4, methods = 5, await_ = 6 };
enum class PyMethodKind : uint32_t { noArgs = 1, oneArg = 2, varArgs = 3, fastCall = 4 };

// Function shapes of the slots and methods the native types use.
using PyDeallocFn = void (*)(PyObject* self);
using PyUnaryFn = PyObject* (*)(PyObject* self);
using PyCallFn = PyObject* (*)(PyObject* self, PyObject* args, PyObject* kwargs);
using PyNoArgsFn = PyObject* (*)(PyObject* self, PyObject* unused);
using PyFastCallFn = PyObject* (*)(PyObject* self, PyObject* const* args, ssize_t nargs);

// A method table; it is kept terminated after every addition and must live
// as long as the type that uses it (for the server's types: the process).
class PyMethodTable {
 public:
  explicit PyMethodTable(int capacity);
  PyMethodTable(PyMethodTable&& other) noexcept;
  PyMethodTable(const PyMethodTable&) = delete;
  PyMethodTable& operator=(const PyMethodTable&) = delete;
  ~PyMethodTable() { destroy(); }
  void destroy();

  // Adding beyond capacity - 1 entries stops the process.
  void add(const char* name, PyMethodKind kind, void* fn);
  at_method_def* data() const { return entries; }

 private:
  at_method_def* entries = nullptr;  // the methods, then a zero entry
  int n = 0;                         // entries added
  int capacity = 0;                  // entries the array holds, terminator included
};

class PyTypeBuilder {
 public:
  explicit PyTypeBuilder(int capacity);
  PyTypeBuilder(const PyTypeBuilder&) = delete;
  PyTypeBuilder& operator=(const PyTypeBuilder&) = delete;
  ~PyTypeBuilder() { destroy(); }
  void destroy();

  // Adding beyond capacity - 1 entries stops the process.
  void add(PySlotKind kind, void* fn);
  void addMethods(const PyMethodTable& table) { add(PySlotKind::methods, table.data()); }
  // The new type (new reference), or null after logging
  // "creating an internal Python type". `name` must outlive the type.
  PyObject* build(const char* name);

 private:
  at_type_slot* slots = nullptr;  // the slots added so far
  int n = 0;                      // entries added
  int capacity = 0;               // entries the array holds, terminator included
};

// Slot and method functions are stored as untyped pointers.
template <class Fn>
void* slotFn(Fn fn) {
  return reinterpret_cast<void*>(fn);
}

}  // namespace at
