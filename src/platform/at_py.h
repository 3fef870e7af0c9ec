#pragma once
// The native call layer over the embedded CPython: one flat set of functions,
// each a single step into the interpreter's C API. The interpreter's headers
// stay behind this file; callers see only opaque object pointers.
//
// Ownership: a returned object is a new reference unless marked "borrowed";
// arguments are borrowed unless marked "steals". A null result or -1 means a
// Python exception is pending, unless noted otherwise. Nothing here logs.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Same declarations as the interpreter's own, so both headers can meet.
typedef struct _object PyObject;
typedef struct _typeobject PyTypeObject;

// ---- reference counts
void at_incref(PyObject* o);
void at_decref(PyObject* o);
void at_xdecref(PyObject* o);  // accepts null
int64_t at_refcnt(PyObject* o);

// ---- singletons and cached objects (all borrowed)
PyObject* at_none();
PyObject* at_true();
PyObject* at_false();
PyObject* at_bytes_empty();  // created on first use, kept for the process

// ---- exception types (borrowed)
PyObject* at_exc_stopiteration();
PyObject* at_exc_runtime();
PyObject* at_exc_value();
PyObject* at_exc_type();
PyObject* at_exc_os();

// ---- bytes and text
PyObject* at_bytes(const void* data, int64_t n);
// A buffered binary reader over an open file descriptor, which it owns from
// then on (closed with the object). Null with an exception on failure; the
// descriptor is then still the caller's.
PyObject* at_file_reader(int fd);
// New bytes object of n bytes whose contents the caller fills through *data
// before Python sees the object.
PyObject* at_bytes_uninit(int64_t n, uint8_t** data);
PyObject* at_str_latin1(const void* data, int64_t n);
PyObject* at_str_utf8(const void* data, int64_t n);  // "surrogateescape"
PyObject* at_str_intern(const char* text);
PyObject* at_str_join_comma(PyObject* a, PyObject* b);  // a + ", " + b
PyObject* at_str_join_semicolon(PyObject* a, PyObject* b);  // a + "; " + b

// ---- integers
PyObject* at_int(int64_t v);
int64_t at_int_as_long(PyObject* o);  // -1 with an exception on failure

// ---- tuples
PyObject* at_tuple2(PyObject* a, PyObject* b);  // does not steal
int64_t at_tuple_size(PyObject* t);
PyObject* at_tuple_get(PyObject* t, int64_t i);  // borrowed, unchecked
int at_is_tuple(PyObject* o);

// ---- lists
PyObject* at_list_new(int64_t n);
void at_list_set(PyObject* l, int64_t i, PyObject* v);  // steals v; only for filling a new list
PyObject* at_list_empty_new();
int at_list_append(PyObject* l, PyObject* v);  // does not steal
int64_t at_list_size(PyObject* l);
PyObject* at_list_get(PyObject* l, int64_t i);  // borrowed, unchecked
PyObject* at_as_list(PyObject* iterable);
int at_is_list(PyObject* o);

// ---- dictionaries
PyObject* at_dict_new();
// An empty dict with room for n keys; at_dict_copy of it keeps that room as
// long as nothing was deleted from it.
PyObject* at_dict_new_presized(int64_t n);
PyObject* at_dict_copy(PyObject* d);
PyObject* at_mapping_proxy(PyObject* d);
int at_dict_contains(PyObject* d, PyObject* k);  // 1, 0, or -1
int at_dict_set(PyObject* d, PyObject* k, PyObject* v);  // does not steal
// Borrowed; null for a missing key and for an error (the error is cleared).
PyObject* at_dict_get(PyObject* d, PyObject* k);
int at_is_dict(PyObject* o);

// ---- bytes access
const uint8_t* at_bytes_data(PyObject* b);  // exact bytes or subclass, unchecked
int64_t at_bytes_len(PyObject* b);
// The bytes of a bytes-like object. For exact bytes and bytearrays, their own
// buffer (*owner null); for other buffer objects, a new bytes copy kept alive
// by *owner. Anything else: TypeError "expected a bytes-like object", -1.
int at_as_bytes(PyObject* o, const uint8_t** data, int64_t* len, PyObject** owner);
void at_release_bytes(PyObject* owner);  // accepts null
int at_is_bytes(PyObject* o);
// Whether at_as_bytes takes o: bytes, bytearray or another buffer object.
int at_is_bytes_like(PyObject* o);

// ---- text access
// UTF-8 of a string, cached inside it; null with an exception for a lone surrogate.
const char* at_str_utf8_data(PyObject* s, int64_t* len);
// The string's own one-byte-per-character storage, or null (no exception)
// when some character is above U+00FF.
const uint8_t* at_str_latin1_data(PyObject* s, int64_t* len);
int at_is_str(PyObject* o);

// ---- tests
int at_is_true(PyObject* o);  // 1, 0, or -1 on error
int at_is(PyObject* a, PyObject* b);
int at_is_callable(PyObject* o);
// The name of o's type, as its type object holds it (borrowed).
const char* at_type_name(PyObject* o);

// ---- attributes
PyObject* at_getattr(PyObject* o, const char* name);
PyObject* at_getattr_obj(PyObject* o, PyObject* name);
int at_hasattr(PyObject* o, const char* name);  // never leaves an exception
// The attribute named by the str `name` as a new reference; null with no
// exception when it is missing, null with an exception on other failures.
PyObject* at_lookup_attr(PyObject* o, PyObject* name);

// ---- calls (vector calls; method names are interned strings)
PyObject* at_call0(PyObject* f);
PyObject* at_call1(PyObject* f, PyObject* a);
PyObject* at_call2(PyObject* f, PyObject* a, PyObject* b);
PyObject* at_call3(PyObject* f, PyObject* a, PyObject* b, PyObject* c);
// f(*args) with n positional arguments (borrowed).
PyObject* at_call_n(PyObject* f, PyObject* const* args, int64_t n);
PyObject* at_call_method0(PyObject* self, PyObject* name);
PyObject* at_call_method1(PyObject* self, PyObject* name, PyObject* a);
PyObject* at_call_method2(PyObject* self, PyObject* name, PyObject* a, PyObject* b);

// ---- iteration
PyObject* at_iter(PyObject* o);
// Null at the end with no exception pending, or null with an exception.
PyObject* at_iter_next(PyObject* it);

// ---- context variables
// A new context holding the calling thread's current variables; what is set
// while it is entered stays in it.
PyObject* at_context_copy_current();
int at_context_enter(PyObject* context);  // makes it the thread's current context
int at_context_exit(PyObject* context);   // restores the one that was current before

// ---- errors
int at_err_check();  // 1 when an exception is pending
void at_err_clear();
void at_err_print();
void at_err_set_stop_iteration(PyObject* value);  // StopIteration(value); None for null
void at_err_set_str(PyObject* exc, const char* text);
// Re-raises a (type, value, traceback) tuple; otherwise TypeError
// "exc_info must be a 3-tuple". Returns -1 in both cases (an exception is pending).
int at_err_restore_from_exc_info(PyObject* triple);
int at_err_matches(PyObject* exc);  // pending and matching
// Formats and consumes the pending exception: its traceback, or str(value)
// as a fallback, as UTF-8 bytes (lone surrogates escaped). Null, with nothing
// pending, when no exception was pending or neither text could be made.
PyObject* at_err_take_text();
// at_err_take_text copied into buf; returns the bytes written, at most cap
// (the start of the text). With cap < 1 the exception is left pending.
int64_t at_err_format(char* buf, int64_t cap);

// ---- thread attachment
void* at_gil_save();  // detaches; returns the thread state for at_gil_restore
void at_gil_restore(void* state);
int at_gil_ensure();  // attaches a foreign thread; returns the token for at_gil_release
void at_gil_release(int state);

// ---- interpreter
// Starts the interpreter from the standard configuration with no signal
// handlers and no argv parsing; program and home may be null or empty.
int at_py_init(const char* program, const char* home, int isolated);
int at_py_finalize();
int at_py_is_initialized();
int at_py_add_syspath(const char* dir);  // inserts at index 0 of sys.path
PyObject* at_py_import(const char* name);
// Runs source in the dictionary of module `name` (created or found) and
// returns the module.
PyObject* at_py_exec_module(const char* name, const char* source);
uint32_t at_py_version_hex();
const char* at_py_runtime_version();
int at_py_free_threaded();
int at_py_gil_active();

// ---- native types: one object layout shared by every server type
struct at_type_slot {
  int32_t slot;  // the interpreter's slot id, 0 ends the list
  void* fn;      // the slot's function or table
};
struct at_method_def {
  const char* name;  // method name, null ends the list
  void* fn;          // the C function
  int32_t flags;     // calling convention
  const char* doc;   // always null
};

void at_slot_set(at_type_slot* slots, int index, uint32_t kind, void* fn);
void at_slot_end(at_type_slot* slots, int index);
void at_method_set(at_method_def* methods, int index, const char* name, void* fn, uint32_t kind);
void at_method_end(at_method_def* methods, int index);
// Heap type that Python code can neither instantiate nor modify; not
// garbage-collected. `name` must outlive the type.
PyObject* at_type_new(const char* name, at_type_slot* slots, int basicsize);
int at_obj_basicsize();
PyObject* at_obj_alloc(PyObject* type);  // all fields zero
void at_obj_free(PyObject* self);        // the common deallocator

void* at_obj_ctx(PyObject* o);
void at_obj_set_ctx(PyObject* o, void* v);
void* at_obj_ctx2(PyObject* o);
void at_obj_set_ctx2(PyObject* o, void* v);
int64_t at_obj_i0(PyObject* o);
void at_obj_set_i0(PyObject* o, int64_t v);
int64_t at_obj_i1(PyObject* o);
void at_obj_set_i1(PyObject* o, int64_t v);
PyObject* at_obj_ref(PyObject* o);  // borrowed
PyObject* at_obj_ref2(PyObject* o);
PyObject* at_obj_ref3(PyObject* o);
// Store (stealing v, which may be null), then release the previous value.
void at_obj_set_ref(PyObject* o, PyObject* v);
void at_obj_set_ref2(PyObject* o, PyObject* v);
void at_obj_set_ref3(PyObject* o, PyObject* v);
