/*
 * Starts one embedded Python interpreter for the whole test binary through a gtest global
 * environment, registers the native types with the WSGI hooks, and loads a small helper module.
 * py, pyValue and pendingError then let C++ tests run Python and compare plain strings: py seeds a
 * globals dict with named objects and returns the repr of result, or "Type: message" for an
 * exception. helpers stays null until SetUp has run, which gtest does before any test.
 */
#include "python_env.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "python/interpreter.h"
#include "python/types/native_types.h"
#include "wsgi/wsgi_type_hooks.h"

// The interpreter keeps its own memory until the process ends (the tests do
// not finalize it), so leak checking ignores allocations made inside
// libpython; reference leaks of the WSGI objects are tested by counts.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpython3\n"; }

namespace at::test {
namespace {

// dict(env) gives exec its own globals, so the names a case assigns stay out of the caller's dict.
// Every exception, SystemExit included, becomes text, and a case that never sets result yields
// 'None'.
const char* helperSource = R"(
def run(source, env):
    g = dict(env)
    try:
        exec(source, g)
    except BaseException as e:
        return f"{type(e).__name__}: {e}"
    return repr(g.get("result"))

def evaluate(expression):
    return eval(expression)

def describe(e):
    return f"{type(e).__name__}: {e}"
)";

PyObject* helpers = nullptr;

class PythonEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Aborts, because no test can run without the interpreter.
    if (!Interpreter::initialize(AT_PYTHON_EXECUTABLE, nullptr, false)) std::abort();
    if (!registerNativeTypes(wsgiNativeTypeHooks())) std::abort();
    helpers = at_py_exec_module("wsgi_test_helpers", helperSource);
    if (!helpers) std::abort();
  }
};

// Registered during static initialization, so the environment is in place before gtest starts
// running tests.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new PythonEnvironment);

// A null object, or one that has no UTF-8 text, gives "<not text>".
std::string textOf(PyObject* s) {
  int64_t n = 0;
  const char* p = s ? at_str_utf8_data(s, &n) : nullptr;
  return p ? std::string(p, size_t(n)) : std::string("<not text>");
}

}  // namespace

std::string py(const char* source, std::initializer_list<std::pair<const char*, PyObject*>> objects) {
  PyRef env = PyRef::stealing(at_dict_new());
  for (auto& [name, object] : objects) {
    PyRef key = PyRef::stealing(at_str_utf8(name, int64_t(std::char_traits<char>::length(name))));
    // A null object is passed as None.
    at_dict_set(env.borrowed(), key.borrowed(), object ? object : at_none());
  }
  PyRef run = PyRef::stealing(at_getattr(helpers, "run"));
  PyRef src = PyRef::stealing(at_str_utf8(source, int64_t(std::char_traits<char>::length(source))));
  PyRef out = PyRef::stealing(at_call2(run.borrowed(), src.borrowed(), env.borrowed()));
  // run already catches Python exceptions, so a null result means the call itself failed.
  if (!out) {
    at_err_print();
    std::abort();
  }
  return textOf(out.borrowed());
}

PyRef pyValue(const char* expression) {
  PyRef evaluate = PyRef::stealing(at_getattr(helpers, "evaluate"));
  PyRef src = PyRef::stealing(at_str_utf8(expression, int64_t(std::char_traits<char>::length(expression))));
  PyRef out = PyRef::stealing(at_call1(evaluate.borrowed(), src.borrowed()));
  if (!out) {
    at_err_print();
    std::abort();
  }
  return out;
}

// Returns an empty string when no error is pending, and the 4096-byte buffer bounds the formatted
// text. For example, "...\nTypeError: x\n" yields "TypeError: x".
std::string pendingError() {
  if (!at_err_check()) return "";
  char text[4096];
  int64_t n = at_err_format(text, sizeof text);
  std::string s(text, size_t(n));
  // The formatted text ends with "Type: message" on its last line.
  while (!s.empty() && s.back() == '\n') s.pop_back();
  size_t lastLine = s.rfind('\n');
  return lastLine == std::string::npos ? s : s.substr(lastLine + 1);
}

}  // namespace at::test
