/*
 * Implements the Callback type, whose call slot dispatches to a native function stored in the
 * object. make() puts a plain function in ctx; makeTagged() puts a tagged function in ctx2 and the
 * tag in i1. Both keep the context in i0.
 */
#include "python/types/trampoline.h"

#include "python/type_builder.h"

namespace at::PyTrampoline {

PyObject* type = nullptr;

static PyObject* call(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* result;
  // A non-null ctx selects the plain form. Otherwise ctx2 is read as a tagged function, since
  // makeTagged() does not set ctx.
  if (void* plain = at_obj_ctx(self)) {
    result = reinterpret_cast<Fn>(plain)(at_obj_i0(self), args, kwargs);
  } else {
    TaggedFn fn = reinterpret_cast<TaggedFn>(at_obj_ctx2(self));
    result = fn(at_obj_i0(self), at_obj_i1(self), args, kwargs);
  }
  // A null result with no pending exception becomes a new reference to None. A null result with an
  // exception passes the exception on.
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

PyObject* makeTagged(TaggedFn fn, int64_t context, int64_t tag) {
  PyObject* o = at_obj_alloc(type);
  if (!o) return nullptr;
  at_obj_set_ctx2(o, reinterpret_cast<void*>(fn));
  at_obj_set_i0(o, context);
  at_obj_set_i1(o, tag);
  return o;
}

}  // namespace at::PyTrampoline
