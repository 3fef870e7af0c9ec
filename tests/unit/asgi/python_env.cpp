#include "python_env.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "python/interpreter.h"

// The interpreter keeps its own memory until the process ends (the tests do
// not finalize it), so leak checking ignores allocations made inside
// libpython; reference leaks of the ASGI objects are tested by counts.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpython3\n"; }

namespace at::test {
namespace {

const char* helperSource = R"(
def show(expression, names):
    try:
        return repr(eval(expression, dict(names)))
    except BaseException as e:
        return f"{type(e).__name__}: {e}"

def value(expression):
    return eval(expression, {})

# A formatted exception ends with "Type: message" on its last line.
def last_line(text):
    return text.decode(errors="replace").rstrip("\n").rsplit("\n", 1)[-1]
)";

PyObject* helpers = nullptr;

class PythonEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!Interpreter::initialize(AT_PYTHON_EXECUTABLE, nullptr, false)) std::abort();
    helpers = at_py_exec_module("asgi_test_helpers", helperSource);
    if (!helpers) std::abort();
  }
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new PythonEnvironment);

PyRef text(const char* s) { return PyRef::stealing(at_str_utf8(s, int64_t(std::char_traits<char>::length(s)))); }

// Every caller passes well-formed input, so a failure here is a broken test.
PyRef orAbort(PyObject* o) {
  if (!o) {
    at_err_print();
    std::abort();
  }
  return PyRef::stealing(o);
}

std::string utf8(PyObject* s) {
  int64_t n = 0;
  const char* p = at_str_utf8_data(s, &n);
  return p ? std::string(p, size_t(n)) : std::string("<not text>");
}

}  // namespace

std::string show(const char* expression, std::initializer_list<std::pair<const char*, PyObject*>> objects) {
  PyRef names = orAbort(at_dict_new());
  for (auto& [name, object] : objects) at_dict_set(names.borrowed(), text(name).borrowed(), object ? object : at_none());
  PyRef fn = orAbort(at_getattr(helpers, "show"));
  return utf8(orAbort(at_call2(fn.borrowed(), text(expression).borrowed(), names.borrowed())).borrowed());
}

PyRef value(const char* expression) {
  PyRef fn = orAbort(at_getattr(helpers, "value"));
  return orAbort(at_call1(fn.borrowed(), text(expression).borrowed()));
}

std::string takeError() {
  PyObject* text = at_err_take_text();
  if (!text) return "";
  PyRef owned = PyRef::stealing(text);
  PyRef fn = orAbort(at_getattr(helpers, "last_line"));
  return utf8(orAbort(at_call1(fn.borrowed(), text)).borrowed());
}

}  // namespace at::test
