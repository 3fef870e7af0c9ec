// Starting, probing and stopping the embedded interpreter.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "platform/at_py.h"

// Decodes a non-empty byte string into one PyConfig text field.
static bool setConfigText(PyConfig* config, wchar_t** field, const char* value) {
  // A null or empty value leaves the field at PyConfig's default and counts as success; otherwise
  // PyConfig_SetBytesString decodes the bytes, and a decoding failure returns false.
  if (!value || !*value) return true;
  PyStatus status = PyConfig_SetBytesString(config, field, value);
  return !PyStatus_Exception(status);
}

// Returns 0 on success and -1 when a text field cannot be set or initialization fails; the config
// is cleared on every path, because it owns the decoded strings and Py_InitializeFromConfig has
// already taken what it needs.
int at_py_init(const char* program, const char* home, int isolated) {
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  // The server owns every signal; argv belongs to the server too.
  config.install_signal_handlers = 0;
  config.parse_argv = 0;
  // Any nonzero argument becomes 1.
  config.isolated = isolated ? 1 : 0;
  if (!setConfigText(&config, &config.program_name, program) || !setConfigText(&config, &config.home, home)) {
    PyConfig_Clear(&config);
    return -1;
  }
  PyStatus status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  return PyStatus_Exception(status) ? -1 : 0;
}

// Before initialization, or after finalizing, this returns 0 without calling Py_FinalizeEx;
// otherwise it returns Py_FinalizeEx's 0 or -1.
int at_py_finalize() { return Py_IsInitialized() ? Py_FinalizeEx() : 0; }
int at_py_is_initialized() { return Py_IsInitialized(); }

int at_py_add_syspath(const char* dir) {
  PyObject* path = PySys_GetObject("path");  // borrowed
  if (!path) {
    PyErr_SetString(PyExc_RuntimeError, "sys.path is missing");
    return -1;
  }
  // The directory is decoded with the filesystem encoding and inserted at index 0, so its modules
  // shadow same-named ones further down the path; rc is PyList_Insert's 0 or -1.
  PyObject* entry = PyUnicode_DecodeFSDefault(dir);
  if (!entry) return -1;
  int rc = PyList_Insert(path, 0, entry);
  Py_DECREF(entry);
  return rc;
}

PyObject* at_py_import(const char* name) { return PyImport_ImportModule(name); }

// Returns a new reference to the module, or null with an exception pending; on failure the module
// stays in sys.modules, since only this function's reference is dropped.
PyObject* at_py_exec_module(const char* name, const char* source) {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* module = PyImport_AddModuleRef(name);
#else
  PyObject* module = PyImport_AddModule(name);  // borrowed before 3.13
  Py_XINCREF(module);
#endif
  if (!module) return nullptr;
  PyObject* dict = PyModule_GetDict(module);  // borrowed
  PyObject* key = PyUnicode_InternFromString("__builtins__");
  // has ends as 1 when the key is present or was just added, and as -1 when interning, the lookup
  // or the insertion failed.
  int has = key ? PyDict_Contains(dict, key) : -1;
  if (has == 0) has = PyDict_SetItem(dict, key, PyEval_GetBuiltins()) == 0 ? 1 : -1;
  Py_XDECREF(key);
  if (has < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  // Compiled under a bracketed name so tracebacks show where the code lives
  // without sending the line cache looking for a file.
  PyObject* code = Py_CompileString(source, "<_ambertail>", Py_file_input);
  // The module's dict serves as both globals and locals, so every top-level name the source binds
  // becomes a module attribute.
  PyObject* result = code ? PyEval_EvalCode(code, dict, dict) : nullptr;
  Py_XDECREF(code);
  if (!result) {
    Py_DECREF(module);
    return nullptr;
  }
  Py_DECREF(result);
  return module;
}

// These are the headers this was built against, while at_py_runtime_version reports the library
// actually running.
uint32_t at_py_version_hex() { return uint32_t(PY_VERSION_HEX); }
const char* at_py_runtime_version() { return Py_GetVersion(); }

int at_py_free_threaded() {
#ifdef Py_GIL_DISABLED
  return 1;
#else
  return 0;
#endif
}

// Returns 1 only when sys._is_gil_enabled exists and returns a true value; a missing attribute or
// any failure along the way gives 0, and the error is cleared.
int at_py_gil_active() {
  if (!Py_IsInitialized()) return 0;
  int active = 0;
  PyObject* sys = PyImport_ImportModule("sys");
  PyObject* probe = sys ? PyObject_GetAttrString(sys, "_is_gil_enabled") : nullptr;
  PyObject* result = probe ? PyObject_CallNoArgs(probe) : nullptr;
  if (result) {
    int truth = PyObject_IsTrue(result);
    active = truth > 0 ? 1 : 0;
  }
  Py_XDECREF(result);
  Py_XDECREF(probe);
  Py_XDECREF(sys);
  PyErr_Clear();
  return active;
}
