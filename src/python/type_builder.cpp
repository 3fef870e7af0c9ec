/*
 * Fills fixed-size arrays of method entries and type slots through the at_py helpers, then turns
 * the slot list into a heap type. A method table is re-terminated after every addition, so its
 * data() can be handed to a type at any point. The slot list is terminated only in build(), which
 * must follow the last add(). Neither array grows: overflow stops the process.
 */
#include "python/type_builder.h"

#include <cstdlib>
#include <utility>

#include "core/alloc.h"
#include "python/py_error.h"

namespace at {

PyMethodTable::PyMethodTable(int cap) : capacity(cap) {
  entries = static_cast<at_method_def*>(checkedMalloc(int64_t(cap) * int64_t(sizeof(at_method_def)), "a method table"));
  at_method_end(entries, 0);
}

PyMethodTable::PyMethodTable(PyMethodTable&& other) noexcept
    : entries(std::exchange(other.entries, nullptr)),
      n(std::exchange(other.n, 0)),
      capacity(std::exchange(other.capacity, 0)) {}

void PyMethodTable::destroy() {
  std::free(entries);
  entries = nullptr;
  n = 0;
  capacity = 0;
}

void PyMethodTable::add(const char* name, PyMethodKind kind, void* fn) {
  // The check n + 1 >= capacity keeps one entry free for the terminator. With capacity 8, seven
  // methods fit and the eighth add() aborts.
  if (n + 1 >= capacity) std::abort();
  at_method_set(entries, n, name, fn, uint32_t(kind));
  n++;
  at_method_end(entries, n);
}

PyTypeBuilder::PyTypeBuilder(int cap) : capacity(cap) {
  slots = static_cast<at_type_slot*>(checkedMalloc(int64_t(cap) * int64_t(sizeof(at_type_slot)), "a type slot list"));
}

void PyTypeBuilder::destroy() {
  std::free(slots);
  slots = nullptr;
  n = 0;
  capacity = 0;
}

void PyTypeBuilder::add(PySlotKind kind, void* fn) {
  // As with methods, one entry stays free for the terminator that build() writes, so capacity 5
  // holds four slots.
  if (n + 1 >= capacity) std::abort();
  at_slot_set(slots, n, uint32_t(kind), fn);
  n++;
}

PyObject* PyTypeBuilder::build(const char* name) {
  // The terminator goes at index n, into the entry that add() kept free.
  at_slot_end(slots, n);
  PyObject* type = at_type_new(name, slots, at_obj_basicsize());
  if (!type) PyError::logPending("creating an internal Python type");
  return type;
}

}  // namespace at
