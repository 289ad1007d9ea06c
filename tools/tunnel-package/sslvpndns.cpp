// Stand-in for the tunnel package's name-resolution helper: it runs until the client signals
// "exitdnsrecv@" at a disconnect. The tunnel program drains earlier signals before it starts this,
// so a signal that comes before this program waits still ends it.
#include <cstdio>

#include "platform/named_objects.h"

int main() {
  using tessaly::platform::NamedEvent;
  auto event = NamedEvent::CreateOrOpen(NamedEvent::ExitDnsRecvName());
  if (!event) {
    std::perror("exitdnsrecv@");
    return 1;
  }
  return event->Wait() ? 0 : 1;
}
