#pragma once
// Setting the items of environ, scope and message dicts under interned keys.
#include "platform/at_py.h"
#include "python/interned.h"

namespace at {

// d[key] = value (borrowed); false with an exception pending on failure.
inline bool setItem(PyObject* d, PyKey key, PyObject* value) { return at_dict_set(d, Interned::get(key), value) == 0; }

// Stores a new reference under key and releases it; false when either failed
// (a null value is a failure whose exception is already pending).
inline bool setOwnedKey(PyObject* d, PyObject* key, PyObject* value) {
  if (!value) return false;
  bool ok = at_dict_set(d, key, value) == 0;
  at_decref(value);
  return ok;
}
inline bool setOwned(PyObject* d, PyKey key, PyObject* value) { return setOwnedKey(d, Interned::get(key), value); }

}  // namespace at
