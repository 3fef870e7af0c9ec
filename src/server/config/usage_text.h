#pragma once
// The help text printed by -h, --help and when no application is named.
#include <string_view>

namespace at {

std::string_view usageText();

}  // namespace at
