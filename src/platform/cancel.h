#pragma once
// A flag that calls off work on other threads: exchanges, pauses, process waits. Whoever waits
// looks at it often enough to end within a fraction of a second.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace tessaly::platform {

class CancelToken {
 public:
  void Cancel() {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    wake_.notify_all();
  }
  bool cancelled() const { return cancelled_.load(); }

  // Waits until cancelled or `deadline`; true when cancelled.
  template <class ClockType, class Duration>
  bool WaitUntil(std::chrono::time_point<ClockType, Duration> deadline) {
    std::unique_lock lock(mutex_);
    return wake_.wait_until(lock, deadline, [&] { return cancelled_.load(); });
  }

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
};

using CancelTokenPtr = std::shared_ptr<CancelToken>;

}  // namespace tessaly::platform
