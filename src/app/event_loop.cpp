/*
 * Implements PlainEventLoop as one task queue and a map of numbered timers, guarded by one mutex
 * and served by Loop. Post and RunSync append to the queue and wake the loop, and SetTimer
 * schedules by steady-clock deadlines. Quit sets the stop flag and discards queued tasks, which
 * releases any worker blocked in RunSync.
 */
#include "app/event_loop.h"

#include <future>

namespace tessaly::app {

using Clock = std::chrono::steady_clock;

PlainEventLoop::PlainEventLoop() : owner_(std::this_thread::get_id()) {}

PlainEventLoop::~PlainEventLoop() { Quit(); }

void PlainEventLoop::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (quit_) return;
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

bool PlainEventLoop::RunSync(std::function<void()> task) {
  // On the loop thread the task runs inline, because queuing it and waiting would deadlock while
  // the loop is blocked in this call.
  if (OnLoopThread()) {
    task();
    return true;
  }
  auto done = std::make_shared<std::promise<bool>>();
  auto result = done->get_future();
  {
    std::lock_guard lock(mutex_);
    if (quit_) return false;
    // The task alone owns the promise: dropping it unrun (Quit) breaks the promise, which
    // releases this caller.
    tasks_.push_back([task = std::move(task), done = std::move(done)] {
      task();
      done->set_value(true);
    });
  }
  wake_.notify_one();
  try {
    return result.get();
  } catch (const std::future_error&) {
    return false;  // the loop stopped before it ran the task
  }
}

namespace {
// `now` + `period`, or the end of time when that is beyond what the clock can hold.
std::chrono::steady_clock::time_point Later(std::chrono::steady_clock::time_point now, std::chrono::milliseconds period) {
  using Clock = std::chrono::steady_clock;
  // This is the time left before the clock's maximum; comparing against it keeps now + period from
  // overflowing for huge periods.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  return period >= room ? Clock::time_point::max() : now + std::chrono::duration_cast<Clock::duration>(period);
}
}  // namespace

void PlainEventLoop::SetTimer(int id, std::chrono::milliseconds period) {
  {
    std::lock_guard lock(mutex_);
    // Setting an existing id replaces its period and restarts it, and the first tick comes one
    // period from now.
    timers_[id] = {period, Later(Clock::now(), period)};
  }
  wake_.notify_one();
}

void PlainEventLoop::KillTimer(int id) {
  std::lock_guard lock(mutex_);
  timers_.erase(id);
}

bool PlainEventLoop::stopped() const {
  std::lock_guard lock(mutex_);
  return quit_;
}

void PlainEventLoop::Quit() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
    dropped.swap(tasks_);  // destroying them breaks their promises: RunSync callers return false
  }
  wake_.notify_all();
}

void PlainEventLoop::Run() { Loop(nullptr, Clock::time_point::max()); }

bool PlainEventLoop::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  if (!done()) Loop(&done, Clock::now() + limit);
  return done();
}

void PlainEventLoop::Loop(const std::function<bool()>* done, Clock::time_point until) {
  std::unique_lock lock(mutex_);
  while (!quit_) {
    // Queued tasks run before any timer is looked at, so a steady stream of posts delays the
    // timers.
    if (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      if (done && (*done)()) return;
      lock.lock();
      continue;
    }
    // The next timer due, if any.
    auto now = Clock::now();
    int due = -1;
    Clock::time_point next = Clock::time_point::max();
    for (auto& [id, timer] : timers_) {
      // The due timer with the lowest id wins, and the scan stops there, so `next` is only
      // complete when nothing is due.
      if (timer.next <= now) {
        due = id;
        break;
      }
      next = std::min(next, timer.next);
    }
    if (due >= 0) {
      // The next tick counts from now, not from the missed deadline, so a timer several periods
      // late fires once.
      timers_[due].next = Later(now, timers_[due].period);
      // The handler is copied under the lock and called without it, so it may post, set or kill
      // timers.
      auto handler = timerHandler_;
      lock.unlock();
      if (handler) handler(due);
      if (done && (*done)()) return;
      lock.lock();
      continue;
    }
    if (now >= until) return;
    next = std::min(next, until);
    // With no timer and no limit this waits for a Post, SetTimer or Quit; a spurious wake only
    // rescans.
    if (next == Clock::time_point::max())
      wake_.wait(lock);
    else
      wake_.wait_until(lock, next);
  }
}

}  // namespace tessaly::app
