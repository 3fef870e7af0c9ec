/*
 * Builds the StartResponse type with two slots, dealloc and call. The call comes from the hook, or
 * raises RuntimeError when the hook is null.
 */
#include "python/types/start_response_type.h"

namespace at::PyStartResponseType {

PyObject* type = nullptr;

static PyObject* callUnavailable(PyObject*, PyObject*, PyObject*) {
  at_err_set_str(at_exc_runtime(), "start_response is not available");
  return nullptr;
}

bool registerType(const StartResponseTypeHooks& h) {
  PyTypeBuilder builder(3);
  builder.add(PySlotKind::dealloc, slotFn(&at_obj_free));
  builder.add(PySlotKind::call, slotFn(h.call ? h.call : &callUnavailable));
  type = builder.build("ambertail.StartResponse");
  return type != nullptr;
}

}  // namespace at::PyStartResponseType
