#include "python/types/trampoline.h"

#include "python/type_builder.h"

namespace at::PyTrampoline {

PyObject* type = nullptr;

static PyObject* call(PyObject* self, PyObject* args, PyObject* kwargs) {
  Fn fn = reinterpret_cast<Fn>(at_obj_ctx(self));
  PyObject* result = fn(at_obj_i0(self), args, kwargs);
  if (result || at_err_check()) return result;
  PyObject* none = at_none();
  at_incref(none);
  return none;
}

bool registerType() {
  PyTypeBuilder builder(3);
  builder.add(PySlotKind::dealloc, slotFn(&at_obj_free));
  builder.add(PySlotKind::call, slotFn(&call));
  type = builder.build("ambertail.Callback");
  return type != nullptr;
}

PyObject* make(Fn fn, int64_t context) {
  PyObject* o = at_obj_alloc(type);
  if (!o) return nullptr;
  at_obj_set_ctx(o, reinterpret_cast<void*>(fn));
  at_obj_set_i0(o, context);
  return o;
}

}  // namespace at::PyTrampoline
