// The global test environment: boots the interpreter once per process the
// way a worker does, with the test modules written to a temporary directory.
#include "python_test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "python/types/native_type_hooks.h"

// The interpreter keeps its own memory until the process ends (the tests do
// not finalize it, and CPython does not free everything even then), so leak
// checking ignores allocations made inside libpython.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpython3\n"; }

namespace at::test {

namespace {

// Written once by the environment's SetUp and read afterwards only through the accessors below.
std::string gModuleDir;
std::optional<LoadedApplication> gBoot;
std::string gBootLog;

// Test stand-ins for the WSGI layer's hooks: they show which hook ran.
// readline, readlines and writable stay unset to exercise the fallbacks.
PyObject* fakeRead(PyObject*, PyObject* const*, Py_ssize_t nargs) {
  // The ("read", nargs) tuple lets a test see both that this hook ran and how many arguments it
  // received.
  return Py_BuildValue("(sn)", "read", nargs);
}
PyObject* fakeClose(PyObject* self, PyObject*) {
  at_obj_set_i1(self, 0);
  Py_RETURN_NONE;
}
PyObject* fakeSeekable(PyObject*, PyObject*) { Py_RETURN_FALSE; }
PyObject* fakeReadable(PyObject*, PyObject*) { Py_RETURN_TRUE; }
// Returning null with no exception set signals the end of iteration in CPython's iterator
// protocol, so the stream reads as empty.
PyObject* fakeNext(PyObject*) { return nullptr; }  // an empty stream
PyObject* fakeStartResponse(PyObject*, PyObject* args, PyObject*) {
  // The argument count reported back lets a test check how start_response was called.
  return Py_BuildValue("(sn)", "start_response", PyTuple_GET_SIZE(args));
}

// The paths are relative to the temporary module directory. Entries under a subdirectory get that
// directory from writeFile. at_boot_app is the application loaded at boot, and second/ is the
// second path entry.
const char* const kModules[][2] = {
    {"at_boot_app.py", "def application(environ, start_response):\n    return []\n"},
    {"at_wsgi_fn.py", "def app(environ, start_response):\n    return []\n"},
    {"at_wsgi_default.py", "def app(environ, start_response, extra=None):\n    return []\n"},
    {"at_wsgi_instance.py",
     "class App:\n    def __call__(self, environ, start_response):\n        return []\napp = App()\n"},
    {"at_wsgi_class.py",
     "class app:\n"
     "    def __init__(self, environ, start_response):\n"
     "        self.start = start_response\n"
     "    def __iter__(self):\n"
     "        yield b'hello'\n"},
    {"at_asgi_fn.py", "async def app(scope, receive, send):\n    pass\n"},
    {"at_asgi_instance.py",
     "class App:\n    async def __call__(self, scope, receive, send):\n        pass\napp = App()\n"},
    {"at_varargs.py", "def app(*args):\n    return []\n"},
    {"at_uninspectable.py",
     "def app(environ, start_response):\n    return []\napp.__signature__ = 'not a signature'\n"},
    {"at_factory.py",
     "def wsgi_app(environ, start_response):\n    return []\n"
     "def make():\n    return wsgi_app\n"
     "def bad():\n    return 42\n"
     "def broken():\n    raise RuntimeError('factory broke')\n"},
    {"at_not_callable.py", "app = 42\n"},
    {"at_bare_all.py",
     "def application(e, s): return 'application'\ndef app(e, s): return 'app'\n"
     "async def asgi(a, b, c): pass\ndef wsgi(e, s): return 'wsgi'\n"},
    {"at_bare_app.py", "def app(e, s): return 'app'\nasync def asgi(a, b, c): pass\ndef wsgi(e, s): return 'wsgi'\n"},
    {"at_bare_asgi.py", "async def asgi(a, b, c): pass\ndef wsgi(e, s): return 'wsgi'\n"},
    {"at_bare_wsgi.py", "def wsgi(e, s): return 'wsgi'\n"},
    {"at_bare_none.py", "handler = None\n"},
    {"at_nested.py",
     "class ns:\n    class inner:\n        @staticmethod\n        def handler(environ, start_response):\n"
     "            return []\n"},
    {"at_pkg/__init__.py", ""},
    {"at_pkg/mod.py", "async def app(scope, receive, send):\n    pass\n"},
    {"at_raises_on_import.py", "raise ImportError('broken on purpose')\n"},
    {"second/at_second_dir.py", "marker = 'second'\n"},
};

// Registered as a global environment, so gtest runs SetUp once before the first test and TearDown
// after the last.
class PythonEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, which is why the pattern is a writable array and
    // not a string literal.
    char pattern[] = "/tmp/at_python_test_XXXXXX";
    const char* dir = mkdtemp(pattern);
    ASSERT_NE(dir, nullptr);
    gModuleDir = dir;
    for (const auto& m : kModules) writeFile(gModuleDir + "/" + m[0], m[1]);

    // The tests decide about virtual environments themselves.
    unsetenv("VIRTUAL_ENV");
    // The boot mirrors a worker's: two path entries in order and the input and start_response
    // hooks swapped for the fakes above. stderr is captured so the Boot tests can check that
    // startup printed nothing.
    InterpreterOptions options;
    options.appSpec = "at_boot_app:application";
    options.pythonPaths = {gModuleDir, gModuleDir + "/second"};
    options.typeHooks.input.read = &fakeRead;
    options.typeHooks.input.close = &fakeClose;
    options.typeHooks.input.seekable = &fakeSeekable;
    options.typeHooks.input.readable = &fakeReadable;
    options.typeHooks.input.next = &fakeNext;
    options.typeHooks.startResponse.call = &fakeStartResponse;
    StderrCapture capture;
    gBoot = bootInterpreter(options);
    gBootLog = capture.text();
  }

  void TearDown() override {
    // An empty directory name means SetUp never created the directory, so there is nothing to
    // remove.
    if (!gModuleDir.empty()) {
      std::string command = "rm -rf '" + gModuleDir + "'";
      (void)std::system(command.c_str());
    }
  }
};

::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PythonEnvironment);

}  // namespace

const std::string& moduleDir() { return gModuleDir; }
const std::optional<LoadedApplication>& bootResult() { return gBoot; }
const std::string& bootLog() { return gBootLog; }

void writeFile(const std::string& path, const std::string& text) {
  // Every path passed in here contains a slash, so the text before the last one is the directory
  // to create.
  std::string parent = path.substr(0, path.rfind('/'));
  std::string command = "mkdir -p '" + parent + "'";
  if (std::system(command.c_str()) != 0) ADD_FAILURE() << "cannot create " << parent;
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::string runPython(const std::string& code) {
  // A fresh dict per call keeps scripts from seeing each other's names. __builtins__ is supplied
  // so imports and builtins resolve.
  PyObject* globals = PyDict_New();
  PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
  PyObject* result = PyRun_String(code.c_str(), Py_file_input, globals, globals);
  Py_DECREF(globals);
  if (result) {
    Py_DECREF(result);
    return "";
  }
  char text[8192];
  int64_t n = at_err_format(text, sizeof text);
  // An empty return means success, which is why the tests compare with "". A failure gives the
  // formatted exception, cut to the 8 KB buffer, or "unknown error" when nothing could be
  // formatted.
  return n > 0 ? std::string(text, size_t(n)) : std::string("unknown error");
}

PyObject* evalPython(const std::string& expr) {
  // The __main__ dict is shared between calls, so names persist there. The result is a new
  // reference, or null with the exception still pending for the caller.
  PyObject* main = PyImport_AddModule("__main__");
  PyObject* globals = PyModule_GetDict(main);
  return PyRun_String(expr.c_str(), Py_eval_input, globals, globals);
}

StderrCapture::StderrCapture() {
  char pattern[] = "/tmp/at_stderr_XXXXXX";
  // The file is unlinked at once, so it vanishes from the file system while the open descriptor
  // keeps it readable. fd 2 is duplicated before being redirected so it can be put back later.
  file = mkstemp(pattern);
  unlink(pattern);
  saved = dup(2);
  dup2(file, 2);
}

StderrCapture::~StderrCapture() {
  restore();
  if (file >= 0) close(file);
}

void StderrCapture::restore() {
  // A negative saved descriptor marks the capture as already restored, so text() followed by the
  // destructor restores only once.
  if (saved < 0) return;
  if (Py_IsInitialized()) {
    PyObject* err = PySys_GetObject("stderr");
    if (err) {
      // Python's own stderr is flushed before fd 2 is switched back, so buffered Python output
      // lands in the capture file. Any error from the flush is cleared.
      PyObject* r = PyObject_CallMethod(err, "flush", nullptr);
      Py_XDECREF(r);
    }
    PyErr_Clear();
  }
  dup2(saved, 2);
  close(saved);
  saved = -1;
}

std::string StderrCapture::text() {
  restore();
  std::string out;
  if (file < 0) return out;
  // Writes left the offset at the end, so the file is rewound before reading it back in full.
  lseek(file, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(file, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  close(file);
  // The descriptor is closed and marked -1, so a second call returns an empty string and the
  // destructor skips the close.
  file = -1;
  return out;
}

}  // namespace at::test
