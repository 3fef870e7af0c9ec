#pragma once
// The worker's cached IMF-fixdate for the Date header, reformatted at most
// once per second.
#include <cstdint>

namespace at {

class DateCache {
 public:
  static constexpr int64_t count = 29;
  DateCache();
  // Reformats when forced or when the Unix second has changed.
  void refresh(bool force = false);
  const uint8_t* bytes() const { return bytes_; }

 private:
  uint8_t bytes_[count];       // the current IMF-fixdate
  int64_t lastSecond_ = -1;    // the Unix second bytes_ was formatted for
};

}  // namespace at
