/*
 * Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and delivers them through a non-blocking
 * signalfd, so they are read as events rather than ending the process.
 */
#include "platform/signals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace tessaly::platform {
namespace {

sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);  // the session or terminal went: the tunnel must not outlive it
  return set;
}

}  // namespace

TerminationSignals::TerminationSignals() {
  const sigset_t set = TerminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

TerminationSignals::~TerminationSignals() {
  if (fd_ >= 0) close(fd_);
}

// Drains every queued signal; the non-blocking read fails once none is left, so Take never waits.
bool TerminationSignals::Take() {
  bool took = false;
  signalfd_siginfo info;
  while (fd_ >= 0 && read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) took = true;
  return took;
}

}  // namespace tessaly::platform
