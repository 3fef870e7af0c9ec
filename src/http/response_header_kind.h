#pragma once
// The response headers the server writes itself: an application's copy of
// them is dropped, checked or remembered instead of being passed through.
#include <cstdint>

namespace at {

struct ResponseHeaderKind {
  uint8_t rawValue = 0;  // one bit per managed header

  static const ResponseHeaderKind contentLength;
  static const ResponseHeaderKind transferEncoding;
  static const ResponseHeaderKind connection;
  static const ResponseHeaderKind date;
  static const ResponseHeaderKind server;
  static const ResponseHeaderKind altSvc;

  constexpr bool isEmpty() const { return rawValue == 0; }
  constexpr bool contains(ResponseHeaderKind k) const { return (rawValue & k.rawValue) == k.rawValue; }
  constexpr ResponseHeaderKind operator|(ResponseHeaderKind k) const { return {uint8_t(rawValue | k.rawValue)}; }
  constexpr ResponseHeaderKind& operator|=(ResponseHeaderKind k) {
    rawValue = uint8_t(rawValue | k.rawValue);
    return *this;
  }
  constexpr bool operator==(const ResponseHeaderKind&) const = default;
};

inline constexpr ResponseHeaderKind ResponseHeaderKind::contentLength{1};
inline constexpr ResponseHeaderKind ResponseHeaderKind::transferEncoding{2};
inline constexpr ResponseHeaderKind ResponseHeaderKind::connection{4};
inline constexpr ResponseHeaderKind ResponseHeaderKind::date{8};
inline constexpr ResponseHeaderKind ResponseHeaderKind::server{16};
inline constexpr ResponseHeaderKind ResponseHeaderKind::altSvc{32};

}  // namespace at
