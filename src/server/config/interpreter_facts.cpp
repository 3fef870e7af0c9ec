#include "server/config/interpreter_facts.h"

#include "platform/at_py.h"

namespace at {

InterpreterFacts linkedInterpreter() {
  InterpreterFacts facts;
  // Both are constants of the linked library; the interpreter is not started.
  facts.version = at_py_runtime_version();
  facts.freeThreaded = at_py_free_threaded() != 0;
  return facts;
}

}  // namespace at
