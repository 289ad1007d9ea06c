/*
 * Wraps a nonblocking eventfd: Signal adds one to its counter, which makes the descriptor
 * readable, and Drain reads the counter back to zero.
 */
#include "platform/wakeup.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace tessaly::platform {

WakeupSignal::WakeupSignal() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeupSignal::~WakeupSignal() {
  if (fd_ >= 0) close(fd_);
}

void WakeupSignal::Signal() {
  const uint64_t one = 1;
  (void)!write(fd_, &one, sizeof one);  // a full counter is already a wake-up
}

// Reading an eventfd takes and zeroes the whole count; when the count is zero, the read fails at
// once.
void WakeupSignal::Drain() {
  uint64_t count;
  (void)!read(fd_, &count, sizeof count);
}

}  // namespace tessaly::platform
