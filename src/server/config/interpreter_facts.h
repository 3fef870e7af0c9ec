#pragma once
// What the command line needs to know about the linked Python runtime.
#include <cstdint>

namespace at {

struct InterpreterFacts {
  const char* version = "";   // the runtime's version string, e.g. "3.11.2 (main, ...) [GCC ...]"
  bool freeThreaded = false;  // the runtime was built without the GIL
};

// Facts of the libpython this binary is linked against; the interpreter is
// not started.
InterpreterFacts linkedInterpreter();

}  // namespace at
