#pragma once
// Objects shared by name with other programs on the machine.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <semaphore.h>

namespace tessaly::platform {

struct InstanceLockResult;

// The single-instance lock "CTESSALYBWM": an flock on a file of mode 0600 in a directory only
// its user can change, so it is freed whenever its holder ends, however it ends, and no other
// user can take it. Started programs do not inherit it.
class InstanceLock {
 public:
  static InstanceLockResult Acquire(const std::filesystem::path& lockFile);
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

struct InstanceLockResult {
  std::optional<InstanceLock> lock;  // held for as long as it lives
  bool heldByAnother = false;        // another copy runs
  std::string error;                 // neither: why the lock file cannot be used, naming it

  explicit operator bool() const { return lock.has_value(); }
};

// An auto-reset event over a POSIX named semaphore: Signal posts only while the value is 0, so
// any number of signals before a wait release one waiter once.
class NamedEvent {
 public:
  // The event "exitdnsrecv@". Under TESSALY_HOME its name carries a tag of that directory, so
  // separate state roots do not share it.
  static std::string ExitDnsRecvName();

  static std::optional<NamedEvent> CreateOrOpen(const std::string& name);
  static void Remove(const std::string& name);  // unlinks the name (tests, uninstall)

  NamedEvent(NamedEvent&& other) noexcept;
  NamedEvent& operator=(NamedEvent&&) = delete;
  NamedEvent(const NamedEvent&) = delete;
  ~NamedEvent();  // closes; the name stays for the other programs

  bool Signal();
  // Forgets signals given before now; a waiter calls it before it starts waiting.
  void Drain();
  // True when signalled within `limit` (or at all, without one).
  bool Wait(std::optional<std::chrono::milliseconds> limit = std::nullopt);

 private:
  explicit NamedEvent(sem_t* sem) : sem_(sem) {}
  sem_t* sem_ = nullptr;
};

}  // namespace tessaly::platform
