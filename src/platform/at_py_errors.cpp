// Raising, matching and formatting Python exceptions.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>

#include "platform/at_py.h"

int at_err_check() { return PyErr_Occurred() != nullptr; }
void at_err_clear() { PyErr_Clear(); }
void at_err_print() { PyErr_Print(); }

void at_err_set_stop_iteration(PyObject* value) {
  // Build the instance ourselves: handing a tuple or an exception to
  // PyErr_SetObject would have it read as constructor arguments or as the
  // exception itself.
  PyObject* exc = PyObject_CallOneArg(PyExc_StopIteration, value ? value : Py_None);
  if (!exc) return;  // the constructor's own error stays pending
  PyErr_SetObject(PyExc_StopIteration, exc);
  Py_DECREF(exc);
}

void at_err_set_str(PyObject* exc, const char* text) { PyErr_SetString(exc, text); }

int at_err_restore_from_exc_info(PyObject* triple) {
  static const char* const malformed = "exc_info must be a 3-tuple";
  if (!PyTuple_Check(triple) || PyTuple_GET_SIZE(triple) != 3) {
    PyErr_SetString(PyExc_TypeError, malformed);
    return -1;
  }
  PyObject* type = PyTuple_GET_ITEM(triple, 0);
  PyObject* value = PyTuple_GET_ITEM(triple, 1);
  PyObject* tb = PyTuple_GET_ITEM(triple, 2);
  // A pending "exception" whose type is not an exception class, or whose
  // traceback is not a traceback, corrupts the interpreter's error state.
  if (!PyExceptionClass_Check(type) || (tb != Py_None && !PyTraceBack_Check(tb))) {
    PyErr_SetString(PyExc_TypeError, malformed);
    return -1;
  }
  if (tb == Py_None) tb = nullptr;
#if PY_VERSION_HEX >= 0x030C0000
  // PyErr_Restore is deprecated from 3.12: build the instance as it would
  // (an instance of the type as is; a tuple as arguments; None as none).
  PyObject* exc;
  if (PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(type))) {
    exc = Py_NewRef(value);
  } else if (value == Py_None) {
    exc = PyObject_CallNoArgs(type);
  } else if (PyTuple_Check(value)) {
    exc = PyObject_Call(type, value, nullptr);
  } else {
    exc = PyObject_CallOneArg(type, value);
  }
  if (!exc) return -1;  // the constructor's own error is pending instead
  if (!PyExceptionInstance_Check(exc)) {
    Py_DECREF(exc);
    PyErr_SetString(PyExc_TypeError, malformed);
    return -1;
  }
  if (tb && PyException_SetTraceback(exc, tb) < 0) {
    Py_DECREF(exc);
    return -1;
  }
  PyErr_SetRaisedException(exc);
#else
  if (value == Py_None) value = nullptr;
  Py_INCREF(type);
  Py_XINCREF(value);
  Py_XINCREF(tb);
  PyErr_Restore(type, value, tb);
#endif
  return -1;
}

int at_err_matches(PyObject* exc) { return PyErr_Occurred() && PyErr_ExceptionMatches(exc); }

// The UTF-8 of a non-empty text object (lone surrogates escaped) as bytes,
// or null.
static PyObject* encodeText(PyObject* text) {
  if (!text) return nullptr;
  PyObject* encoded = PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace");
  if (encoded && PyBytes_GET_SIZE(encoded) == 0) Py_CLEAR(encoded);
  return encoded;
}

// The joined traceback.format_exception(value), or null.
static PyObject* formatTraceback(PyObject* value) {
  PyObject* module = PyImport_ImportModule("traceback");
  if (!module) return nullptr;
  PyObject* lines = PyObject_CallMethod(module, "format_exception", "O", value);
  Py_DECREF(module);
  if (!lines) return nullptr;
  PyObject* empty = PyUnicode_FromStringAndSize("", 0);
  PyObject* joined = empty ? PyUnicode_Join(empty, lines) : nullptr;
  Py_XDECREF(empty);
  Py_DECREF(lines);
  return joined;
}

PyObject* at_err_take_text() {
  if (!PyErr_Occurred()) return nullptr;
#if PY_VERSION_HEX >= 0x030C0000
  // Already normalized, with its traceback attached.
  PyObject* value = PyErr_GetRaisedException();
#else
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value && tb) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
#endif
  PyObject* encoded = nullptr;
  if (value) {
    PyObject* text = formatTraceback(value);
    encoded = encodeText(text);
    Py_XDECREF(text);
    if (!encoded) {
      PyErr_Clear();
      PyObject* plain = PyObject_Str(value);
      encoded = encodeText(plain);
      Py_XDECREF(plain);
    }
  }
  PyErr_Clear();
  Py_XDECREF(value);
  return encoded;
}

int64_t at_err_format(char* buf, int64_t cap) {
  if (cap < 1) return 0;
  PyObject* text = at_err_take_text();
  if (!text) return 0;
  int64_t n = PyBytes_GET_SIZE(text);
  if (n > cap) n = cap;
  std::memcpy(buf, PyBytes_AS_STRING(text), size_t(n));
  Py_DECREF(text);
  return n;
}
