#pragma once
// The behaviour of the two WSGI types, supplied by the WSGI layer: this
// layer owns the types, their layout and their lifetime, the WSGI layer owns
// what their methods do. A hook left null raises RuntimeError when used.
#include "python/type_builder.h"

namespace at {

// "ambertail.Input": the wsgi.input stream, also its own line iterator.
struct InputTypeHooks {
  PyFastCallFn read = nullptr;       // read([size])
  PyFastCallFn readline = nullptr;   // readline([size])
  PyFastCallFn readlines = nullptr;  // readlines([hint])
  PyNoArgsFn close = nullptr;        // close()
  PyNoArgsFn seekable = nullptr;     // seekable()
  PyNoArgsFn readable = nullptr;     // readable()
  PyNoArgsFn writable = nullptr;     // writable()
  PyUnaryFn next = nullptr;          // one step of iteration (the next line)
};

// "ambertail.StartResponse": start_response, which is also write().
struct StartResponseTypeHooks {
  PyCallFn call = nullptr;  // the object's call with positional and keyword arguments
};

struct NativeTypeHooks {
  InputTypeHooks input;                  // methods of "ambertail.Input"
  StartResponseTypeHooks startResponse;  // call of "ambertail.StartResponse"
};

}  // namespace at
