#pragma once
// The "ambertail.Input" type (the WSGI input stream). Its instances use the
// common layout: ref = body bytes, i0 = read position, i1 = readable length.
#include "platform/at_py.h"
#include "python/types/native_type_hooks.h"

namespace at::PyInputType {

// The registered type (owned for the process), null before registerType().
extern PyObject* type;

// Creates the type with the given method implementations; false after
// logging when that fails.
bool registerType(const InputTypeHooks& hooks);

}  // namespace at::PyInputType
