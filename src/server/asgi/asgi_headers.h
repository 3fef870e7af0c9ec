#pragma once
// Reading the "headers" of an ASGI response message: an iterable of
// (name, value) pairs of bytes-like objects.
#include "core/byte_span.h"
#include "python/py_bytes_view.h"
#include "python/py_ref.h"

namespace at {

bool asgiRaise(PyObject* type, const char* text);

// Calls `take(name, value)` for every pair in order, stopping at the first
// that returns false. False with an exception for the application (set here
// for a malformed pair, by `take` otherwise).
template <class Take>
bool asgiEachHeader(PyObject* headers, Take&& take) {
  PyRef list;
  if (at_is_list(headers) || at_is_tuple(headers)) {
    list = PyRef::retaining(headers);
  } else {
    list = PyRef::stealing(at_as_list(headers));
    if (!list) {
      at_err_clear();
      return asgiRaise(at_exc_value(), "http.response.start headers must be an iterable of pairs");
    }
  }
  bool isList = at_is_list(list.borrowed());
  int64_t count = isList ? at_list_size(list.borrowed()) : at_tuple_size(list.borrowed());
  for (int64_t i = 0; i < count; i++) {
    PyObject* pair = isList ? at_list_get(list.borrowed(), i) : at_tuple_get(list.borrowed(), i);
    bool pairList = at_is_list(pair);
    if (!(pairList || at_is_tuple(pair)) || (pairList ? at_list_size(pair) : at_tuple_size(pair)) != 2)
      return asgiRaise(at_exc_value(), "each response header must be a (name, value) pair");
    PyObject* nameObj = pairList ? at_list_get(pair, 0) : at_tuple_get(pair, 0);
    PyObject* valueObj = pairList ? at_list_get(pair, 1) : at_tuple_get(pair, 1);
    std::optional<PyBytesView> name = PyBytesView::of(nameObj);
    if (!name) {
      at_err_clear();
      return asgiRaise(at_exc_value(), "a response header name is not bytes");
    }
    std::optional<PyBytesView> value = PyBytesView::of(valueObj);
    if (!value) {
      name->release();
      at_err_clear();
      return asgiRaise(at_exc_value(), "a response header value is not bytes");
    }
    bool ok = take(name->span(), value->span());
    name->release();
    value->release();
    if (!ok) return false;
  }
  return true;
}

}  // namespace at
