#pragma once
// Registers the four native types in their fixed order.
#include "python/types/native_type_hooks.h"

namespace at {

// Callback, Immediate, Input, StartResponse; false when any fails (the
// failure is logged as "creating an internal Python type").
bool registerNativeTypes(const NativeTypeHooks& hooks);

}  // namespace at
