/*
 * Wraps two machine-wide objects: a single-instance lock held as an flock on a private lock file,
 * and an auto-reset event over a POSIX named semaphore. A move swaps the handle for an empty
 * value, so only the last owner closes it.
 */
#include "platform/named_objects.h"

#include "platform/files.h"
#include "platform/paths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <utility>

namespace tessaly::platform {

InstanceLockResult InstanceLock::Acquire(const std::filesystem::path& lockFile) {
  InstanceLockResult result;
  int fd = OpenLockFile(lockFile, result.error);
  if (fd < 0) return result;
  // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK instead of waiting; on
  // either failure the descriptor is closed so nothing stays open.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    close(fd);
    if (error == EWOULDBLOCK)
      result.heldByAnother = true;
    else
      result.error = "cannot lock " + lockFile.string() + ": " + std::strerror(error);
    return result;
  }
  result.lock.emplace(InstanceLock(fd));
  return result;
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) close(fd_);
}

std::string NamedEvent::ExitDnsRecvName() {
  std::string name = "/exitdnsrecv@";
  if (const char* home = EnvValue("TESSALY_HOME")) {
    // FNV-1a: stable across builds and processes, unlike std::hash.
    uint64_t h = 1469598103934665603ull;
    // With TESSALY_HOME set, the name becomes "/exitdnsrecv@." followed by the hash's 16 hex
    // digits; without it, just "/exitdnsrecv@".
    for (const char* p = home; *p; ++p) h = (h ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
    char tag[24];
    std::snprintf(tag, sizeof tag, ".%016llx", static_cast<unsigned long long>(h));
    name += tag;
  }
  return name;
}

std::optional<NamedEvent> NamedEvent::CreateOrOpen(const std::string& name) {
  // Other users' programs (the tunnel package's resolver) open it too.
  mode_t old = umask(0);
  sem_t* sem = sem_open(name.c_str(), O_CREAT, 0666, 0);
  umask(old);
  if (sem == SEM_FAILED) return std::nullopt;
  return NamedEvent(sem);
}

void NamedEvent::Remove(const std::string& name) { sem_unlink(name.c_str()); }

NamedEvent::NamedEvent(NamedEvent&& other) noexcept : sem_(std::exchange(other.sem_, nullptr)) {}

NamedEvent::~NamedEvent() {
  if (sem_) sem_close(sem_);
}

bool NamedEvent::Signal() {
  int value = 0;
  // Posting only while the value is 0 keeps it at most 1, so repeated signals collapse into a
  // single release.
  if (sem_getvalue(sem_, &value) != 0) return false;
  return value > 0 || sem_post(sem_) == 0;
}

void NamedEvent::Drain() {
  // Takes until sem_trywait fails, leaving the count at 0.
  while (sem_trywait(sem_) == 0) {
  }
}

bool NamedEvent::Wait(std::optional<std::chrono::milliseconds> limit) {
  int rc;
  if (!limit) {
    // An interrupted wait is resumed rather than reported as failure.
    do rc = sem_wait(sem_);
    while (rc != 0 && errno == EINTR);
    return rc == 0;
  }
  timespec deadline{};
  // The deadline is on the monotonic clock, so changes to the wall clock do not stretch or cut the
  // wait. E.g. 2500 ms from tv_nsec 900000000 gives ns 1400000000, so tv_sec grows by 3 and
  // tv_nsec becomes 400000000.
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  long long ns = deadline.tv_nsec + static_cast<long long>(limit->count()) % 1000 * 1000000;
  deadline.tv_sec += static_cast<time_t>(limit->count() / 1000 + ns / 1000000000);
  deadline.tv_nsec = static_cast<long>(ns % 1000000000);
  do rc = sem_clockwait(sem_, CLOCK_MONOTONIC, &deadline);
  while (rc != 0 && errno == EINTR);
  return rc == 0;
}

}  // namespace tessaly::platform
