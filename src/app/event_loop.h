#pragma once
// The window thread as the core sees it: one thread that runs tasks and timers in order. The GUI
// implements it with Qt's event loop; the console front-end and the tests use PlainEventLoop.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace tessaly::app {

class EventLoop {
 public:
  virtual ~EventLoop() = default;
  // Runs `task` on the window thread later; from any thread.
  virtual void Post(std::function<void()> task) = 0;
  // Runs `task` on the window thread and waits until it has run; at once when called there.
  // False when the loop has stopped, in which case the task did not run (nothing waits on a
  // loop that is gone).
  virtual bool RunSync(std::function<void()> task) = 0;
  // Numbered timers: every `period` the timer handler gets `id`, until KillTimer.
  virtual void SetTimer(int id, std::chrono::milliseconds period) = 0;
  virtual void KillTimer(int id) = 0;
  virtual void SetTimerHandler(std::function<void(int)> handler) = 0;
  virtual bool OnLoopThread() const = 0;
};

class PlainEventLoop final : public EventLoop {
 public:
  PlainEventLoop();
  ~PlainEventLoop() override;

  void Post(std::function<void()> task) override;
  bool RunSync(std::function<void()> task) override;
  void SetTimer(int id, std::chrono::milliseconds period) override;
  void KillTimer(int id) override;
  void SetTimerHandler(std::function<void(int)> handler) override { timerHandler_ = std::move(handler); }
  bool OnLoopThread() const override { return std::this_thread::get_id() == owner_; }

  // Runs tasks and timers until Quit, on the thread that made the loop: the window thread.
  void Run();
  // Runs them until `done` holds after a task or a timer, Quit, or `limit` has passed (tests,
  // and front-ends that wait for one outcome); returns done().
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
  // Makes Run return once the current task is done; tasks waiting in RunSync are released.
  void Quit();
  bool stopped() const;

 private:
  struct Timer {
    std::chrono::milliseconds period;
    std::chrono::steady_clock::time_point next;
  };
  void Loop(const std::function<bool()>* done, std::chrono::steady_clock::time_point until);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::map<int, Timer> timers_;
  std::function<void(int)> timerHandler_;
  const std::thread::id owner_;
  bool quit_ = false;
};

}  // namespace tessaly::app
