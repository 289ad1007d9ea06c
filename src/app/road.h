#pragma once
// A road is one run of the connection's work: from the login button to connected, and on through
// the connection's own workers (keepalive, re-login, relaunch). It has an identity and a token:
// logout, exit, a signal or a refused certificate call it off, which ends its exchanges and pauses,
// and makes every outcome it still reports stale. The next login starts a new road.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/cancel.h"
#include "platform/clock.h"
#include "platform/registry.h"

namespace tessaly::app {

class Roads {
 public:
  // Workers read time from `clock` and keep gateway pins in `registry` (which must outlive them).
  Roads(platform::Clock& clock, const platform::Registry& registry);
  ~Roads();  // calls everything off and joins every worker
  Roads(const Roads&) = delete;
  Roads& operator=(const Roads&) = delete;

  uint64_t current() const;
  platform::CancelTokenPtr token() const;  // the current road's

  // Runs `body` on a worker of the current road: its exchanges end when the road is called off,
  // and RoadOfThisThread() tells which road it works for.
  void Start(std::function<void()> body);
  // Runs `body` on a worker that belongs to no road (the clean-up after one): it has a token of
  // its own, called off only by Shutdown.
  void StartDetached(std::function<void()> body);

  // Calls the current road off and begins a new one; returns the old road's identity.
  uint64_t CallOff();
  // Waits until no worker of `road` (or of any earlier road) runs any more: none of them can
  // still send anything. Must not be called by one of those workers. With `bound`, waits at most
  // that long (a worker may wait for the user, whose box stays open); false when some still run.
  bool WaitForRoadsUpTo(uint64_t road, std::optional<std::chrono::milliseconds> bound = std::nullopt);

  // Calls off every road and the detached workers after `grace`, then joins them all.
  void Shutdown(std::chrono::milliseconds grace);

  // The road the calling worker belongs to, and its token; 0 and nullptr on a thread that is no
  // road's worker.
  static uint64_t RoadOfThisThread();
  static platform::CancelToken* TokenOfThisThread();

 private:
  struct Worker {
    uint64_t road = 0;  // 0: detached
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void Launch(uint64_t road, platform::CancelTokenPtr token, std::function<void()> body);
  void ReapLocked();

  platform::Clock& clock_;
  const platform::Registry& registry_;
  mutable std::mutex mutex_;
  std::condition_variable finished_;
  uint64_t current_ = 1;
  platform::CancelTokenPtr token_;
  platform::CancelTokenPtr detachedToken_;
  std::vector<Worker> workers_;
};

}  // namespace tessaly::app
