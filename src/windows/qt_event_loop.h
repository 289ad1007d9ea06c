#pragma once
// The window thread on Qt's event loop. A handler (a command, a button's action, a tray action)
// runs to its end before the next one starts, even when it waits in a modal box's own event loop:
// what arrives meanwhile waits its turn.
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "app/event_loop.h"
#include "platform/wakeup.h"

namespace tessaly::windows {

class QtEventLoop final : public QObject, public app::EventLoop {
  Q_OBJECT

 public:
  QtEventLoop();  // on the thread that runs Qt's event loop
  ~QtEventLoop() override;

  void Post(std::function<void()> task) override;
  bool RunSync(std::function<void()> task) override;
  void SetTimer(int id, std::chrono::milliseconds period) override;
  void KillTimer(int id) override;
  void SetTimerHandler(std::function<void(int)> handler) override { timerHandler_ = std::move(handler); }
  bool OnLoopThread() const override { return std::this_thread::get_id() == owner_; }

  // No more tasks: what is queued is dropped and every RunSync that waits for one returns.
  void Stop();
  // Whether a handler is running (perhaps inside a modal box).
  bool busy() const { return depth_ > 0; }

 private:
  struct Waiter {
    bool started = false;
    bool done = false;
  };
  void Schedule();
  void Pump();

  // Workers wake the loop through a descriptor it watches: nothing of Qt's crosses threads, and
  // the queue below is all they share, under the mutex.
  platform::WakeupSignal wakeup_;
  QSocketNotifier notifier_;
  std::mutex mutex_;
  std::condition_variable finished_;
  std::deque<std::function<void()>> tasks_;
  bool stopped_ = false;
  int depth_ = 0;  // the loop thread's alone
  std::map<int, std::unique_ptr<QTimer>> timers_;
  std::set<int> ticking_;  // timers whose tick waits to run
  std::function<void(int)> timerHandler_;
  const std::thread::id owner_;
};

}  // namespace tessaly::windows
