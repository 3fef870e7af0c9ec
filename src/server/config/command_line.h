#pragma once
// Turning the argument vector into a ServerConfig. The parser only computes:
// printing and exiting are left to the entry point.
#include <cstdint>
#include <optional>
#include <string_view>

#include "server/config/interpreter_facts.h"
#include "server/config/server_config.h"

namespace at {

enum class CommandLineAction : uint8_t {
  serve,        // `config` is complete: hand it to run()
  showHelp,     // print the usage text, exit 0
  showVersion,  // print the version line, exit 0
  fail,         // print the error line(s), exit 2
};

inline constexpr int usageErrorStatus = 2;

struct CommandLineResult {
  CommandLineAction action = CommandLineAction::fail;  // what the entry point does next
  ServerConfig config;                   // the filled record (complete only for serve)
  bool usageBeforeError = false;         // print the usage text to standard output before the error
  const char* errorLines[2] = {};        // error-level log lines, null where absent
  const char* errorDetail = nullptr;     // appended to errorLines[0] (the offending argument or the rest of the sentence)

  // 0 for help and version, 2 for a usage error; serve has no status of its own.
  int exitStatus() const { return action == CommandLineAction::fail ? usageErrorStatus : 0; }
};

// Walks argv once, applying options in order; the first error, -h, --help or
// --version ends the walk. `python` tells whether --free-threaded can work.
CommandLineResult parseCommandLine(int argc, const char* const* argv, const InterpreterFacts& python);

// A whole decimal number: an optional sign and digits only, within 64 bits.
// Anything else (white space, a unit, an empty text) is no number at all.
std::optional<int64_t> parseInt(const char* text);

}  // namespace at
