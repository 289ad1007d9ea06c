#pragma once
// Moves the test process into a network namespace of its own, with its loopback up. Everything
// it starts afterwards (the test gateway, the tunnel) lives there too; the namespace goes when
// the last of them ends.
#include <sched.h>
#include <unistd.h>

#include "support/test_util.h"

namespace tessaly::test {

inline bool EnterFreshNetworkNamespace() {
  return geteuid() == 0 && unshare(CLONE_NEWNET) == 0 && RunShell("ip link set lo up").exitCode == 0;
}

}  // namespace tessaly::test
