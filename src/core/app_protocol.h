#pragma once
// The two kinds of Python application the server can run.
#include <cstdint>

namespace at {

enum class AppProtocol : uint8_t { wsgi = 0, asgi = 1 };

}  // namespace at
