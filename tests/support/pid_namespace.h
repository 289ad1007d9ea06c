#pragma once
// Runs a piece of a test as process 1 of a PID namespace of its own, with a /proc that shows only
// that namespace: whatever it finds or ends by name is what it started itself, and everything it
// started ends with it.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>

namespace tessaly::test {

// What `body` returned, or nothing when the namespace could not be made (it needs root). The body
// runs in a forked child: it reports through its result, not through gtest assertions.
inline std::optional<std::string> InOwnPidNamespace(const std::function<std::string()>& body) {
  if (geteuid() != 0) return std::nullopt;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  pid_t outer = fork();
  if (outer < 0) {
    close(fds[0]);
    close(fds[1]);
    return std::nullopt;
  }
  if (outer == 0) {
    close(fds[0]);
    // A mount namespace too, so the fresh /proc is seen by this child alone.
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      _exit(100);
    pid_t init = fork();
    if (init < 0) _exit(101);
    if (init == 0) {
      if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) _exit(102);
      std::string result = body();
      for (size_t done = 0; done < result.size();) {
        ssize_t n = write(fds[1], result.data() + done, result.size() - done);
        if (n <= 0) _exit(103);
        done += static_cast<size_t>(n);
      }
      _exit(0);
    }
    close(fds[1]);
    int status = 0;
    while (waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 104);
  }
  close(fds[1]);
  std::string result;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    result.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(outer, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return result;
}

}  // namespace tessaly::test
