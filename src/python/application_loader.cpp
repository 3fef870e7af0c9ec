/*
 * Turns a target string into a Python application object, and asks the Python-side glue for its
 * protocol. The object comes either from importing a module and walking an attribute path, or from
 * the first conventional attribute name the module has. Each failure logs the pending Python
 * error. Loading then yields null, and detection yields the ASGI default. Every intermediate
 * reference is released along the way, so only the returned object is owned by the caller.
 */
#include "python/application_loader.h"

#include <string>

#include "core/log.h"
#include "python/interpreter.h"
#include "python/py_error.h"

namespace at::Interpreter {

namespace {

PyObject* importModule(std::string_view name) {
  PyObject* module = at_py_import(std::string(name).c_str());
  if (!module) PyError::logPending("importing the application module");
  return module;
}

// Follows the dot-separated attribute path from the module (consumed).
PyObject* resolveAttributes(PyObject* module, std::string_view path) {
  // object always holds exactly one owned reference. Each step releases the previous object before
  // checking the result, so a failure leaves nothing to release.
  PyObject* object = module;
  while (!path.empty()) {
    size_t dot = path.find('.');
    std::string component(path.substr(0, dot));
    // Without a further dot the remaining text is the last component, and the emptied path ends
    // the loop.
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    PyObject* next = at_getattr(object, component.c_str());
    at_decref(object);
    if (!next) {
      PyError::logPending("resolving the application attribute");
      return nullptr;
    }
    object = next;
  }
  return object;
}

}  // namespace

PyObject* loadApplication(std::string_view target) {
  size_t split = std::string_view::npos;
  // A leading colon is not taken as a split, so ":x" falls through to the dot rule or to a bare
  // import.
  if (!target.empty() && target[0] != ':') split = target.find(':');
  if (split == std::string_view::npos) {
    size_t dot = target.rfind('.');
    // rfind splits at the last dot: "a.b.c" imports "a.b" and takes c. Requiring dot >= 1 keeps a
    // leading dot from producing an empty module name.
    if (dot != std::string_view::npos && dot >= 1) split = dot;
  }
  if (split != std::string_view::npos) {
    PyObject* module = importModule(target.substr(0, split));
    return module ? resolveAttributes(module, target.substr(split + 1)) : nullptr;
  }

  PyObject* module = importModule(target);
  if (!module) return nullptr;
  static const char* const conventional[] = {"application", "app", "asgi", "wsgi"};
  for (const char* name : conventional) {
    // hasattr comes first so an absent name leaves no Python error behind. The first name present
    // wins, even if getattr on it then fails.
    if (!at_hasattr(module, name)) continue;
    PyObject* app = at_getattr(module, name);
    at_decref(module);
    if (!app) PyError::logPending("resolving the application attribute");
    return app;
  }
  at_decref(module);
  Log::error("module has no application/app attribute; use module:attribute");
  return nullptr;
}

AppProtocol detectProtocol(PyObject* app) {
  PyObject* detect = at_getattr(glue, "detect_protocol");
  if (!detect) {
    PyError::logPending("detect_protocol");
    return AppProtocol::asgi;
  }
  PyObject* result = at_call1(detect, app);
  at_decref(detect);
  if (!result) {
    PyError::logPending("detecting the application protocol");
    return AppProtocol::asgi;
  }
  AppProtocol proto = AppProtocol::asgi;
  int64_t n = 0;
  const char* text = at_is_str(result) ? at_str_utf8_data(result, &n) : nullptr;
  // Only a four-character string beginning with 'w', such as "wsgi", selects WSGI. Any other
  // value, including a non-string, stays ASGI.
  if (text && n == 4 && text[0] == 'w') proto = AppProtocol::wsgi;
  // Clears any error raised while reading the string, so it cannot surface in a later, unrelated
  // call.
  PyError::discardPending();
  at_decref(result);
  return proto;
}

}  // namespace at::Interpreter
