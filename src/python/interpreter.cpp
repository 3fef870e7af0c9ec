/*
 * Brings the embedded interpreter up in a fixed order: the interpreter itself, the support module,
 * the interned constants, then sys.stderr. A failing step logs its context and ends start-up,
 * leaving globals from earlier steps set. finalize clears both globals before shutting down, and
 * glueFunction looks up helpers on the module kept in glue.
 */
#include "python/interpreter.h"

#include "core/log.h"
#include "python/interned.h"
#include "python/py_error.h"
#include "python/support_module.h"

namespace at::Interpreter {

PyObject* glue = nullptr;
PyObject* sysStderr = nullptr;

bool initialize(const char* program, const char* home, bool isolated) {
  if (at_py_init(program, home, isolated ? 1 : 0) != 0) {
    Log::error("failed to initialise the Python interpreter");
    return false;
  }
  glue = at_py_exec_module(supportModuleName, supportModuleSource);
  if (!glue) {
    PyError::logPending("loading the ambertail support module");
    return false;
  }
  // Must follow the support module's creation, since interning is documented to run only once that
  // module exists.
  if (!Interned::initialize()) {
    PyError::logPending("interning protocol constants");
    return false;
  }
  PyObject* sys = at_py_import("sys");
  if (!sys) {
    PyError::logPending("importing sys");
    return false;
  }
  sysStderr = at_getattr(sys, "stderr");
  at_decref(sys);
  if (!sysStderr) {
    PyError::logPending("reading sys.stderr");
    return false;
  }
  return true;
}

int finalize() {
  // Both die with the interpreter.
  glue = nullptr;
  sysStderr = nullptr;
  return at_py_finalize();
}

bool addSysPath(const char* dir) {
  if (at_py_add_syspath(dir) == 0) return true;
  // Callers learn of failure only from the return value, so the exception is cleared rather than
  // left pending.
  PyError::discardPending();
  return false;
}

PyObject* glueFunction(const char* name) {
  PyObject* fn = at_getattr(glue, name);
  if (!fn) PyError::logPending("looking up a ambertail helper");
  return fn;
}

}  // namespace at::Interpreter
