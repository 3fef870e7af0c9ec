/*
 * Manages the Python references a connection slot holds: rememberPeer replaces its address and
 * port objects, and releaseSlotObjects drops them all.
 */
#include "server/worker/worker_peer.h"

#include <cstring>

#include "platform/at_py.h"
#include "server/worker/worker.h"

namespace at {
namespace {

// Clears the field before the decrement, so anything the release runs sees null, never a freed
// object.
void drop(PyObject*& o) {
  PyObject* old = o;
  o = nullptr;
  at_xdecref(old);
}

}  // namespace

void rememberPeer(Worker& worker, int32_t slot, const char* peer, int port) {
  Connection& c = worker.table[slot];
  drop(c.remoteAddrObj);
  drop(c.remotePortObj);
  c.remoteAddrObj = at_str_latin1(peer, int64_t(std::strlen(peer)));
  c.remotePortObj = at_int(port);
  // Both objects are kept or neither is, and the pending Python error is cleared.
  if (!c.remoteAddrObj || !c.remotePortObj) {
    at_err_clear();
    drop(c.remoteAddrObj);
    drop(c.remotePortObj);
  }
}

void releaseSlotObjects(Connection& c) {
  drop(c.remoteAddrObj);
  drop(c.remotePortObj);
  drop(c.clientTuple);
  drop(c.task);
  drop(c.pendingReceive);
  drop(c.sendCallable);
  drop(c.receiveCallable);
  drop(c.drainWaiter);
}

}  // namespace at
