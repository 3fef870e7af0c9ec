/*
 * Exercises the WSGI input stream over a bytes body through Python code run by py. run builds a
 * fresh stream for each case, so every case starts reading at offset zero. The cases show how
 * read, readline and readlines treat size limits, None and negative sizes, reads past the end,
 * closing, and iteration.
 */
#include <gtest/gtest.h>

#include <string>

#include "python_env.h"
#include "wsgi/wsgi_input_stream.h"

namespace at {
namespace {

using test::py;

// The body length stops at the first NUL, so bodies containing NUL bytes are built directly
// instead.
std::string run(const char* body, const char* source) {
  PyRef b = PyRef::stealing(at_bytes(body, int64_t(std::char_traits<char>::length(body))));
  PyRef input = PyRef::stealing(WSGIInputStream::make(b.borrowed()));
  EXPECT_TRUE(input);
  return py(source, {{"f", input.borrowed()}});
}

TEST(WSGIInputStream, Methods) {
  // The body is 13 bytes. The last line, "four", has no newline.
  const char* body = "one\ntwo\n\nfour";
  struct Case {
    const char* source;
    const char* expected;
  } cases[] = {
      {"result = f.read()", "b'one\\ntwo\\n\\nfour'"},
      {"result = (f.read(), f.read())", "(b'one\\ntwo\\n\\nfour', b'')"},
      {"result = (f.read(0), f.read(2), f.read(None), f.read(5))", "(b'', b'on', b'e\\ntwo\\n\\nfour', b'')"},
      {"result = (f.read(-1), f.read(-7))", "(b'one\\ntwo\\n\\nfour', b'')"},
      {"result = (f.read(100), f.read(1))", "(b'one\\ntwo\\n\\nfour', b'')"},
      {"f.read('3')", "TypeError: 'str' object cannot be interpreted as an integer"},
      {"result = (f.readline(), f.readline(2), f.readline(), f.readline(), f.readline(), f.readline())",
       "(b'one\\n', b'tw', b'o\\n', b'\\n', b'four', b'')"},
      {"result = (f.readline(0), f.readline(None), f.readline(-1))", "(b'', b'one\\n', b'two\\n')"},
      {"result = f.readlines()", "[b'one\\n', b'two\\n', b'\\n', b'four']"},
      {"result = f.readlines(None)", "[b'one\\n', b'two\\n', b'\\n', b'four']"},
      // A hint of 0 or less means no limit, as with Python's own streams.
      {"result = f.readlines(0)", "[b'one\\n', b'two\\n', b'\\n', b'four']"},
      {"result = f.readlines(-3)", "[b'one\\n', b'two\\n', b'\\n', b'four']"},
      // Stops after the line that reaches the hint.
      {"result = (f.readlines(1), f.read())", "([b'one\\n'], b'two\\n\\nfour')"},
      {"result = (f.readlines(4), f.read())", "([b'one\\n'], b'two\\n\\nfour')"},
      {"result = (f.readlines(5), f.read())", "([b'one\\n', b'two\\n'], b'\\nfour')"},
      {"f.read(2)\nresult = f.readlines()", "[b'e\\n', b'two\\n', b'\\n', b'four']"},
      {"result = list(f)", "[b'one\\n', b'two\\n', b'\\n', b'four']"},
      {"f.readline()\nresult = [line for line in f]", "[b'two\\n', b'\\n', b'four']"},
      {"result = iter(f) is f", "True"},
      {"result = (f.close(), f.read(), f.readline(), f.readlines(), list(f))", "(None, b'', b'', [], [])"},
      {"result = (f.seekable(), f.readable(), f.writable())", "(False, True, False)"},
  };
  // For readlines(5): "one\n" brings the total to 4, which is below 5, so "two\n" is read as well.
  // That makes 8 and stops. With a hint of 4 the first line already reaches it.
  for (const Case& c : cases) EXPECT_EQ(run(body, c.source), c.expected) << c.source;
}

TEST(WSGIInputStream, EmptyBody) {
  EXPECT_EQ(run("", "result = (f.read(), f.read(5), f.readline(), f.readlines(), list(f))"),
            "(b'', b'', b'', [], [])");
}

TEST(WSGIInputStream, BinaryBodyWithoutNewlines) {
  // An explicit length of 3 is needed because the data starts with a NUL.
  PyRef b = PyRef::stealing(at_bytes("\0\xff\r", 3));
  PyRef input = PyRef::stealing(WSGIInputStream::make(b.borrowed()));
  // Without a newline, readline returns all three bytes, carriage return included, and the next
  // call finds the end.
  EXPECT_EQ(py("result = (f.readline(), f.readline())", {{"f", input.borrowed()}}), "(b'\\x00\\xff\\r', b'')");
}

TEST(WSGIInputStream, TypeCannotBeInstantiatedFromPython) {
  // rfind with start 0 checks only that the text begins with "TypeError". The helper turns the
  // raised exception into "Type: message".
  EXPECT_EQ(run("", "type(f)()").rfind("TypeError", 0), 0u);
}

}  // namespace
}  // namespace at
