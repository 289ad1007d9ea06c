#pragma once
// A descriptor that becomes readable when any thread signals it: how a worker wakes an event loop
// that watches descriptors, without handing it objects of its own.
namespace tessaly::platform {

class WakeupSignal {
 public:
  WakeupSignal();
  ~WakeupSignal();
  WakeupSignal(const WakeupSignal&) = delete;
  WakeupSignal& operator=(const WakeupSignal&) = delete;

  int fd() const { return fd_; }
  void Signal();  // from any thread
  void Drain();   // by the loop, before it looks for work

 private:
  int fd_ = -1;
};

}  // namespace tessaly::platform
