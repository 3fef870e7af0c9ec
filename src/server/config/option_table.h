#pragma once
// The command-line options: each one's name, the message for a missing value,
// and how it changes the record.
#include "server/config/server_config.h"

namespace at {

// What the walk over the arguments tracks besides the record itself.
struct OptionState {
  ServerConfig& config;        // the record being filled
  bool sawApp = false;         // a positional argument (the application) was seen
  bool schemeGiven = false;    // --scheme was seen
  bool portSet = false;        // --port was seen
  const char* option = nullptr;       // name of the option being applied
  const char* error = nullptr;        // message of a rejected value
  const char* errorDetail = nullptr;  // appended to error, or null
};

struct OptionSpec {
  const char* name;          // the whole argument, matched exactly
  const char* missingValue;  // message when the value is missing; null for flags
  // Applies the option (value is null for flags); false after setting state.error.
  bool (*apply)(OptionState& state, const char* value);
};

// The option named exactly `arg`, or null.
const OptionSpec* findOption(const char* arg);

}  // namespace at
