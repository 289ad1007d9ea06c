#pragma once
// Name resolution that can be called off: the system's resolver cannot be interrupted, so it runs
// on a thread of its own whose answer is dropped when nobody waits for it any more.
#include <string>

#include "platform/cancel.h"

namespace tessaly::platform {

struct Ipv4Lookup {
  int status = 0;      // 0, or getaddrinfo's EAI_ error
  std::string dotted;  // the first IPv4 address, when status is 0
  bool calledOff = false;
  // The resolver itself failed (a system error, no memory), rather than the name.
  bool ResolverFailed() const;
};

Ipv4Lookup ResolveIpv4(const std::string& host, CancelToken* cancel);

}  // namespace tessaly::platform
