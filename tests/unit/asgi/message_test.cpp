/*
 * Checks the http.request and http.disconnect message dicts the ASGI layer builds: their contents,
 * which objects are shared by identity, and that building and releasing them leaves the body's
 * reference count unchanged.
 */
#include <gtest/gtest.h>

#include "asgi/asgi_message.h"
#include "python/interned.h"
#include "python_env.h"

namespace at {
namespace {

using test::show;

TEST(ASGIMessage, HTTPRequestAndDisconnect) {
  PyRef body = test::value("b'chunk'");
  const int64_t bodyRefs = at_refcnt(body.borrowed());
  for (bool more : {true, false}) {
    PyRef m = PyRef::stealing(ASGIMessage::httpRequest(body.borrowed(), more));
    ASSERT_TRUE(m) << test::takeError();
    EXPECT_EQ(show("m", {{"m", m.borrowed()}}), more ? "{'type': 'http.request', 'body': b'chunk', 'more_body': True}"
                                                     : "{'type': 'http.request', 'body': b'chunk', 'more_body': False}");
    // The body is placed as given, not copied, and the type value is the interned string object.
    EXPECT_EQ(show("m['body'] is b and m['type'] is t",
                   {{"m", m.borrowed()}, {"b", body.borrowed()}, {"t", Interned::get(PyKey::vHTTPRequest)}}),
              "True");
  }
  // Each message is released at the end of its loop iteration, so a matching count shows each one
  // gave back its reference to the body.
  EXPECT_EQ(at_refcnt(body.borrowed()), bodyRefs);

  PyRef a = PyRef::stealing(ASGIMessage::httpDisconnect());
  PyRef b = PyRef::stealing(ASGIMessage::httpDisconnect());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(show("a", {{"a", a.borrowed()}}), "{'type': 'http.disconnect'}");
  // Each receive() gets a dict of its own.
  EXPECT_EQ(show("a is not b", {{"a", a.borrowed()}, {"b", b.borrowed()}}), "True");
}

}  // namespace
}  // namespace at
