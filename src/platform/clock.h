#pragma once
// Time as the client reads it. Everything that pauses, times out or dates something asks a Clock,
// so that tests can run hours of keepalive in seconds.
#include <chrono>
#include <cstdint>
#include <functional>

#include "platform/cancel.h"

namespace tessaly::platform {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;

  virtual TimePoint Now() = 0;
  // The calendar time (a date, seconds since the epoch for the gateway).
  virtual std::chrono::system_clock::time_point WallNow() = 0;
  // Pauses for `duration`; returns early, true, when `cancel` is called off.
  virtual bool Sleep(std::chrono::milliseconds duration, CancelToken* cancel) = 0;
  // Waits for outside events for at most `slice`: `wait(ms)` blocks on them for up to ms real
  // milliseconds and tells whether any arrived. A clock that runs faster than real time counts an
  // uneventful wait as the whole slice.
  virtual void WaitForEvents(std::chrono::milliseconds slice, const std::function<bool(std::chrono::milliseconds)>& wait) = 0;
};

// Real time.
Clock& SystemClock();

// Seconds since 1970 on `clock`'s calendar.
inline int64_t UnixSeconds(Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.WallNow().time_since_epoch()).count();
}

}  // namespace tessaly::platform
