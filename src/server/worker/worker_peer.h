#pragma once
// The Python side of a connection's identity: its peer address objects.
#include <cstdint>

namespace at {

class Worker;
struct Connection;

// An ApplicationHooks.connectionOpened that stores the peer's address text
// (Latin-1, "unix" for Unix peers) and port as Python objects on the slot.
// Needs a running interpreter; a failure leaves the objects absent.
void rememberPeer(Worker& worker, int32_t slot, const char* peer, int port);

// Releases every Python reference a slot holds. Safe without an interpreter
// when the slot holds none.
void releaseSlotObjects(Connection& c);

}  // namespace at
