#pragma once
// A clock for tests that runs ahead of real time: a pause costs nothing, and a wait for outside
// events that stays uneventful for a short real while counts as the whole wait. Hours of keepalive
// pass in seconds, while exchanges still go over real sockets.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/clock.h"

namespace tessaly::test {

class FastClock final : public platform::Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now() + ahead(); }
  std::chrono::system_clock::time_point WallNow() override { return std::chrono::system_clock::now() + ahead(); }
  bool Sleep(std::chrono::milliseconds duration, platform::CancelToken* cancel) override {
    if (cancel && cancel->cancelled()) return true;
    {
      std::lock_guard lock(mutex_);
      pauses_.push_back(duration);
    }
    aheadMs_ += duration.count();
    return false;
  }
  void WaitForEvents(std::chrono::milliseconds slice,
                     const std::function<bool(std::chrono::milliseconds)>& wait) override {
    const auto real = std::min(slice, kRealSlice);
    if (!wait(real) && slice > real) aheadMs_ += (slice - real).count();
  }

  // Every pause asked for, in order.
  std::vector<std::chrono::milliseconds> pauses() const {
    std::lock_guard lock(mutex_);
    return pauses_;
  }

 private:
  // Long enough for a loaded machine's loopback answer, short enough that a 3 s stall passes in
  // well under a real second.
  static constexpr std::chrono::milliseconds kRealSlice{50};
  std::chrono::milliseconds ahead() const { return std::chrono::milliseconds(aheadMs_.load()); }

  std::atomic<int64_t> aheadMs_{0};
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> pauses_;
};

}  // namespace tessaly::test
