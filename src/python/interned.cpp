/*
 * Builds the process-wide key strings and shared constants in one pass, and copies them into the
 * globals only after every allocation has succeeded. If start-up fails, every global stays null,
 * and Interned::get aborts instead of reading a half-filled table.
 */
#include "python/interned.h"

namespace at::Interned {

PyObject* storage[pyKeyCount] = {};
PyObject* none = nullptr;
PyObject* pyTrue = nullptr;
PyObject* pyFalse = nullptr;
PyObject* emptyBytes = nullptr;
PyObject* emptyString = nullptr;
PyObject* wsgiVersionTuple = nullptr;

bool initialize() {
  // The strings are collected in a local table first, so a failure at key i releases only the i
  // strings already made and leaves storage untouched.
  PyObject* table[pyKeyCount] = {};
  for (int i = 0; i < pyKeyCount; i++) {
    table[i] = at_str_intern(pyKeyTexts[i]);
    if (!table[i]) {
      for (int j = 0; j < i; j++) at_decref(table[j]);
      return false;
    }
  }
  PyObject* empty = at_str_intern("");
  // Each constant is attempted only when the one before it exists, so the first null makes the
  // rest of the chain null too.
  PyObject* one = empty ? at_int(1) : nullptr;
  PyObject* zero = one ? at_int(0) : nullptr;
  PyObject* version = zero ? at_tuple2(one, zero) : nullptr;
  at_xdecref(one);
  at_xdecref(zero);
  PyObject* bytes = at_bytes_empty();
  if (!version || !bytes) {
    at_xdecref(empty);
    for (int i = 0; i < pyKeyCount; i++) at_decref(table[i]);
    return false;
  }
  for (int i = 0; i < pyKeyCount; i++) storage[i] = table[i];
  none = at_none();
  pyTrue = at_true();
  pyFalse = at_false();
  emptyBytes = bytes;
  emptyString = empty;
  wsgiVersionTuple = version;
  return true;
}

PyObject* methodName(HTTPMethodCode code) {
  if (code >= HTTPMethodCode::other) return nullptr;
  // Relies on mGET to mTRACE following the method codes' order. For example, put (3) gives mGET +
  // 3, which is mPUT.
  return get(PyKey(uint8_t(PyKey::mGET) + uint8_t(code)));
}

}  // namespace at::Interned
