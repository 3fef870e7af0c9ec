/*
 * Turns argv into a CommandLineResult in one pass. Each argument is looked up in the option table,
 * whose apply function writes result.config through an OptionState; any other argument names the
 * application. After the walk, rules spanning several options are checked (free-threading, TLS
 * pairing, HTTP/3) and the Alt-Svc value is built. Errors come back as message pointers and are
 * never printed here.
 */
#include "server/config/command_line.h"

#include <charconv>
#include <cstring>
#include <utility>

#include "server/config/option_table.h"

namespace at {

std::optional<int64_t> parseInt(const char* text) {
  const char* end = text + std::strlen(text);
  // from_chars takes a minus sign but not a plus; a plus followed by another
  // sign must still fail.
  const char* digits = text[0] == '+' && text[1] != '-' ? text + 1 : text;
  int64_t value = 0;
  // Example: "+8080" parses as 8080. "+-1", "+" and "" fail, and so does "8080 " because ptr stops
  // before end. A value beyond 64 bits gives result_out_of_range and fails too.
  std::from_chars_result r = std::from_chars(digits, end, value, 10);
  if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
  return value;
}

namespace {

bool equals(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

// Sets only errorLines[0], so a second line stored before the call survives. The caller's result
// is moved out.
CommandLineResult failWith(CommandLineResult& result, const char* message, const char* detail = nullptr) {
  result.action = CommandLineAction::fail;
  result.errorLines[0] = message;
  result.errorDetail = detail;
  return std::move(result);
}

}  // namespace

CommandLineResult parseCommandLine(int argc, const char* const* argv, const InterpreterFacts& python) {
  CommandLineResult result;
  OptionState state{result.config};
  // Index 0 is the program name. A null entry ends the walk just as argc does.
  int i = 1;
  while (i < argc) {
    const char* arg = argv[i];
    if (!arg) break;
    i++;
    if (equals(arg, "-h") || equals(arg, "--help")) {
      result.action = CommandLineAction::showHelp;
      return result;
    }
    if (equals(arg, "--version")) {
      result.action = CommandLineAction::showVersion;
      return result;
    }
    if (const OptionSpec* option = findOption(arg)) {
      const char* value = nullptr;
      // Only options with a missing-value message take the next argument as their value. So
      // "--port --reload" uses "--reload" as the port text and fails as not a whole number.
      if (option->missingValue) {
        if (i >= argc || !argv[i]) return failWith(result, option->missingValue);
        value = argv[i++];
      }
      state.option = option->name;
      if (!option->apply(state, value)) return failWith(result, state.error, state.errorDetail);
      continue;
    }
    // Any unmatched argument beginning with '-', even "-" alone, is refused. Any other is the
    // application, and a later one replaces an earlier one.
    if (arg[0] == '-') return failWith(result, "unknown option: ", arg);
    result.config.appSpec = arg;
    state.sawApp = true;
  }

  ServerConfig& config = result.config;
  if (config.freeThreaded && !python.freeThreaded) {
    result.errorLines[1] = "python3.13t or newer. This binary is linked against a standard build.";
    return failWith(result, "--free-threaded needs a CPython built without the GIL (PEP 703):");
  }
  // TLS switches the reported scheme to https unless --scheme appeared, wherever it stood on the
  // line.
  if (config.tlsEnabled() && !state.schemeGiven) config.scheme = "https";
  if ((config.tlsCertPath != nullptr) != (config.tlsKeyPath != nullptr))
    return failWith(result, "--tls-cert and --tls-key go together");
  if (config.http3Enabled) {
    if (!config.tlsEnabled()) return failWith(result, "--http3 needs --tls-cert and --tls-key");
    if (config.unixPath) return failWith(result, "--http3 cannot be served over a unix socket");
    makeAltSvc(config, config.quicPort != 0 ? config.quicPort : config.port);
  }
  if (!state.sawApp) {
    result.usageBeforeError = true;
    return failWith(result, "no application given");
  }
  // Without --port the port is still the default, whose text is the
  // default serverPortString already.
  result.action = CommandLineAction::serve;
  return result;
}

}  // namespace at
