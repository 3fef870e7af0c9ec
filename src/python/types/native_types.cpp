/*
 * Registers the four native types in order. The && chain stops at the first failure, so the types
 * after it stay null.
 */
#include "python/types/native_types.h"

#include "python/types/immediate.h"
#include "python/types/input_type.h"
#include "python/types/start_response_type.h"
#include "python/types/trampoline.h"

namespace at {

bool registerNativeTypes(const NativeTypeHooks& hooks) {
  return PyTrampoline::registerType() && PyImmediate::registerType() && PyInputType::registerType(hooks.input) &&
         PyStartResponseType::registerType(hooks.startResponse);
}

}  // namespace at
