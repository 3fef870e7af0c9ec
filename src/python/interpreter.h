#pragma once
// The process's one embedded interpreter and its support module. Every
// operation runs on the thread that initialized the interpreter, attached.
#include "platform/at_py.h"

namespace at::Interpreter {

// The support module "_ambertail", kept for the life of the process.
extern PyObject* glue;
// sys.stderr as it was at start-up, the value of "wsgi.errors".
extern PyObject* sysStderr;

// Starts the interpreter, runs the support module, interns the protocol
// constants and keeps sys.stderr. Every failure is logged; false then.
bool initialize(const char* program, const char* home, bool isolated);
// Finalizes the interpreter (when it runs); returns Py_FinalizeEx's status.
// Both values above are cleared; nothing Python may be used afterwards.
int finalize();
// Inserts dir at the front of sys.path; false (nothing pending) on failure.
bool addSysPath(const char* dir);
// The support module's attribute `name` (new reference), or null after
// logging "looking up a ambertail helper".
PyObject* glueFunction(const char* name);

}  // namespace at::Interpreter
