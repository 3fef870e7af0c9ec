#pragma once
// What the WSGI layer plugs into the native types at interpreter start-up.
#include "python/types/native_type_hooks.h"

namespace at {

// The methods of "ambertail.Input" and the call of "ambertail.StartResponse".
NativeTypeHooks wsgiNativeTypeHooks();

}  // namespace at
