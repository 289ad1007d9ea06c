/*
 * Supplies the real-time Clock, where Now and Sleep use the steady clock and WallNow the calendar
 * clock.
 */
#include "platform/clock.h"

#include <thread>

namespace tessaly::platform {
namespace {

class RealClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point WallNow() override { return std::chrono::system_clock::now(); }
  // With a token the pause ends early when it is cancelled; without one it always runs its full
  // length and returns false.
  bool Sleep(std::chrono::milliseconds duration, CancelToken* cancel) override {
    const auto until = std::chrono::steady_clock::now() + duration;
    if (cancel) return cancel->WaitUntil(until);
    std::this_thread::sleep_until(until);
    return false;
  }
  // Real time passes anyway, so one wait of the whole slice suffices and its result is not needed.
  void WaitForEvents(std::chrono::milliseconds slice, const std::function<bool(std::chrono::milliseconds)>& wait) override {
    wait(slice);
  }
};

}  // namespace

// One shared clock, created on first use.
Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

}  // namespace tessaly::platform
