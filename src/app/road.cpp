/*
 * Runs connection work on threads that are grouped into numbered roads, each road with a cancel
 * token. Start and StartDetached launch workers under the mutex. Each worker stores its road and
 * token in thread-locals, runs its body inside an exchange context and a box scope tied to that
 * token, then sets its done flag and wakes any waiters. CallOff cancels the current token, swaps
 * in a fresh one and advances the number. WaitForRoadsUpTo and Shutdown wait on the done flags,
 * and finished workers are joined and dropped when a new one is launched or at shutdown.
 */
#include "app/road.h"

#include "gateway/http.h"
#include "platform/message_box.h"

namespace tessaly::app {
namespace {
// Set once at the top of each worker; they stay 0 and null on any other thread, which
// RoadOfThisThread and TokenOfThisThread then report.
thread_local uint64_t t_road = 0;
thread_local platform::CancelToken* t_token = nullptr;
}  // namespace

Roads::Roads(platform::Clock& clock, const platform::Registry& registry)
    : clock_(clock),
      registry_(registry),
      token_(std::make_shared<platform::CancelToken>()),
      detachedToken_(std::make_shared<platform::CancelToken>()) {}

Roads::~Roads() { Shutdown(std::chrono::milliseconds(0)); }

uint64_t Roads::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

platform::CancelTokenPtr Roads::token() const {
  std::lock_guard lock(mutex_);
  return token_;
}

uint64_t Roads::RoadOfThisThread() { return t_road; }
platform::CancelToken* Roads::TokenOfThisThread() { return t_token; }

// The caller holds mutex_. Workers that are still running are kept for a later call.
void Roads::ReapLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (*it->done) {
      it->thread.join();  // it has returned from its body: this does not wait
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void Roads::Launch(uint64_t road, platform::CancelTokenPtr token, std::function<void()> body) {
  ReapLocked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  platform::Clock* clock = &clock_;
  const platform::Registry* registry = &registry_;
  std::thread thread([this, road, token = std::move(token), body = std::move(body), done, clock, registry] {
    t_road = road;
    t_token = token.get();
    {
      gateway::ScopedExchangeContext context({token.get(), clock, registry});
      // What a called-off road would still show or ask is dropped.
      platform::ScopedBoxesCancelledBy boxes(road ? token.get() : nullptr);
      body();
    }
    {
      // done is set under the mutex so that a waiter cannot test its predicate and then miss this
      // notify.
      std::lock_guard lock(mutex_);
      *done = true;
    }
    finished_.notify_all();
  });
  workers_.push_back({road, std::move(thread), std::move(done)});
}

void Roads::Start(std::function<void()> body) {
  std::lock_guard lock(mutex_);
  Launch(current_, token_, std::move(body));
}

void Roads::StartDetached(std::function<void()> body) {
  std::lock_guard lock(mutex_);
  Launch(0, detachedToken_, std::move(body));
}

// Returns the road just called off. With current_ starting at 1, the first call returns 1 and the
// next Start runs on road 2.
uint64_t Roads::CallOff() {
  std::lock_guard lock(mutex_);
  token_->Cancel();
  token_ = std::make_shared<platform::CancelToken>();
  return current_++;
}

bool Roads::WaitForRoadsUpTo(uint64_t road, std::optional<std::chrono::milliseconds> bound) {
  std::unique_lock lock(mutex_);
  auto ended = [&] {
    for (const auto& w : workers_)
      if (w.road != 0 && w.road <= road && !*w.done) return false;
    return true;
  };
  if (!bound) {
    finished_.wait(lock, ended);
    return true;
  }
  return finished_.wait_for(lock, *bound, ended);
}

void Roads::Shutdown(std::chrono::milliseconds grace) {
  const uint64_t last = CallOff();
  WaitForRoadsUpTo(last);
  // Clean-ups get a moment to finish what they tell the gateway and the system; then they end too.
  std::unique_lock lock(mutex_);
  auto cleanedUp = [&] {
    for (const auto& w : workers_)
      if (!*w.done) return false;
    return true;
  };
  // Detached workers get up to `grace`. Past that, their token is cancelled and the wait goes on
  // without a bound, so every worker has ended before ReapLocked joins them. The destructor passes
  // a grace of zero.
  if (!finished_.wait_for(lock, grace, cleanedUp)) {
    detachedToken_->Cancel();
    finished_.wait(lock, cleanedUp);
  }
  ReapLocked();
}

}  // namespace tessaly::app
