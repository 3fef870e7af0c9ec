#pragma once
// Shared helpers of the Python layer's tests. One interpreter per process:
// the global environment boots it once, with the test modules on sys.path.
#include <Python.h>

#include <cstdint>
#include <string>

#include "python/boot.h"

namespace at::test {

// The temporary directory holding the test modules (first on sys.path).
const std::string& moduleDir();
// What the environment's own bootInterpreter call returned, and logged.
const std::optional<LoadedApplication>& bootResult();
const std::string& bootLog();

// Writes a file, creating its parent directories.
void writeFile(const std::string& path, const std::string& text);
// Runs Python statements in a fresh namespace; returns the formatted
// exception text, or "" when they ran cleanly.
std::string runPython(const std::string& code);
// Evaluates an expression in __main__; new reference or null (error pending).
PyObject* evalPython(const std::string& expr);

// Collects everything written to file descriptor 2 between construction and
// text() (Python's sys.stderr is flushed first).
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  std::string text();

 private:
  void restore();
  int saved = -1;  // the original descriptor 2
  int file = -1;   // the temporary file receiving the output
};

}  // namespace at::test
