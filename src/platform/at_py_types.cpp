// The server's native Python types: slot tables, heap types built from a
// type description, and the one object layout they all share.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

#include "platform/at_py.h"

namespace {

// The common layout: the interpreter's header, then seven native words.
struct NativeObject {
  PyObject_HEAD
  void* ctx;       // native function or context pointer
  void* ctx2;      // second native function pointer
  int64_t i0;      // first integer context
  int64_t i1;      // second integer context
  PyObject* ref;   // first owned Python value
  PyObject* ref2;  // second owned Python value
  PyObject* ref3;  // third owned Python value
};

NativeObject* native(PyObject* o) { return reinterpret_cast<NativeObject*>(o); }

void replace(PyObject** field, PyObject* v) {
  PyObject* old = *field;
  *field = v;
  Py_XDECREF(old);
}

}  // namespace

static_assert(sizeof(at_type_slot) == sizeof(PyType_Slot));
static_assert(offsetof(at_type_slot, fn) == offsetof(PyType_Slot, pfunc));
static_assert(sizeof(at_method_def) == sizeof(PyMethodDef));
static_assert(offsetof(at_method_def, fn) == offsetof(PyMethodDef, ml_meth));
static_assert(offsetof(at_method_def, flags) == offsetof(PyMethodDef, ml_flags));
static_assert(offsetof(at_method_def, doc) == offsetof(PyMethodDef, ml_doc));
static_assert(sizeof(NativeObject) == sizeof(PyObject) + 7 * 8);

void at_slot_set(at_type_slot* slots, int index, uint32_t kind, void* fn) {
  static const int32_t ids[] = {0, Py_tp_dealloc, Py_tp_call, Py_tp_iter, Py_tp_iternext, Py_tp_methods, Py_am_await};
  slots[index].slot = kind < sizeof(ids) / sizeof(ids[0]) ? ids[kind] : 0;
  slots[index].fn = fn;
}

void at_slot_end(at_type_slot* slots, int index) {
  slots[index].slot = 0;
  slots[index].fn = nullptr;
}

void at_method_set(at_method_def* methods, int index, const char* name, void* fn, uint32_t kind) {
  static const int32_t flags[] = {METH_NOARGS, METH_NOARGS, METH_O, METH_VARARGS, METH_FASTCALL};
  methods[index].name = name;
  methods[index].fn = fn;
  methods[index].flags = kind < sizeof(flags) / sizeof(flags[0]) ? flags[kind] : METH_NOARGS;
  methods[index].doc = nullptr;
}

void at_method_end(at_method_def* methods, int index) {
  methods[index].name = nullptr;
  methods[index].fn = nullptr;
  methods[index].flags = 0;
  methods[index].doc = nullptr;
}

PyObject* at_type_new(const char* name, at_type_slot* slots, int basicsize) {
  PyType_Spec description;
  description.name = name;
  description.basicsize = basicsize;
  description.itemsize = 0;
  // The default flags keep the method cache working for these types (before
  // 3.12 it needs the version-tag flag).
  description.flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;
  description.slots = reinterpret_cast<PyType_Slot*>(slots);
  return PyType_FromSpec(&description);
}

int at_obj_basicsize() { return int(sizeof(NativeObject)); }

PyObject* at_obj_alloc(PyObject* type) {
  // Zero-filled, and holds a reference to its heap type.
  return PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(type), 0);
}

void at_obj_free(PyObject* self) {
  NativeObject* o = native(self);
  PyTypeObject* type = Py_TYPE(self);
  Py_CLEAR(o->ref);
  Py_CLEAR(o->ref2);
  Py_CLEAR(o->ref3);
  type->tp_free(self);
  Py_DECREF(type);
}

void* at_obj_ctx(PyObject* o) { return native(o)->ctx; }
void at_obj_set_ctx(PyObject* o, void* v) { native(o)->ctx = v; }
void* at_obj_ctx2(PyObject* o) { return native(o)->ctx2; }
void at_obj_set_ctx2(PyObject* o, void* v) { native(o)->ctx2 = v; }
int64_t at_obj_i0(PyObject* o) { return native(o)->i0; }
void at_obj_set_i0(PyObject* o, int64_t v) { native(o)->i0 = v; }
int64_t at_obj_i1(PyObject* o) { return native(o)->i1; }
void at_obj_set_i1(PyObject* o, int64_t v) { native(o)->i1 = v; }
PyObject* at_obj_ref(PyObject* o) { return native(o)->ref; }
PyObject* at_obj_ref2(PyObject* o) { return native(o)->ref2; }
PyObject* at_obj_ref3(PyObject* o) { return native(o)->ref3; }
void at_obj_set_ref(PyObject* o, PyObject* v) { replace(&native(o)->ref, v); }
void at_obj_set_ref2(PyObject* o, PyObject* v) { replace(&native(o)->ref2, v); }
void at_obj_set_ref3(PyObject* o, PyObject* v) { replace(&native(o)->ref3, v); }
