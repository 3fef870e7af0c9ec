/*
 * Brings up the embedded interpreter and loads the application in a fixed order: initialize,
 * activate a virtualenv, extend sys.path, register native types, then resolve the application.
 * Resolution may call the object as a factory and settles its protocol. Each step logs its own
 * failure, and bootInterpreter stops at the first failing step and returns no application. The
 * later steps assume the interpreter is initialized, so they are meant to run after initialize, as
 * bootInterpreter orders them.
 */
#include "python/boot.h"

#include <cstdlib>

#include "core/log.h"
#include "python/application_loader.h"
#include "python/interpreter.h"
#include "python/py_error.h"
#include "python/types/native_types.h"

#ifndef AT_PYTHON_PROGRAM
// Without a build-time definition the default program name is empty.
#define AT_PYTHON_PROGRAM ""
#endif

namespace at {

std::string InterpreterOptions::defaultProgramName() { return AT_PYTHON_PROGRAM; }

namespace {

// Logs a message of activate_venv as one error line. The path in it was
// decoded with surrogate escapes, so it is encoded the same way: a path that
// is not UTF-8 comes out as the bytes it was given as.
void logVenvMessage(PyObject* message) {
  // Each reference is created only if the previous one succeeded. The first failure therefore
  // leaves a pending error and nulls after it, and PyRef releases whatever was made.
  PyRef encode = PyRef::stealing(at_str_intern("encode"));
  PyRef codec = PyRef::stealing(encode ? at_str_intern("utf-8") : nullptr);
  PyRef errors = PyRef::stealing(codec ? at_str_intern("surrogateescape") : nullptr);
  PyRef bytes = PyRef::stealing(
      errors ? at_call_method2(message, encode.borrowed(), codec.borrowed(), errors.borrowed()) : nullptr);
  // A failed call or a non-bytes result falls back to logging the pending Python error instead of
  // the message.
  if (!bytes || !at_is_bytes(bytes.borrowed())) {
    PyError::logPending("activating the virtualenv");
    return;
  }
  Log::error([&](LogLine& line) { line.bytes(at_bytes_data(bytes.borrowed()), at_bytes_len(bytes.borrowed())); });
}

}  // namespace

std::optional<LoadedApplication> bootInterpreter(const InterpreterOptions& options) {
  const char* home = options.pythonHome ? options.pythonHome->c_str() : nullptr;
  if (!Interpreter::initialize(options.programName.c_str(), home, false)) return std::nullopt;
  if (!activateVirtualenv(options)) return std::nullopt;
  extendModulePath(options);
  if (!registerInternalTypes(options)) return std::nullopt;
  return loadApplicationFor(options);
}

bool activateVirtualenv(const InterpreterOptions& options) {
  const bool explicitPath = options.venvPath.has_value();
  std::string path;
  if (explicitPath) {
    path = *options.venvPath;
  } else {
    // Automatic activation can be turned off, and then only an explicit path activates anything.
    if (options.noAutoVenv) return true;
    const char* inherited = std::getenv("VIRTUAL_ENV");
    if (!inherited) return true;
    path = inherited;
  }
  // An empty path, whether given or inherited, means there is no virtualenv to activate.
  if (path.empty()) return true;

  PyRef activate = PyRef::stealing(Interpreter::glueFunction("activate_venv"));
  if (!activate) return false;
  PyRef text = PyRef::stealing(at_str_utf8(path.data(), int64_t(path.size())));
  PyRef result = PyRef::stealing(text ? at_call1(activate.borrowed(), text.borrowed()) : nullptr);
  // A null result means activate_venv itself raised, which is fatal whether the path was explicit
  // or inherited.
  if (!result) {
    PyError::logPending("activating the virtualenv");
    return false;
  }
  // None from activate_venv means the activation succeeded.
  if (at_is(result.borrowed(), at_none())) return true;

  // A message: logged as it is; fatal only for an explicit --venv.
  logVenvMessage(result.borrowed());
  // A VIRTUAL_ENV inherited from the environment that cannot be activated is logged, but the boot
  // goes on.
  return !explicitPath;
}

void extendModulePath(const InterpreterOptions& options) {
  Interpreter::addSysPath(".");
  for (auto it = options.pythonPaths.rbegin(); it != options.pythonPaths.rend(); ++it)
    Interpreter::addSysPath(it->c_str());
}

bool registerInternalTypes(const InterpreterOptions& options) {
  // Success or failure is decided entirely by registerNativeTypes; this function only adds the log
  // line.
  if (registerNativeTypes(options.typeHooks)) return true;
  Log::error("failed to register internal Python types");
  return false;
}

std::optional<LoadedApplication> loadApplicationFor(const InterpreterOptions& options) {
  // loadApplication returns a new reference, which app owns from here on.
  PyRef app = PyRef::stealing(Interpreter::loadApplication(options.appSpec));
  if (!app) {
    Log::error("could not load the application");
    return std::nullopt;
  }
  if (!at_is_callable(app.borrowed())) {
    Log::error("the application object is not callable");
    return std::nullopt;
  }
  if (options.appIsFactory) {
    // The factory is called with no arguments. Its result replaces the factory and must itself
    // pass the callable check.
    PyObject* made = at_call0(app.borrowed());
    if (!made) {
      PyError::logPending("calling the application factory");
      return std::nullopt;
    }
    app.reset(made);  // the factory is released
    if (!at_is_callable(app.borrowed())) {
      Log::error("the application factory did not return a callable");
      return std::nullopt;
    }
  }
  // An explicit protocol option skips detection. Otherwise any detection failure falls back to
  // ASGI.
  AppProtocol proto = options.appProtocol ? *options.appProtocol : Interpreter::detectProtocol(app.borrowed());
  return LoadedApplication{std::move(app), proto};
}

}  // namespace at
