/*
 * Builds the Input type from hooks supplied by the WSGI layer. Seven methods go into a table kept
 * for the process, and iteration uses the next hook. Each hook left null is replaced by a function
 * that sets RuntimeError, so every method exists on the type whatever the hooks provide.
 */
#include "python/types/input_type.h"

#include "python/types/native_object.h"

namespace at::PyInputType {

PyObject* type = nullptr;

namespace {

PyObject* unavailable() {
  at_err_set_str(at_exc_runtime(), "the input stream is not available");
  return nullptr;
}
PyObject* fastUnavailable(PyObject*, PyObject* const*, ssize_t) { return unavailable(); }
PyObject* noArgsUnavailable(PyObject*, PyObject*) { return unavailable(); }
PyObject* nextUnavailable(PyObject*) { return unavailable(); }

// The type keeps pointing at its method table, so it lives for the process.
PyMethodTable* methods = nullptr;

}  // namespace

bool registerType(const InputTypeHooks& h) {
  // Capacity 8 holds the seven methods plus the terminator. The table is never freed, since the
  // type keeps pointing at it.
  methods = new PyMethodTable(8);
  methods->add("read", PyMethodKind::fastCall, slotFn(h.read ? h.read : &fastUnavailable));
  methods->add("readline", PyMethodKind::fastCall, slotFn(h.readline ? h.readline : &fastUnavailable));
  methods->add("readlines", PyMethodKind::fastCall, slotFn(h.readlines ? h.readlines : &fastUnavailable));
  methods->add("close", PyMethodKind::noArgs, slotFn(h.close ? h.close : &noArgsUnavailable));
  methods->add("seekable", PyMethodKind::noArgs, slotFn(h.seekable ? h.seekable : &noArgsUnavailable));
  methods->add("readable", PyMethodKind::noArgs, slotFn(h.readable ? h.readable : &noArgsUnavailable));
  methods->add("writable", PyMethodKind::noArgs, slotFn(h.writable ? h.writable : &noArgsUnavailable));

  // Capacity 5 holds four slots (dealloc, iter, iternext and the method table) plus the
  // terminator.
  PyTypeBuilder builder(5);
  builder.add(PySlotKind::dealloc, slotFn(&at_obj_free));
  builder.add(PySlotKind::iter, slotFn(&nativeReturnSelf));
  builder.add(PySlotKind::iternext, slotFn(h.next ? h.next : &nextUnavailable));
  builder.addMethods(*methods);
  type = builder.build("ambertail.Input");
  return type != nullptr;
}

}  // namespace at::PyInputType
