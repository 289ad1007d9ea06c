#pragma once
// Moves the test process into a network namespace of its own, with its loopback up. Everything
// it starts afterwards (the test gateway, the tunnel) lives there too; the namespace goes when
// the last of them ends.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include "support/test_util.h"

namespace tessaly::test {

inline bool EnterFreshNetworkNamespace() {
  return geteuid() == 0 && unshare(CLONE_NEWNET) == 0 && RunShell("ip link set lo up").exitCode == 0;
}

// The calling thread in a fresh network namespace (loopback up) for the scope only: at its end the
// thread goes back to the namespace it came from, and the fresh one goes with the last thing that
// holds it. For tests whose process must not stay behind in the new namespace.
class ScopedNetworkNamespace {
 public:
  ScopedNetworkNamespace() : outer_(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    entered_ = outer_ >= 0 && unshare(CLONE_NEWNET) == 0;
    ok_ = entered_ && RunShell("ip link set lo up").exitCode == 0;
  }
  ~ScopedNetworkNamespace() {
    if (entered_) setns(outer_, CLONE_NEWNET);
    if (outer_ >= 0) close(outer_);
  }
  ScopedNetworkNamespace(const ScopedNetworkNamespace&) = delete;
  ScopedNetworkNamespace& operator=(const ScopedNetworkNamespace&) = delete;
  bool ok() const { return ok_; }

 private:
  int outer_;
  bool entered_ = false;
  bool ok_ = false;
};

}  // namespace tessaly::test
