// The interned vocabulary and the method-name mapping.
#include "python_test_support.h"

#include <gtest/gtest.h>

#include "python/interned.h"

namespace at {
namespace {

// Each key in the range is checked three ways. Its object's UTF-8 text must equal the text table
// entry. Interning that text again must return the identical pointer, so the stored object is the
// interpreter's interned copy and not merely an equal string. The getter and the storage array
// must agree. The four spot checks then tie specific enumerators to literal texts, which catches
// an enum and text table that shift together.
TEST(Interned, EveryKeyIsItsTextInterned) {
  for (int i = 0; i < pyKeyCount; i++) {
    PyObject* s = Interned::get(PyKey(i));
    ASSERT_NE(s, nullptr) << i;
    EXPECT_STREQ(PyUnicode_AsUTF8(s), pyKeyTexts[i]) << i;
    // PyUnicode_InternFromString hands back a new reference, which the DECREF below balances after
    // the identity check.
    PyObject* again = PyUnicode_InternFromString(pyKeyTexts[i]);
    EXPECT_EQ(again, s) << pyKeyTexts[i];
    Py_DECREF(again);
    EXPECT_EQ(Interned::storage[i], s);
  }
  EXPECT_STREQ(PyUnicode_AsUTF8(Interned::get(PyKey::requestMethod)), "REQUEST_METHOD");
  EXPECT_STREQ(PyUnicode_AsUTF8(Interned::get(PyKey::bidirectional)), "bidirectional");
  EXPECT_STREQ(PyUnicode_AsUTF8(Interned::get(PyKey::vWTDatagramSend)), "webtransport.datagram.send");
  EXPECT_STREQ(PyUnicode_AsUTF8(Interned::get(PyKey::nShutdown)), "shutdown");
}

TEST(Interned, Constants) {
  EXPECT_EQ(Interned::none, Py_None);
  EXPECT_EQ(Interned::pyTrue, Py_True);
  EXPECT_EQ(Interned::pyFalse, Py_False);
  EXPECT_EQ(Interned::emptyBytes, at_bytes_empty());
  EXPECT_EQ(PyBytes_GET_SIZE(Interned::emptyBytes), 0);
  EXPECT_EQ(PyUnicode_GET_LENGTH(Interned::emptyString), 0);
  PyRef expected = PyRef::stealing(Py_BuildValue("(ii)", 1, 0));
  // A freshly built (1, 0) tuple need not be the same object, so the version tuple is compared by
  // value rather than by pointer.
  EXPECT_EQ(PyObject_RichCompareBool(Interned::wsgiVersionTuple, expected.borrowed(), Py_EQ), 1);
}

TEST(Interned, MethodNames) {
  const char* const names[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "CONNECT", "TRACE"};
  // Codes 0 through 8 are the nine named methods, in the order of the names array.
  for (int i = 0; i < 9; i++) {
    PyObject* name = Interned::methodName(HTTPMethodCode(i));
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(PyUnicode_AsUTF8(name), names[i]);
    EXPECT_EQ(Interned::methodName(HTTPMethodCode(i)), name);  // the same object every time
  }
  // The catch-all code has no fixed name, so the lookup yields null instead of a string.
  EXPECT_EQ(Interned::methodName(HTTPMethodCode::other), nullptr);
}

TEST(HTTPMethodCode, FromParserIndexAndRaw) {
  // A parser index past 8, whether 9 or 200, collapses to other rather than failing. Raw values
  // differ: 9 is accepted as other, while 10 yields an empty optional, so an out-of-range raw code
  // can be detected.
  EXPECT_EQ(methodCodeFromParserIndex(0), HTTPMethodCode::get);
  EXPECT_EQ(methodCodeFromParserIndex(4), HTTPMethodCode::delete_);
  EXPECT_EQ(methodCodeFromParserIndex(8), HTTPMethodCode::trace);
  EXPECT_EQ(methodCodeFromParserIndex(9), HTTPMethodCode::other);
  EXPECT_EQ(methodCodeFromParserIndex(200), HTTPMethodCode::other);
  EXPECT_EQ(methodCodeFromRaw(9), HTTPMethodCode::other);
  EXPECT_FALSE(methodCodeFromRaw(10).has_value());
}

}  // namespace
}  // namespace at
