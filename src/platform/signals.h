#pragma once
// SIGINT, SIGTERM and SIGHUP as a descriptor to watch instead of an end without clean-up: a window
// thread's loop reads them like any other event.
namespace tessaly::platform {

class TerminationSignals {
 public:
  // Blocks them in the calling thread, and so in every thread it starts later:
  // make it first thing in main, before any thread exists. Programs started later get the
  // default mask back.
  TerminationSignals();
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  int fd() const { return fd_; }  // readable while a signal is pending; -1 when none could be made
  // Takes the pending signals; true when there was one.
  bool Take();

 private:
  int fd_ = -1;
};

}  // namespace tessaly::platform
