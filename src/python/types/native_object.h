#pragma once
// Slot functions shared by the native types.
#include "platform/at_py.h"

namespace at {

// `iter()` and `await` of an object that is its own iterator.
inline PyObject* nativeReturnSelf(PyObject* self) {
  at_incref(self);
  return self;
}

}  // namespace at
