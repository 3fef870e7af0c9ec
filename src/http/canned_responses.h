#pragma once
// Responses the server sends on its own with fixed bytes.
#include <string_view>

namespace at::CannedResponse {

// Written once to a socket the full connection table cannot take, then closed.
// No Date and no Server: nothing is formatted for a connection we refuse.
inline constexpr std::string_view tableFull =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Connection: close\r\n"
    "Content-Length: 19\r\n"
    "\r\n"
    "Service Unavailable";

// The interim answer to a request that expects 100-continue.
inline constexpr std::string_view continueInterim = "HTTP/1.1 100 Continue\r\n\r\n";

static_assert(tableFull.size() == 94);
static_assert(continueInterim.size() == 25);

}  // namespace at::CannedResponse
