/*
 * Registers the Immediate type, whose instances are their own awaitable and iterator. The first
 * next() raises StopIteration carrying the value held in the object's ref field, so an await of it
 * finishes at once.
 */
#include "python/types/immediate.h"

#include "python/type_builder.h"
#include "python/types/native_object.h"

namespace at::PyImmediate {

PyObject* type = nullptr;

// Finishing at once: StopIteration carries the stored value.
static PyObject* next(PyObject* self) {
  at_err_set_stop_iteration(at_obj_ref(self));
  return nullptr;
}

bool registerType() {
  PyTypeBuilder builder(5);
  builder.add(PySlotKind::dealloc, slotFn(&at_obj_free));
  builder.add(PySlotKind::await_, slotFn(&nativeReturnSelf));
  builder.add(PySlotKind::iter, slotFn(&nativeReturnSelf));
  builder.add(PySlotKind::iternext, slotFn(&next));
  type = builder.build("ambertail.Immediate");
  return type != nullptr;
}

PyObject* make(PyObject* value) {
  PyObject* o = at_obj_alloc(type);
  if (!o) return nullptr;
  // A null value leaves ref unset, which the header says stands for None.
  if (value) {
    at_incref(value);
    at_obj_set_ref(o, value);
  }
  return o;
}

}  // namespace at::PyImmediate
