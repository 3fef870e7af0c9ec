#pragma once
// Worker start-up on the Python side: interpreter, virtualenv, module path,
// native types, then the application and its protocol.
#include <optional>
#include <string>
#include <vector>

#include "core/app_protocol.h"
#include "python/py_ref.h"
#include "python/types/native_type_hooks.h"

namespace at {

// What start-up needs from the server configuration.
struct InterpreterOptions {
  std::string appSpec;                      // MODULE:ATTRIBUTE
  bool appIsFactory = false;                // --factory: call the target for the application
  std::optional<AppProtocol> appProtocol;   // --protocol; none means detect
  std::optional<std::string> pythonHome;    // --python-home
  std::vector<std::string> pythonPaths;     // --python-path entries, in command-line order
  std::optional<std::string> venvPath;      // --venv
  bool noAutoVenv = false;                  // --no-auto-venv: ignore VIRTUAL_ENV
  std::string programName = defaultProgramName();  // the interpreter's program name
  NativeTypeHooks typeHooks;                // behaviour of the WSGI types

  // The Python executable the build links against, so that sys.executable
  // (and everything derived from it) names a real interpreter.
  static std::string defaultProgramName();
};

// The application callable and how to call it.
struct LoadedApplication {
  PyRef app;          // the application callable (owned)
  AppProtocol proto;  // WSGI or ASGI
};

// The whole start-up sequence; every failure is logged once and gives none
// (the caller turns that into exit status 1). On success the calling thread
// stays attached to the interpreter; release the application before
// Interpreter::finalize().
std::optional<LoadedApplication> bootInterpreter(const InterpreterOptions& options);

// The steps of bootInterpreter after the interpreter itself runs, in order.
// Returns whether start-up may continue.
bool activateVirtualenv(const InterpreterOptions& options);
// "." then the --python-path entries to the front of sys.path, so the
// entries come first in command-line order, then ".".
void extendModulePath(const InterpreterOptions& options);
// Registers the native types; logs "failed to register internal Python types".
bool registerInternalTypes(const InterpreterOptions& options);
// Loads the target, checks it, calls a factory and settles the protocol.
std::optional<LoadedApplication> loadApplicationFor(const InterpreterOptions& options);

}  // namespace at
