// Stand-in for the tunnel package's name-resolution helper: it runs until the client signals
// "exitdnsrecv@" at a disconnect.
#include <cstdio>

#include "platform/named_objects.h"

int main() {
  using tessaly::platform::NamedEvent;
  auto event = NamedEvent::CreateOrOpen(NamedEvent::ExitDnsRecvName());
  if (!event) {
    std::perror("exitdnsrecv@");
    return 1;
  }
  event->Drain();  // a signal from an earlier disconnect is not for this run
  return event->Wait() ? 0 : 1;
}
