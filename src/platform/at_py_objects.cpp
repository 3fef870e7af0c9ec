// Reference counts, singletons and the concrete object types.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <type_traits>

#include "platform/at_py.h"

// Lengths cross this interface as int64_t and are cast to Py_ssize_t; this check ties Py_ssize_t
// to the platform's ssize_t.
static_assert(std::is_same_v<Py_ssize_t, ssize_t>, "Py_ssize_t must be ssize_t");

// ---- reference counts

void at_incref(PyObject* o) { Py_INCREF(o); }
// at_decref needs a non-null object; at_xdecref accepts null and does nothing for it.
void at_decref(PyObject* o) { Py_DECREF(o); }
void at_xdecref(PyObject* o) { Py_XDECREF(o); }
// Immortal objects report whatever the interpreter's own headers define.
int64_t at_refcnt(PyObject* o) { return int64_t(Py_REFCNT(o)); }

// ---- singletons

PyObject* at_none() { return Py_None; }
// The singletons come back without a new reference, so a caller that stores one or hands it back
// to Python must add its own.
PyObject* at_true() { return Py_True; }
PyObject* at_false() { return Py_False; }

// The static keeps its reference forever, so callers get a borrowed one; if the first creation
// failed, this keeps returning null.
PyObject* at_bytes_empty() {
  // Function-local static: made once even when threads race to first use.
  static PyObject* empty = PyBytes_FromStringAndSize(nullptr, 0);
  return empty;
}

// Borrowed exception classes, suitable for at_err_set_str and at_err_matches.
PyObject* at_exc_stopiteration() { return PyExc_StopIteration; }
PyObject* at_exc_runtime() { return PyExc_RuntimeError; }
PyObject* at_exc_value() { return PyExc_ValueError; }
PyObject* at_exc_type() { return PyExc_TypeError; }
PyObject* at_exc_os() { return PyExc_OSError; }

// ---- bytes and text

PyObject* at_file_reader(int fd) {
  // Opened in binary mode with default buffering; the last argument hands fd to the file object,
  // which closes it when the file is closed.
  return PyFile_FromFd(fd, nullptr, "rb", -1, nullptr, nullptr, nullptr, 1);
}

PyObject* at_bytes(const void* data, int64_t n) {
  return PyBytes_FromStringAndSize(static_cast<const char*>(data), Py_ssize_t(n));
}

// The caller must fill all n bytes through *data before the object reaches Python code, since
// bytes are treated as immutable once shared; *data is left untouched on failure.
PyObject* at_bytes_uninit(int64_t n, uint8_t** data) {
  PyObject* b = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(n));
  if (b) *data = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(b));
  return b;
}

PyObject* at_str_latin1(const void* data, int64_t n) {
  // Each byte becomes the code point of the same value, so no input byte can make decoding fail.
  return PyUnicode_DecodeLatin1(static_cast<const char*>(data), Py_ssize_t(n), nullptr);
}

PyObject* at_str_utf8(const void* data, int64_t n) {
  // surrogateescape turns each invalid byte into a lone surrogate, so byte 0xFF decodes to U+DCFF
  // and any byte sequence decodes.
  return PyUnicode_DecodeUTF8(static_cast<const char*>(data), Py_ssize_t(n), "surrogateescape");
}

PyObject* at_str_intern(const char* text) { return PyUnicode_InternFromString(text); }

// %U requires both arguments to be str objects.
PyObject* at_str_join_comma(PyObject* a, PyObject* b) { return PyUnicode_FromFormat("%U, %U", a, b); }
PyObject* at_str_join_semicolon(PyObject* a, PyObject* b) { return PyUnicode_FromFormat("%U; %U", a, b); }

// ---- integers

PyObject* at_int(int64_t v) { return PyLong_FromLongLong(v); }
// Returns -1 with OverflowError or TypeError pending on failure, so a caller must check
// at_err_check to tell this apart from a genuine -1.
int64_t at_int_as_long(PyObject* o) { return PyLong_AsLongLong(o); }

// ---- tuples

PyObject* at_tuple2(PyObject* a, PyObject* b) { return PyTuple_Pack(2, a, b); }
// The macros check nothing: t must be a tuple, i must be in range, and the item is borrowed.
int64_t at_tuple_size(PyObject* t) { return PyTuple_GET_SIZE(t); }
PyObject* at_tuple_get(PyObject* t, int64_t i) { return PyTuple_GET_ITEM(t, Py_ssize_t(i)); }
int at_is_tuple(PyObject* o) { return PyTuple_Check(o); }

// ---- lists

PyObject* at_list_new(int64_t n) { return PyList_New(Py_ssize_t(n)); }
// PyList_SET_ITEM steals v and does not release the old slot, so this is only for filling a list
// fresh from at_list_new, and every slot must be filled before Python code sees it.
void at_list_set(PyObject* l, int64_t i, PyObject* v) { PyList_SET_ITEM(l, Py_ssize_t(i), v); }
PyObject* at_list_empty_new() { return PyList_New(0); }
int at_list_append(PyObject* l, PyObject* v) { return PyList_Append(l, v); }
int64_t at_list_size(PyObject* l) { return PyList_GET_SIZE(l); }
PyObject* at_list_get(PyObject* l, int64_t i) { return PyList_GET_ITEM(l, Py_ssize_t(i)); }
PyObject* at_as_list(PyObject* iterable) { return PySequence_List(iterable); }
int at_is_list(PyObject* o) { return PyList_Check(o); }

// ---- dictionaries

PyObject* at_dict_new() { return PyDict_New(); }
// A private CPython call that sizes the table for n entries, so filling it does not resize it
// along the way.
PyObject* at_dict_new_presized(int64_t n) { return _PyDict_NewPresized(Py_ssize_t(n)); }
PyObject* at_dict_copy(PyObject* d) { return PyDict_Copy(d); }
// A read-only view that reflects later changes made to d.
PyObject* at_mapping_proxy(PyObject* d) { return PyDictProxy_New(d); }
int at_dict_contains(PyObject* d, PyObject* k) { return PyDict_Contains(d, k); }
int at_dict_set(PyObject* d, PyObject* k, PyObject* v) { return PyDict_SetItem(d, k, v); }

// Returns a borrowed value or null; a lookup error such as an unhashable key is cleared, so null
// means absent and failed alike.
PyObject* at_dict_get(PyObject* d, PyObject* k) {
  PyObject* v = PyDict_GetItemWithError(d, k);
  if (!v && PyErr_Occurred()) PyErr_Clear();
  return v;
}

int at_is_dict(PyObject* o) { return PyDict_Check(o); }

// ---- bytes access

const uint8_t* at_bytes_data(PyObject* b) { return reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(b)); }
int64_t at_bytes_len(PyObject* b) { return PyBytes_GET_SIZE(b); }

// Exact bytes and bytearray expose their own storage, valid while o lives and, for a bytearray,
// until it is resized. Other buffer exporters, bytes subclasses among them, are copied into a new
// bytes object placed in *owner, which the caller must pass to at_release_bytes after reading.
// *owner is set to null first, so that release is always valid.
int at_as_bytes(PyObject* o, const uint8_t** data, int64_t* len, PyObject** owner) {
  *owner = nullptr;
  if (PyBytes_CheckExact(o)) {
    *data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(o));
    *len = PyBytes_GET_SIZE(o);
    return 0;
  }
  if (PyByteArray_Check(o)) {
    // An empty bytearray still yields a valid (static) buffer.
    *data = reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(o));
    *len = PyByteArray_GET_SIZE(o);
    return 0;
  }
  if (PyObject_CheckBuffer(o)) {
    PyObject* copy = PyBytes_FromObject(o);
    if (!copy) return -1;
    *data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(copy));
    *len = PyBytes_GET_SIZE(copy);
    *owner = copy;
    return 0;
  }
  PyErr_SetString(PyExc_TypeError, "expected a bytes-like object");
  return -1;
}

void at_release_bytes(PyObject* owner) { Py_XDECREF(owner); }
int at_is_bytes(PyObject* o) { return PyBytes_Check(o); }
int at_is_bytes_like(PyObject* o) { return PyObject_CheckBuffer(o); }

// ---- text access

const char* at_str_utf8_data(PyObject* s, int64_t* len) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  *len = p ? n : 0;
  return p;
}

// Returns the raw storage when every code point fits in one byte, as in "café"; a string such as
// "€" gives null with no error set and *len untouched.
const uint8_t* at_str_latin1_data(PyObject* s, int64_t* len) {
#if PY_VERSION_HEX < 0x030C0000
  // Legacy (not yet canonical) strings exist only before 3.12.
  if (PyUnicode_READY(s) < 0) {
    PyErr_Clear();
    return nullptr;
  }
#endif
  if (PyUnicode_KIND(s) != PyUnicode_1BYTE_KIND) return nullptr;
  *len = PyUnicode_GET_LENGTH(s);
  return PyUnicode_1BYTE_DATA(s);
}

int at_is_str(PyObject* o) { return PyUnicode_Check(o); }

// ---- tests

int at_is_true(PyObject* o) { return PyObject_IsTrue(o); }
// Compares identity, not equality.
int at_is(PyObject* a, PyObject* b) { return a == b; }
int at_is_callable(PyObject* o) { return PyCallable_Check(o); }
const char* at_type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

// ---- attributes

PyObject* at_getattr(PyObject* o, const char* name) { return PyObject_GetAttrString(o, name); }
PyObject* at_getattr_obj(PyObject* o, PyObject* name) { return PyObject_GetAttr(o, name); }

// Any exception from the lookup, not only AttributeError, counts as absent and is cleared.
int at_hasattr(PyObject* o, const char* name) {
  PyObject* v = PyObject_GetAttrString(o, name);
  if (!v) {
    PyErr_Clear();
    return 0;
  }
  Py_DECREF(v);
  return 1;
}

// Returns a new reference or null; the return code is ignored because v is null both when the
// attribute is missing and on a real error, and only in the latter case is an exception left
// pending.
PyObject* at_lookup_attr(PyObject* o, PyObject* name) {
  PyObject* v = nullptr;
  // Missing attributes are the common case for some callers (close() on a
  // response list): these lookups do not build an AttributeError for them.
#if PY_VERSION_HEX >= 0x030D0000
  (void)PyObject_GetOptionalAttr(o, name, &v);
#else
  (void)_PyObject_LookupAttr(o, name, &v);
#endif
  return v;
}

// ---- calls
// Every stack keeps one free slot in front of the arguments so that the
// callee may borrow it (PY_VECTORCALL_ARGUMENTS_OFFSET), which spares bound
// methods a copy of the argument array.

PyObject* at_call0(PyObject* f) { return PyObject_Vectorcall(f, nullptr, 0, nullptr); }

PyObject* at_call1(PyObject* f, PyObject* a) {
  PyObject* stack[2] = {nullptr, a};
  // nargsf carries the count 1 together with the offset flag, which lets the callee write into
  // stack[0].
  return PyObject_Vectorcall(f, stack + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

PyObject* at_call2(PyObject* f, PyObject* a, PyObject* b) {
  PyObject* stack[3] = {nullptr, a, b};
  return PyObject_Vectorcall(f, stack + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

PyObject* at_call3(PyObject* f, PyObject* a, PyObject* b, PyObject* c) {
  PyObject* stack[4] = {nullptr, a, b, c};
  return PyObject_Vectorcall(f, stack + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// There is no offset flag here, so the callee will not write in front of args; n is the number of
// positional arguments.
PyObject* at_call_n(PyObject* f, PyObject* const* args, int64_t n) {
  return PyObject_Vectorcall(f, args, size_t(n), nullptr);
}

PyObject* at_call_method0(PyObject* self, PyObject* name) {
  PyObject* stack[2] = {nullptr, self};
  // For method calls self is args[0] and is counted, so zero extra arguments means a count of 1.
  return PyObject_VectorcallMethod(name, stack + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

PyObject* at_call_method1(PyObject* self, PyObject* name, PyObject* a) {
  PyObject* stack[3] = {nullptr, self, a};
  return PyObject_VectorcallMethod(name, stack + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

PyObject* at_call_method2(PyObject* self, PyObject* name, PyObject* a, PyObject* b) {
  PyObject* stack[4] = {nullptr, self, a, b};
  return PyObject_VectorcallMethod(name, stack + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// ---- iteration

PyObject* at_iter(PyObject* o) { return PyObject_GetIter(o); }
// Null both at the end and on error; at_err_check tells the two apart.
PyObject* at_iter_next(PyObject* it) { return PyIter_Next(it); }

PyObject* at_context_copy_current() { return PyContext_CopyCurrent(); }
// Each enter must be matched by an exit of the same context on the same thread; entering a context
// that is already entered fails.
int at_context_enter(PyObject* context) { return PyContext_Enter(context); }
int at_context_exit(PyObject* context) { return PyContext_Exit(context); }

// ---- thread attachment

void* at_gil_save() { return PyEval_SaveThread(); }
// The state returned by at_gil_save must come back to at_gil_restore on the same thread;
// at_gil_ensure's value likewise goes to the matching at_gil_release, and these calls nest.
void at_gil_restore(void* state) { PyEval_RestoreThread(static_cast<PyThreadState*>(state)); }
int at_gil_ensure() { return int(PyGILState_Ensure()); }
void at_gil_release(int state) { PyGILState_Release(PyGILState_STATE(state)); }
