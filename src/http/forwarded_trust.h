#pragma once
// The peers whose forwarding headers are believed (--forwarded-allow-ips).
// Built once at start-up and read-only afterwards; copies are independent.
#include <cstdint>

#include "core/byte_span.h"
#include "http/trusted_net.h"

namespace at {

struct ForwardedTrust {
  bool trustAll = false;      // "*" was given: every peer is trusted
  bool trustUnix = false;     // "unix" was given: peers on the Unix socket are trusted
  TrustedNet* nets = nullptr; // trusted address blocks
  int32_t netCount = 0;       // entries of `nets` in use
  int32_t netCapacity = 0;    // entries `nets` has room for

  ForwardedTrust() = default;
  ForwardedTrust(const ForwardedTrust& other) { copyFrom(other); }
  ForwardedTrust& operator=(const ForwardedTrust& other) {
    if (this != &other) {
      destroy();
      copyFrom(other);
    }
    return *this;
  }
  ForwardedTrust(ForwardedTrust&& other) noexcept { take(other); }
  ForwardedTrust& operator=(ForwardedTrust&& other) noexcept {
    if (this != &other) {
      destroy();
      take(other);
    }
    return *this;
  }
  ~ForwardedTrust() { destroy(); }
  void destroy();

  // Nobody is trusted, so no request needs to be examined.
  bool isEmpty() const { return !trustAll && !trustUnix && netCount == 0; }

  // Adds the comma-separated elements of `text` ("*", "unix", addresses and
  // CIDR blocks) to `into`. False when an element is not valid; `into` is
  // then left as it was.
  static bool parse(ByteSpan text, ForwardedTrust& into);

  // Whether a peer with this address text is trusted. "unix" is the text of
  // every Unix-socket peer. Does not allocate.
  bool trusts(ByteSpan address) const;

  // Appends one block (the storage grows as needed).
  void addNet(const TrustedNet& net);

 private:
  void copyFrom(const ForwardedTrust& other);
  void take(ForwardedTrust& other);
};

}  // namespace at
