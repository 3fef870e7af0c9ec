#pragma once
// Process-wide interned strings for every PyKey, the singletons and the few
// constant objects the request builders share. Written once at start-up,
// read-only afterwards, so every thread may read them without locking.
#include <cstdlib>

#include "platform/at_py.h"
#include "python/http_method_code.h"
#include "python/py_key.h"

namespace at::Interned {

// One interned string per PyKey, at the index of its raw value (owned for
// the life of the process); null before initialize().
extern PyObject* storage[pyKeyCount];
extern PyObject* none;              // borrowed singleton
extern PyObject* pyTrue;            // borrowed singleton
extern PyObject* pyFalse;           // borrowed singleton
extern PyObject* emptyBytes;        // the cached empty bytes object
extern PyObject* emptyString;       // the interned empty string
extern PyObject* wsgiVersionTuple;  // (1, 0), the value of "wsgi.version"

// Interns every key and builds the constants; false (exception pending) on
// any failure. Called once, after the support module exists.
bool initialize();

// The interned string of a key, borrowed. Reading before initialize() is a
// programming error and stops the process.
inline PyObject* get(PyKey key) {
  PyObject* s = storage[uint8_t(key)];
  if (!s) std::abort();
  return s;
}

// The interned method text for get...trace; null for `other` (the caller
// then converts the request's own method bytes).
PyObject* methodName(HTTPMethodCode code);

}  // namespace at::Interned
