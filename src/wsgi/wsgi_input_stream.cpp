#include "wsgi/wsgi_input_stream.h"

#include <cstring>

#include "python/interned.h"
#include "python/types/input_type.h"

namespace at::WSGIInputStream {
namespace {

// The object's fields: ref = body bytes, i0 = position, i1 = readable length.
struct Cursor {
  const uint8_t* data;  // start of the body, null once closed
  int64_t position;     // next byte to read
  int64_t length;       // readable length
  int64_t left() const { return length > position ? length - position : 0; }
};

Cursor cursorOf(PyObject* self) {
  PyObject* body = at_obj_ref(self);
  return Cursor{body ? at_bytes_data(body) : nullptr, at_obj_i0(self), body ? at_obj_i1(self) : 0};
}

PyObject* emptyBytes() {
  at_incref(Interned::emptyBytes);
  return Interned::emptyBytes;
}

// The first positional argument as a size or hint: -1 when absent or None.
bool sizeArgument(PyObject* const* args, ssize_t nargs, int64_t& size) {
  size = -1;
  if (nargs < 1 || at_is(args[0], at_none())) return true;
  size = at_int_as_long(args[0]);
  return !(size == -1 && at_err_check());
}

// The next `n` bytes as an object, advancing the position. The whole body is
// handed out as it is instead of being copied.
PyObject* take(PyObject* self, const Cursor& c, int64_t n) {
  if (n <= 0) return emptyBytes();
  PyObject* out;
  PyObject* body = at_obj_ref(self);
  if (c.position == 0 && n == at_bytes_len(body) && at_is_bytes(body)) {
    at_incref(body);
    out = body;
  } else {
    out = at_bytes(c.data + c.position, n);
    if (!out) return nullptr;
  }
  at_obj_set_i0(self, c.position + n);
  return out;
}

// Length of the line starting at the position, "\n" included.
int64_t lineLength(const Cursor& c) {
  int64_t left = c.left();
  if (left == 0) return 0;
  const void* nl = std::memchr(c.data + c.position, '\n', size_t(left));
  return nl ? static_cast<const uint8_t*>(nl) - (c.data + c.position) + 1 : left;
}

PyObject* read(PyObject* self, PyObject* const* args, ssize_t nargs) {
  int64_t size;
  if (!sizeArgument(args, nargs, size)) return nullptr;
  Cursor c = cursorOf(self);
  int64_t n = c.left();
  if (size >= 0 && size < n) n = size;
  return take(self, c, n);
}

PyObject* readline(PyObject* self, PyObject* const* args, ssize_t nargs) {
  int64_t size;
  if (!sizeArgument(args, nargs, size)) return nullptr;
  Cursor c = cursorOf(self);
  int64_t n = lineLength(c);
  if (size >= 0 && size < n) n = size;
  return take(self, c, n);
}

PyObject* readlines(PyObject* self, PyObject* const* args, ssize_t nargs) {
  int64_t hint;
  if (!sizeArgument(args, nargs, hint)) return nullptr;
  // As with Python's own streams, a hint of 0 or less means no limit.
  if (hint <= 0) hint = -1;
  PyObject* lines = at_list_empty_new();
  if (!lines) return nullptr;
  int64_t total = 0;
  for (;;) {
    Cursor c = cursorOf(self);
    int64_t n = lineLength(c);
    if (n == 0) break;
    PyObject* line = take(self, c, n);
    if (!line || at_list_append(lines, line) != 0) {
      at_xdecref(line);
      at_decref(lines);
      return nullptr;
    }
    at_decref(line);
    total += n;
    if (hint >= 0 && total >= hint) break;
  }
  return lines;
}

PyObject* next(PyObject* self) {
  Cursor c = cursorOf(self);
  int64_t n = lineLength(c);
  // Null without an exception ends the iteration.
  if (n == 0) return nullptr;
  return take(self, c, n);
}

PyObject* close(PyObject* self, PyObject*) {
  at_obj_set_ref(self, nullptr);
  at_obj_set_i0(self, 0);
  at_obj_set_i1(self, 0);
  at_incref(at_none());
  return at_none();
}

PyObject* constant(PyObject* value) {
  at_incref(value);
  return value;
}
PyObject* seekable(PyObject*, PyObject*) { return constant(at_false()); }
PyObject* readable(PyObject*, PyObject*) { return constant(at_true()); }
PyObject* writable(PyObject*, PyObject*) { return constant(at_false()); }

}  // namespace

PyObject* make(PyObject* body) {
  PyObject* self = at_obj_alloc(PyInputType::type);
  if (!self) return nullptr;
  at_incref(body);
  at_obj_set_ref(self, body);
  at_obj_set_i0(self, 0);
  at_obj_set_i1(self, at_bytes_len(body));
  return self;
}

InputTypeHooks hooks() {
  InputTypeHooks h;
  h.read = &read;
  h.readline = &readline;
  h.readlines = &readlines;
  h.close = &close;
  h.seekable = &seekable;
  h.readable = &readable;
  h.writable = &writable;
  h.next = &next;
  return h;
}

}  // namespace at::WSGIInputStream
