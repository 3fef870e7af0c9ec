#pragma once
// The "ambertail.StartResponse" type (WSGI start_response, also write()).
// Its instances use the common layout: ref = status, ref2 = headers,
// i0 = called flag, i1 = headers-sent flag, ctx = sink context, ctx2 = sink.
#include "platform/at_py.h"
#include "python/types/native_type_hooks.h"

namespace at::PyStartResponseType {

// The registered type (owned for the process), null before registerType().
extern PyObject* type;

// Creates the type with the given call implementation; false after logging
// when that fails.
bool registerType(const StartResponseTypeHooks& hooks);

}  // namespace at::PyStartResponseType
