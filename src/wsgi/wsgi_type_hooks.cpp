/*
 * Gathers the input-stream methods and the start_response call into one hook set for the native
 * types.
 */
#include "wsgi/wsgi_type_hooks.h"

#include "wsgi/wsgi_input_stream.h"
#include "wsgi/wsgi_start_response.h"

namespace at {

NativeTypeHooks wsgiNativeTypeHooks() {
  NativeTypeHooks h;
  h.input = WSGIInputStream::hooks();
  h.startResponse = WSGIStartResponse::hooks();
  return h;
}

}  // namespace at
