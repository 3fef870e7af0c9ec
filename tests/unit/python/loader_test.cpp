// Loading MODULE:ATTRIBUTE, factories, and WSGI/ASGI detection.
#include "python_test_support.h"

#include <gtest/gtest.h>

#include "python/application_loader.h"
#include "python/boot.h"
#include "python/interpreter.h"

namespace at {
namespace {

// When tail is null, the log must equal log exactly. When tail is set, the traceback's middle
// varies, so only the head prefix and the tail suffix are compared. detail, when given, must
// appear somewhere as a whole line.
struct LoadCase {
  const char* target;                   // the MODULE:ATTRIBUTE text
  bool factory;                         // --factory
  std::optional<AppProtocol> expected;  // the protocol, or none for a failure
  const char* log;                      // the whole log; with an exception, its first line
  const char* tail;                     // with an exception: the end of the log, else null
  const char* detail;                   // with an exception: the formatted exception's last line
};

// Short aliases keep the case table readable.
const AppProtocol W = AppProtocol::wsgi;
const AppProtocol A = AppProtocol::asgi;
// Import and attribute failures end with this extra line, while factory and callability failures
// stop after their single message.
const char* const kCouldNotLoad = "[error] could not load the application\n";

// Cases written with five initializers leave detail null. ":at_wsgi_fn" shows that a leading colon
// does not split the target: the whole text, colon included, is imported as a module name.
// "at_wsgi_fn.app" has no colon and splits at its last dot.
const LoadCase kCases[] = {
    {"at_wsgi_fn:app", false, W, "", nullptr},
    {"at_wsgi_default:app", false, W, "", nullptr},  // a parameter with a default does not count
    {"at_wsgi_instance:app", false, W, "", nullptr},
    {"at_wsgi_class:app", false, W, "", nullptr},  // the class example of PEP 3333
    {"at_asgi_fn:app", false, A, "", nullptr},
    {"at_asgi_instance:app", false, A, "", nullptr},
    {"at_varargs:app", false, W, "", nullptr},        // *args and not a coroutine function
    {"at_uninspectable:app", false, W, "", nullptr},  // no signature and not a coroutine function
    {"at_pkg.mod:app", false, A, "", nullptr},
    {"at_nested:ns.inner.handler", false, W, "", nullptr},
    {"at_wsgi_fn.app", false, W, "", nullptr},
    {"at_factory:make", true, W, "", nullptr},
    {"at_bare_all", false, W, "", nullptr},
    {"at_bare_asgi", false, A, "", nullptr},
    {"at_bare_wsgi", false, W, "", nullptr},
    {"at_factory:bad", true, {}, "[error] the application factory did not return a callable\n", nullptr},
    {"at_factory:broken", true, {}, "[error] calling the application factory: \nTraceback (most recent call last):\n",
     "RuntimeError: factory broke\n\n", nullptr},
    {"at_not_callable:app", false, {}, "[error] the application object is not callable\n", nullptr},
    {"at_wsgi_fn:", false, {}, "[error] the application object is not callable\n", nullptr},
    {"at_wsgi_fn.", false, {}, "[error] the application object is not callable\n", nullptr},
    {"at_no_such_module:app", false, {}, "[error] importing the application module: \n", kCouldNotLoad,
     "ModuleNotFoundError: No module named 'at_no_such_module'\n"},
    {":at_wsgi_fn", false, {}, "[error] importing the application module: \n", kCouldNotLoad,
     "ModuleNotFoundError: No module named ':at_wsgi_fn'\n"},
    {"at_raises_on_import:app", false, {}, "[error] importing the application module: \nTraceback (most recent call last):\n",
     kCouldNotLoad, "ImportError: broken on purpose\n"},
    {"at_wsgi_fn:nothing", false, {}, "[error] resolving the application attribute: \n", kCouldNotLoad,
     "AttributeError: module 'at_wsgi_fn' has no attribute 'nothing'\n"},
    {"at_nested:ns.missing.handler", false, {}, "[error] resolving the application attribute: \n", kCouldNotLoad,
     "AttributeError: type object 'ns' has no attribute 'missing'\n"},
    {"at_bare_none", false, {},
     "[error] module has no application/app attribute; use module:attribute\n"
     "[error] could not load the application\n",
     nullptr},
};

bool endsWith(const std::string& s, const std::string& tail) {
  // The size check comes first so the compare offset can never wrap below zero.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(ApplicationLoading, TableOfTargets) {
  for (const LoadCase& c : kCases) {
    SCOPED_TRACE(c.target);
    InterpreterOptions options;
    // Each case gets fresh default options, so protocol forcing and other settings cannot carry
    // over between cases.
    options.appSpec = c.target;
    options.appIsFactory = c.factory;
    test::StderrCapture capture;
    std::optional<LoadedApplication> loaded = loadApplicationFor(options);
    std::string log = capture.text();
    EXPECT_FALSE(PyErr_Occurred());
    // Clearing after the check keeps one case's leaked exception from cascading into every case
    // after it.
    PyErr_Clear();
    if (c.expected) {
      ASSERT_TRUE(loaded.has_value()) << log;
      EXPECT_EQ(loaded->proto, *c.expected);
      EXPECT_TRUE(PyCallable_Check(loaded->app.borrowed()));
    } else {
      EXPECT_FALSE(loaded.has_value());
    }
    if (!c.tail) {
      EXPECT_EQ(log, c.log);
      continue;
    }
    std::string head = c.log;
    // Only the head is compared here, because the traceback lines in the middle depend on the
    // environment.
    EXPECT_EQ(log.substr(0, head.size()), head) << log;
    EXPECT_TRUE(endsWith(log, c.tail)) << log;
    if (c.detail) {
      // The detail is wrapped in newlines on both sides so it can only match a complete line, not
      // a fragment of a longer one.
      EXPECT_NE(log.find(std::string("\n") + c.detail + "\n"), std::string::npos) << log;
    }
  }
}

// --protocol wins over detection, both ways.
TEST(ApplicationLoading, ForcedProtocol) {
  const struct {
    const char* target;
    AppProtocol forced;
  } cases[] = {{"at_wsgi_fn:app", A}, {"at_asgi_fn:app", W}};
  for (const auto& c : cases) {
    InterpreterOptions options;
    options.appSpec = c.target;
    // A forced protocol overrides detection in both directions: WSGI code loaded as ASGI, and the
    // reverse.
    options.appProtocol = c.forced;
    std::optional<LoadedApplication> loaded = loadApplicationFor(options);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->proto, c.forced) << c.target;
  }
}

// The factory's result replaces it, and the factory itself is released.
TEST(ApplicationLoading, FactoryResultReplacesFactory) {
  PyRef module = PyRef::stealing(PyImport_ImportModule("at_factory"));
  ASSERT_TRUE(module);
  PyRef make = PyRef::stealing(PyObject_GetAttrString(module.borrowed(), "make"));
  PyRef made = PyRef::stealing(PyObject_GetAttrString(module.borrowed(), "wsgi_app"));
  // The factory's reference count is taken before loading. Seeing it unchanged after loading shows
  // the loader dropped every reference it took to the factory once it had the factory's result.
  Py_ssize_t makeCount = Py_REFCNT(make.borrowed());
  InterpreterOptions options;
  options.appSpec = "at_factory:make";
  options.appIsFactory = true;
  {
    std::optional<LoadedApplication> loaded = loadApplicationFor(options);
    ASSERT_TRUE(loaded.has_value());
    // The loaded application must be the object the factory returned, not a copy or a wrapper.
    EXPECT_EQ(loaded->app.borrowed(), made.borrowed());
    EXPECT_EQ(Py_REFCNT(make.borrowed()), makeCount);
  }
}

TEST(ApplicationLoading, MissingModuleReportsItsName) {
  test::StderrCapture capture;
  // loadApplication returns null on failure after logging the formatted exception, and it leaves
  // no exception pending.
  EXPECT_EQ(Interpreter::loadApplication("at_no_such_module:app"), nullptr);
  std::string log = capture.text();
  EXPECT_NE(log.find("ModuleNotFoundError: No module named 'at_no_such_module'"), std::string::npos) << log;
  EXPECT_FALSE(PyErr_Occurred());
}

// A bare module name takes application, app, asgi, wsgi, in that order.
TEST(ApplicationLoading, BareModuleNameOrder) {
  // Each module defines a different subset of the four names, and the loaded object's __name__
  // shows which one was chosen. For example, at_bare_all defines all four yet yields application,
  // and at_bare_app lacks application and yields app.
  const char* const cases[][2] = {
      {"at_bare_all", "application"}, {"at_bare_app", "app"}, {"at_bare_asgi", "asgi"}, {"at_bare_wsgi", "wsgi"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0]);
    PyRef app = PyRef::stealing(Interpreter::loadApplication(c[0]));
    ASSERT_TRUE(app);
    PyRef name = PyRef::stealing(PyObject_GetAttrString(app.borrowed(), "__name__"));
    ASSERT_TRUE(name);
    EXPECT_STREQ(PyUnicode_AsUTF8(name.borrowed()), c[1]);
  }
}

// A target ending in ":" or "." is the module itself.
TEST(ApplicationLoading, TrailingSeparatorNamesTheModule) {
  PyRef module = PyRef::stealing(PyImport_ImportModule("at_wsgi_fn"));
  for (const char* target : {"at_wsgi_fn:", "at_wsgi_fn."}) {
    // With nothing after the separator, the result is the module object itself. That is why the
    // table reports these targets as not callable.
    PyRef loaded = PyRef::stealing(Interpreter::loadApplication(target));
    EXPECT_EQ(loaded.borrowed(), module.borrowed()) << target;
  }
}

// Without a colon the last dot splits: "at_pkg.mod.app" imports at_pkg.mod,
// and "at_pkg.mod" imports at_pkg and takes its attribute mod.
TEST(ApplicationLoading, DottedTargetSplitsAtLastDot) {
  // Without a colon, the part after the last dot is taken as the attribute. The submodule is found
  // as an attribute of at_pkg because importing at_pkg.mod binds it on the package.
  PyRef app = PyRef::stealing(Interpreter::loadApplication("at_pkg.mod.app"));
  ASSERT_TRUE(app);
  PyRef submodule = PyRef::stealing(PyImport_ImportModule("at_pkg.mod"));
  PyRef expected = PyRef::stealing(PyObject_GetAttrString(submodule.borrowed(), "app"));
  EXPECT_EQ(app.borrowed(), expected.borrowed());
  PyRef viaPackage = PyRef::stealing(Interpreter::loadApplication("at_pkg.mod"));
  EXPECT_EQ(viaPackage.borrowed(), submodule.borrowed());
}

// Detection straight from Python objects: plain callables, and generic
// wrappers (*args, or no readable signature), which are ASGI only when what
// they finally call is a coroutine function.
TEST(ProtocolDetection, PythonObjects) {
  // The objects are stored on builtins because runPython executes in a throwaway globals dict,
  // while the later evalPython lookups run in __main__, where builtins remain visible.
  ASSERT_EQ(test::runPython(R"(
import builtins, functools, wsgiref.validate

def wsgi(environ, start_response): return []
async def asgi(scope, receive, send): pass

def wrapping(f):
    @functools.wraps(f)
    def wrapper(*args, **kwargs): return f(*args, **kwargs)
    return wrapper

def request_application(f):
    # A request-object decorator: the wrapped function takes one argument,
    # the wrapper itself takes the WSGI pair through *args.
    @functools.wraps(f)
    def application(*args): return f(args[-2])(*args[-2:])
    return application

class C:
    def handle(self, environ, start_response): return []
    async def ahandle(self, scope, receive, send): pass
    def generic(self, *args): return []

class Star:
    def __call__(self, *args, **kwargs): return []

class RequestStar:
    def __call__(self, req, *args, **kw): return []

class AsyncStar:
    async def __call__(self, *args): pass

def unreadable(environ, start_response): return []
unreadable.__signature__ = "not a signature"
async def aunreadable(scope, receive, send): pass
aunreadable.__signature__ = "not a signature"

async def astar(*args): pass

builtins._at_cases = {
    "bound": C().handle,
    "async bound": C().ahandle,
    "lambda": lambda environ, start_response: [],
    "keyword-only extra": lambda environ, start_response, *, x: [],
    "three parameters": lambda a, b, c: None,
    "partial of wsgi": functools.partial(wsgi),
    "partial of asgi": functools.partial(asgi),
    "wrapper of wsgi": wrapping(wsgi),
    "wrapper of asgi": wrapping(asgi),
    "wrapper of partial of asgi": wrapping(functools.partial(asgi)),
    "request decorator": request_application(lambda request: wsgi),
    "validator": wsgiref.validate.validator(wsgi),
    "instance with *args": Star(),
    "instance with req, *args": RequestStar(),
    "async instance with *args": AsyncStar(),
    "bound method with *args": C().generic,
    "unreadable signature": unreadable,
    "async unreadable signature": aunreadable,
    "builtin without signature": max,
    "async def with *args": astar,
}
)"),
            "");
  // Some expectations here follow from the parameter list rather than from async-ness. Three plain
  // parameters are expected as ASGI, while an extra keyword-only parameter still leaves a callable
  // as WSGI.
  const struct {
    const char* name;
    AppProtocol expected;
  } cases[] = {
      {"bound", W},
      {"async bound", A},
      {"lambda", W},
      {"keyword-only extra", W},
      {"three parameters", A},
      {"partial of wsgi", W},
      {"partial of asgi", A},
      {"wrapper of wsgi", W},
      {"wrapper of asgi", A},
      {"wrapper of partial of asgi", A},
      {"request decorator", W},
      {"validator", W},
      {"instance with *args", W},
      {"instance with req, *args", W},
      {"async instance with *args", A},
      {"bound method with *args", W},
      {"unreadable signature", W},
      {"async unreadable signature", A},
      {"builtin without signature", W},
      {"async def with *args", A},
  };
  for (const auto& c : cases) {
    // The name is spliced into a subscript expression, and the result is a new reference owned by
    // the PyRef.
    PyRef object = PyRef::stealing(test::evalPython(std::string("_at_cases['") + c.name + "']"));
    ASSERT_TRUE(object) << c.name;
    test::StderrCapture capture;
    EXPECT_EQ(Interpreter::detectProtocol(object.borrowed()), c.expected) << c.name;
    // Detection must stay silent even for unreadable signatures and builtins that have no
    // signature.
    EXPECT_EQ(capture.text(), "") << c.name;
  }
}

}  // namespace
}  // namespace at
