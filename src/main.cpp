// The entry point: parse the command line, print what it asks for, serve.
#include <cstring>
#include <string_view>

#include "core/log.h"
#include "platform/at_sys.h"
#include "server/config/command_line.h"
#include "server/config/interpreter_facts.h"
#include "server/config/usage_text.h"
#include "server/config/version_line.h"
#include "server/runtime/run.h"

namespace {

// One write for the whole text; the loop only covers a short write.
void writeStandardOutput(const char* bytes, int64_t length) {
  // Keeps writing until every byte is out, since a write may take only part of the text; an
  // interrupted call is retried.
  while (length > 0) {
    ssize_t n = at_write(1, bytes, size_t(length));
    if (n < 0 && at_err_is_intr(at_errno())) continue;
    // A zero-byte write or any other failure ends the loop quietly, because standard output is the
    // only place it could be reported.
    if (n <= 0) return;
    bytes += n;
    length -= n;
  }
}

void writeStandardOutput(std::string_view text) { writeStandardOutput(text.data(), int64_t(text.size())); }

}  // namespace

int main(int argc, char** argv) {
  // The facts of the linked interpreter feed both the command-line parser and the version line.
  const at::InterpreterFacts python = at::linkedInterpreter();
  at::CommandLineResult result = at::parseCommandLine(argc, argv, python);
  switch (result.action) {
    case at::CommandLineAction::showHelp:
      writeStandardOutput(at::usageText());
      return 0;
    case at::CommandLineAction::showVersion: {
      char line[at::versionLineCapacity];
      // The version line is composed into the stack buffer, and only the length that
      // composeVersionLine returns is written.
      writeStandardOutput(line, at::composeVersionLine(python, line));
      return 0;
    }
    case at::CommandLineAction::fail:
      // When the parse asks for it, the usage text goes out first so the error lines follow it.
      if (result.usageBeforeError) writeStandardOutput(at::usageText());
      at::Log::error([&](at::LogLine& l) {
        l.cstr(result.errorLines[0]);
        l.cstr(result.errorDetail);
      });
      // The second error line is optional and is logged only when it is non-null.
      if (result.errorLines[1]) at::Log::error(result.errorLines[1]);
      return result.exitStatus();
    case at::CommandLineAction::serve:
      break;
  }
  return at::run(result.config);
}
