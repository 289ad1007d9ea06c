/*
 * Runs tasks on the Qt thread: workers queue them in a mutex-guarded deque and signal a descriptor
 * watched by a QSocketNotifier, whose slot drains it and pumps. RunSync queues a wrapper and
 * blocks on finished_ until the task ran or Stop dropped it unstarted. Timer ticks are posted as
 * tasks, so timer handlers run in the same order as everything else.
 */
#include "windows/qt_event_loop.h"

#include <limits>

namespace tessaly::windows {

QtEventLoop::QtEventLoop() : notifier_(wakeup_.fd(), QSocketNotifier::Read), owner_(std::this_thread::get_id()) {
  QObject::connect(&notifier_, &QSocketNotifier::activated, this, [this] {
    // Drained before pumping, so a Signal arriving during Pump leaves the descriptor readable and
    // triggers another pass.
    wakeup_.Drain();
    Pump();
  });
}

QtEventLoop::~QtEventLoop() { Stop(); }

void QtEventLoop::Schedule() { wakeup_.Signal(); }

void QtEventLoop::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    tasks_.push_back(std::move(task));
  }
  Schedule();
}

bool QtEventLoop::RunSync(std::function<void()> task) {
  if (OnLoopThread()) {
    task();
    return true;
  }
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    // started is set under the mutex so the wait below can tell a task still queued from one
    // already running.
    tasks_.push_back([this, waiter, &task] {
      {
        std::lock_guard inner(mutex_);
        waiter->started = true;
      }
      task();
      {
        std::lock_guard inner(mutex_);
        waiter->done = true;
      }
      // All waiters share one condition variable; each rechecks its own Waiter.
      finished_.notify_all();
    });
  }
  Schedule();
  std::unique_lock lock(mutex_);
  // A task that has started is waited for even when the loop stops meanwhile: it uses the
  // caller's values.
  finished_.wait(lock, [&] { return waiter->done || (stopped_ && !waiter->started); });
  return waiter->done;
}

void QtEventLoop::Pump() {
  if (depth_ > 0) return;  // the running handler pumps when it returns
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (stopped_ || tasks_.empty()) return;
      // Run outside the lock, so a task may Post without deadlocking.
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    ++depth_;
    task();
    --depth_;
  }
}

void QtEventLoop::Stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    dropped.swap(tasks_);
  }
  finished_.notify_all();
  timers_.clear();
}

void QtEventLoop::SetTimer(int id, std::chrono::milliseconds period) {
  auto& timer = timers_[id];
  if (!timer) {
    timer = std::make_unique<QTimer>();
    QObject::connect(timer.get(), &QTimer::timeout, this, [this, id] {
      // A timer that fires repeatedly while the loop is busy queues a single tick.
      if (!ticking_.insert(id).second) return;  // one tick waits already
      Post([this, id] {
        ticking_.erase(id);
        // A tick queued before KillTimer finds the id gone and calls nothing.
        if (timers_.count(id) && timerHandler_) timerHandler_(id);
      });
    });
  }
  // QTimer counts in int milliseconds: a longer period does not come due within any run.
  if (period.count() > std::numeric_limits<int>::max()) {
    timer->stop();
    return;
  }
  timer->start(static_cast<int>(period.count()));
}

void QtEventLoop::KillTimer(int id) {
  timers_.erase(id);
  ticking_.erase(id);
}

}  // namespace tessaly::windows
