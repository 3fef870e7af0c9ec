// The native call layer: ownership, error signalling and the byte views.
#include "python_test_support.h"

#include <thread>

#include <gtest/gtest.h>

#include "python/interned.h"
#include "python/py_bytes_view.h"
#include "python/py_ref.h"
#include "python/py_seq.h"

namespace at {
namespace {

// Formats the pending Python exception into a string; n is the number of bytes written.
std::string exceptionText() {
  char buf[1024];
  int64_t n = at_err_format(buf, sizeof buf);
  return std::string(buf, size_t(n));
}

TEST(CallLayer, DictGetMissingKeyLeavesNothingPending) {
  PyRef d = PyRef::stealing(at_dict_new());
  PyRef k = PyRef::stealing(PyUnicode_FromString("k"));
  // A missing key gives null without leaving an exception set.
  EXPECT_EQ(at_dict_get(d.borrowed(), k.borrowed()), nullptr);
  EXPECT_FALSE(at_err_check());
  // An unhashable key is an error, which is cleared too.
  PyRef unhashable = PyRef::stealing(PyList_New(0));
  EXPECT_EQ(at_dict_get(d.borrowed(), unhashable.borrowed()), nullptr);
  EXPECT_FALSE(at_err_check());
  ASSERT_EQ(at_dict_set(d.borrowed(), k.borrowed(), Py_True), 0);
  EXPECT_EQ(at_dict_get(d.borrowed(), k.borrowed()), Py_True);
  EXPECT_EQ(at_dict_contains(d.borrowed(), k.borrowed()), 1);
  // The read-only mapping proxy refuses item assignment with -1 and an exception of at_exc_type.
  PyRef proxy = PyRef::stealing(at_mapping_proxy(d.borrowed()));
  EXPECT_EQ(PyObject_SetItem(proxy.borrowed(), k.borrowed(), Py_False), -1);
  EXPECT_TRUE(at_err_matches(at_exc_type()));
  // Cleared so no exception is left pending for later tests.
  at_err_clear();
}

TEST(CallLayer, ErrFormatTruncatesToCapacityAndConsumes) {
  PyErr_SetString(PyExc_ValueError, "a rather long message for a tiny buffer");
  char buf[16];
  // Capacity 10 within a 16-byte buffer: exactly 10 bytes are written and the exception is
  // consumed even though the text did not fit.
  EXPECT_EQ(at_err_format(buf, 10), 10);
  EXPECT_FALSE(at_err_check());
  EXPECT_EQ(at_err_format(buf, 10), 0);  // nothing pending
  PyErr_SetString(PyExc_ValueError, "x");
  EXPECT_EQ(at_err_format(buf, 0), 0);
  EXPECT_TRUE(at_err_check());  // capacity 0 touches nothing
  at_err_clear();
}

TEST(CallLayer, ErrFormatFallsBackToStrWhenTracebackFails) {
  // A broken traceback module makes formatting fail: str(value) is used.
  ASSERT_EQ(test::runPython("import sys, builtins, traceback\n"
                            "builtins._at_tb = traceback\n"
                            "class Broken:\n"
                            "    def format_exception(self, *a):\n        raise RuntimeError('no')\n"
                            "sys.modules['traceback'] = Broken()\n"),
            "");
  // str() of a KeyError quotes its argument, so the fallback text is 'plain' with the quotes.
  PyErr_SetString(PyExc_KeyError, "plain");
  char buf[256];
  int64_t n = at_err_format(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, size_t(n)), "'plain'");
  EXPECT_FALSE(at_err_check());
  // Puts the real traceback module back from the builtins alias so later tests format normally.
  ASSERT_EQ(test::runPython("import sys\nsys.modules['traceback'] = _at_tb\n"), "");
}

TEST(CallLayer, StopIterationCarriesTuplesAndExceptionsAsValues) {
  const char* const values[] = {"(1, 2)", "ValueError('inner')", "None"};
  for (const char* expr : values) {
    PyRef v = PyRef::stealing(test::evalPython(expr));
    at_err_set_stop_iteration(v.borrowed());
    ASSERT_TRUE(at_err_matches(at_exc_stopiteration())) << expr;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // Normalizing turns the raw value into a StopIteration instance so its value attribute can be
    // read.
    PyErr_NormalizeException(&type, &value, &tb);
    PyRef got = PyRef::stealing(PyObject_GetAttrString(value, "value"));
    // Identity, not equality: a tuple or exception given as the value must come back as that
    // object, not be unpacked into arguments or wrapped.
    EXPECT_EQ(got.borrowed(), v.borrowed()) << expr;
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
  }
  // A null value still raises StopIteration.
  at_err_set_stop_iteration(nullptr);
  EXPECT_TRUE(at_err_matches(at_exc_stopiteration()));
  at_err_clear();
}

TEST(CallLayer, RestoreFromExcInfo) {
  ASSERT_EQ(test::runPython("import sys, builtins\n"
                            "try:\n    raise KeyError('original')\n"
                            "except KeyError:\n    builtins._at_info = sys.exc_info()\n"),
            "");
  PyRef info = PyRef::stealing(test::evalPython("_at_info"));
  // The call returns -1 after making the exception from the tuple pending, so a caller can
  // propagate it.
  EXPECT_EQ(at_err_restore_from_exc_info(info.borrowed()), -1);
  ASSERT_TRUE(at_err_matches(PyExc_KeyError));
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  // The exception object from the tuple itself is restored.
  EXPECT_EQ(value, PyTuple_GET_ITEM(info.borrowed(), 1));
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);

  // Wrong length, a list, a None type, a third item that is not a traceback, and a non-tuple are
  // each rejected with the same TypeError text.
  const char* const malformed[] = {"(1, 2)", "[KeyError, KeyError(), None]", "(None, None, None)",
                                   "(KeyError, KeyError(), 'not a traceback')", "5"};
  for (const char* expr : malformed) {
    PyRef bad = PyRef::stealing(test::evalPython(expr));
    EXPECT_EQ(at_err_restore_from_exc_info(bad.borrowed()), -1);
    ASSERT_TRUE(at_err_matches(at_exc_type())) << expr;
    EXPECT_NE(exceptionText().find("TypeError: exc_info must be a 3-tuple"), std::string::npos) << expr;
  }
}

TEST(CallLayer, AsBytes) {
  const uint8_t* data;
  int64_t len;
  PyObject* owner;
  PyRef exact = PyRef::stealing(at_bytes("abc", 3));
  ASSERT_EQ(at_as_bytes(exact.borrowed(), &data, &len, &owner), 0);
  // An exact bytes object needs no owner: data points straight into its storage.
  EXPECT_EQ(owner, nullptr);
  EXPECT_EQ(data, at_bytes_data(exact.borrowed()));

  PyRef emptyArray = PyRef::stealing(test::evalPython("bytearray()"));
  ASSERT_EQ(at_as_bytes(emptyArray.borrowed(), &data, &len, &owner), 0);
  // Even an empty bytearray yields a non-null pointer with length 0.
  EXPECT_NE(data, nullptr);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(owner, nullptr);

  PyRef view = PyRef::stealing(test::evalPython("memoryview(b'xyz')[1:]"));
  ASSERT_EQ(at_as_bytes(view.borrowed(), &data, &len, &owner), 0);
  // A memoryview slice returns an owner that keeps the buffer alive until at_release_bytes is
  // called.
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), size_t(len)), "yz");
  at_release_bytes(owner);

  PyRef number = PyRef::stealing(at_int(7));
  // An int is not bytes-like: -1 with a TypeError pending, which exceptionText formats and
  // consumes.
  EXPECT_EQ(at_as_bytes(number.borrowed(), &data, &len, &owner), -1);
  EXPECT_NE(exceptionText().find("TypeError: expected a bytes-like object"), std::string::npos);
}

TEST(CallLayer, BytesViewOfText) {
  const struct {
    const char* expr;
    std::string bytes;
  } cases[] = {
      {"'caf\\xe9'", std::string("caf\xe9")},                  // Latin-1: one byte per character
      {"'\\u20ac1'", std::string("\xe2\x82\xac" "1")},         // above U+00FF: UTF-8
      {"b'raw'", std::string("raw")},
      {"bytearray(b'ba')", std::string("ba")},
  };
  for (const auto& c : cases) {
    PyRef o = PyRef::stealing(test::evalPython(c.expr));
    // The view is released after each case; an unencodable or non-text object yields an empty
    // optional.
    std::optional<PyBytesView> v = PyBytesView::of(o.borrowed());
    ASSERT_TRUE(v) << c.expr;
    EXPECT_EQ(std::string(v->span().view()), c.bytes) << c.expr;
    v->release();
  }
  PyRef surrogate = PyRef::stealing(test::evalPython("'\\udcff'"));
  // A lone surrogate cannot be encoded, so of() returns empty and leaves an exception pending.
  EXPECT_FALSE(PyBytesView::of(surrogate.borrowed()));
  EXPECT_TRUE(at_err_check());
  at_err_clear();
  PyRef number = PyRef::stealing(at_int(1));
  EXPECT_FALSE(PyBytesView::of(number.borrowed()));
  at_err_clear();
}

TEST(CallLayer, TextConstructors) {
  PyRef latin = PyRef::stealing(at_str_latin1("\xff\x00z", 3));
  EXPECT_EQ(PyUnicode_GET_LENGTH(latin.borrowed()), 3);
  // Latin-1 decoding keeps the embedded NUL, giving length 3 with 0xFF as the first character.
  EXPECT_EQ(PyUnicode_READ_CHAR(latin.borrowed(), 0), 0xFFu);
  PyRef escaped = PyRef::stealing(at_str_utf8("a\xff", 2));
  ASSERT_TRUE(escaped);
  // The invalid UTF-8 byte 0xFF becomes the escape surrogate U+DCFF (0xDC00 + 0xFF) instead of
  // failing the decode.
  EXPECT_EQ(PyUnicode_READ_CHAR(escaped.borrowed(), 1), 0xDCFFu);
  PyRef a = PyRef::stealing(PyUnicode_FromString("a"));
  PyRef b = PyRef::stealing(PyUnicode_FromString("b"));
  PyRef joined = PyRef::stealing(at_str_join_comma(a.borrowed(), b.borrowed()));
  EXPECT_STREQ(PyUnicode_AsUTF8(joined.borrowed()), "a, b");
  int64_t n = 0;
  // The escaped string holds a character above U+00FF, so no Latin-1 data is returned, reported by
  // null with no exception.
  EXPECT_EQ(at_str_latin1_data(escaped.borrowed(), &n), nullptr);
  EXPECT_FALSE(at_err_check());
  uint8_t* fill = nullptr;
  // fill receives a pointer to the 2 new bytes, which are written before the object is read.
  PyRef raw = PyRef::stealing(at_bytes_uninit(2, &fill));
  fill[0] = 'o';
  fill[1] = 'k';
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(at_bytes_data(raw.borrowed())), 2), "ok");
  // The empty bytes object is one shared instance.
  EXPECT_EQ(at_bytes_empty(), at_bytes_empty());
  EXPECT_EQ(at_bytes_len(at_bytes_empty()), 0);
}

TEST(CallLayer, CallsAndMethodCalls) {
  PyRef join = PyRef::stealing(test::evalPython("lambda *a: '-'.join(a)"));
  PyRef x = PyRef::stealing(PyUnicode_FromString("x"));
  PyRef y = PyRef::stealing(PyUnicode_FromString("y"));
  PyRef z = PyRef::stealing(PyUnicode_FromString("z"));
  // Called with no arguments, the joining lambda returns the empty string.
  PyRef r0 = PyRef::stealing(at_call0(join.borrowed()));
  PyRef r3 = PyRef::stealing(at_call3(join.borrowed(), x.borrowed(), y.borrowed(), z.borrowed()));
  EXPECT_STREQ(PyUnicode_AsUTF8(r0.borrowed()), "");
  EXPECT_STREQ(PyUnicode_AsUTF8(r3.borrowed()), "x-y-z");

  PyRef list = PyRef::stealing(at_list_empty_new());
  // The reference from at_str_intern is dropped at the end with Py_DECREF(append).
  PyObject* append = at_str_intern("append");
  PyRef none = PyRef::stealing(at_call_method1(list.borrowed(), append, x.borrowed()));
  EXPECT_EQ(none.borrowed(), Py_None);
  PyRef count = PyRef::stealing(at_call_method0(list.borrowed(), Interned::get(PyKey::nClose)));
  // Calling a missing method gives null with AttributeError pending.
  EXPECT_EQ(count.borrowed(), nullptr);  // lists have no close()
  EXPECT_TRUE(at_err_matches(PyExc_AttributeError));
  at_err_clear();
  PyRef insert = PyRef::stealing(PyUnicode_InternFromString("insert"));
  PyRef zero = PyRef::stealing(at_int(0));
  // insert(0, y) places y ahead of x, giving size 2 with y at index 0.
  PyRef r = PyRef::stealing(at_call_method2(list.borrowed(), insert.borrowed(), zero.borrowed(), y.borrowed()));
  EXPECT_EQ(at_list_size(list.borrowed()), 2);
  EXPECT_EQ(at_list_get(list.borrowed(), 0), y.borrowed());
  Py_DECREF(append);

  // Iteration: null at the end with nothing pending.
  PyRef it = PyRef::stealing(at_iter(list.borrowed()));
  int seen = 0;
  // Each item is a new reference dropped inside the loop; the loop ends on null with no exception
  // pending.
  while (PyObject* item = at_iter_next(it.borrowed())) {
    Py_DECREF(item);
    seen++;
  }
  EXPECT_EQ(seen, 2);
  EXPECT_FALSE(at_err_check());
}

TEST(CallLayer, IntegersAndTuples) {
  PyRef big = PyRef::stealing(test::evalPython("2**70"));
  // 2**70 does not fit in 64 bits, so the result is -1 with OverflowError pending.
  EXPECT_EQ(at_int_as_long(big.borrowed()), -1);
  EXPECT_TRUE(at_err_matches(PyExc_OverflowError));
  at_err_clear();
  PyRef v = PyRef::stealing(at_int(INT64_MIN));
  // The most negative 64-bit value survives the round trip exactly.
  EXPECT_EQ(at_int_as_long(v.borrowed()), INT64_MIN);
  Py_ssize_t before = Py_REFCNT(v.borrowed());
  PyRef t = PyRef::stealing(at_tuple2(v.borrowed(), v.borrowed()));
  EXPECT_EQ(Py_REFCNT(v.borrowed()), before + 2);  // does not steal
  EXPECT_EQ(at_tuple_size(t.borrowed()), 2);
  EXPECT_EQ(at_tuple_get(t.borrowed(), 1), v.borrowed());
}

TEST(PySeq, ListsAndTuplesAlike) {
  PyRef tuple = PyRef::stealing(test::evalPython("('a', 'b')"));
  PyRef list = PyRef::stealing(test::evalPython("['a', 'b', 'c']"));
  PyRef gen = PyRef::stealing(test::evalPython("(c for c in 'xy')"));
  EXPECT_TRUE(PySeq::isSequence(tuple.borrowed()));
  EXPECT_TRUE(PySeq::isSequence(list.borrowed()));
  EXPECT_FALSE(PySeq::isSequence(gen.borrowed()));
  EXPECT_TRUE(PySeq::pair(tuple.borrowed()));
  // pair() is true for the 2-element tuple and false for the 3-element list.
  EXPECT_FALSE(PySeq::pair(list.borrowed()));
  EXPECT_EQ(PySeq::count(list.borrowed()), 3);
  PySeq::Iterable same = PySeq::iterable(list.borrowed());
  EXPECT_EQ(same.object, list.borrowed());
  // A list is used as it is, with no new reference taken.
  EXPECT_FALSE(same.owned);
  PySeq::Iterable made = PySeq::iterable(gen.borrowed());
  ASSERT_NE(made.object, nullptr);
  // A generator is turned into a new object the caller owns; it counts 2 items and is released
  // with Py_DECREF.
  EXPECT_TRUE(made.owned);
  EXPECT_EQ(PySeq::count(made.object), 2);
  Py_DECREF(made.object);
  PyRef number = PyRef::stealing(at_int(3));
  // A number cannot be iterated: null object and an exception pending.
  EXPECT_EQ(PySeq::iterable(number.borrowed()).object, nullptr);
  EXPECT_TRUE(at_err_check());
  at_err_clear();
}

TEST(PyRef, OwnershipMoves) {
  PyObject* o = PyList_New(0);
  Py_ssize_t base = Py_REFCNT(o);
  {
    // retaining adds one reference; moves, take and reset then pass it along without changing the
    // count, and c's destructor drops it at the end of the scope.
    PyRef a = PyRef::retaining(o);
    EXPECT_EQ(Py_REFCNT(o), base + 1);
    PyRef b = std::move(a);
    EXPECT_TRUE(a.isNil());
    EXPECT_EQ(Py_REFCNT(o), base + 1);
    PyObject* taken = b.take();
    EXPECT_TRUE(b.isNil());
    b.reset(taken);
    PyRef c;
    c = std::move(b);
    EXPECT_EQ(c.borrowed(), o);
  }
  EXPECT_EQ(Py_REFCNT(o), base);
  // Drops the reference that PyList_New returned.
  Py_DECREF(o);
}

TEST(CallLayer, InterpreterProbes) {
  EXPECT_EQ(at_py_version_hex(), uint32_t(PY_VERSION_HEX));
  // The runtime version string must begin with the compile-time PY_VERSION.
  EXPECT_EQ(std::string(at_py_runtime_version()).rfind(PY_VERSION, 0), 0u);
  EXPECT_TRUE(at_py_is_initialized());
#ifdef Py_GIL_DISABLED
  EXPECT_EQ(at_py_free_threaded(), 1);
#else
  EXPECT_EQ(at_py_free_threaded(), 0);
#if PY_VERSION_HEX >= 0x030D0000
  EXPECT_EQ(at_py_gil_active(), 1);
#else
  EXPECT_EQ(at_py_gil_active(), 0);  // no sys._is_gil_enabled before 3.13
#endif
#endif
  EXPECT_FALSE(at_err_check());
}

TEST(CallLayer, ThreadAttachment) {
  // Detach, let a foreign thread attach and run Python, then re-attach.
  void* state = at_gil_save();
  std::thread worker([] {
    int token = at_gil_ensure();
    PyRef v = PyRef::stealing(at_int(5));
    EXPECT_TRUE(v);
    at_gil_release(token);
  });
  worker.join();
  at_gil_restore(state);
  EXPECT_FALSE(at_err_check());
}

}  // namespace
}  // namespace at
