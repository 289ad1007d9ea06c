#pragma once
// For tests that play a hostile local user: a second user of the test's own, things planted where
// a state file belongs, and reads run in a child process where a hang or an abort cannot take the
// test binary down.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "support/test_util.h"

namespace tessaly::test {

// A user made with useradd for the test (with a home of its own), removed with userdel at the end.
class SecondUser {
 public:
  SecondUser() {
    static std::atomic<int> serial{0};
    name_ = "tsly" + std::to_string(getpid()) + "x" + std::to_string(serial++);
    home_ = std::filesystem::temp_directory_path() / ("tessaly-user-" + name_);
    // Tests running side by side take turns at the user database: a busy lock is tried again.
    for (int attempt = 0; attempt < 50 && !getpwnam(name_.c_str()); ++attempt) {
      if (attempt) usleep(100000);
      RunShell("useradd --create-home --home-dir '" + home_.string() + "' --shell /usr/sbin/nologin --user-group " +
               name_ + " >/dev/null 2>&1");
    }
    if (const passwd* pw = getpwnam(name_.c_str())) {
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
    }
  }
  ~SecondUser() {
    for (int attempt = 0; attempt < 50 && getpwnam(name_.c_str()); ++attempt) {
      if (attempt) usleep(100000);
      RunShell("userdel -r " + name_ + " >/dev/null 2>&1");
    }
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
  SecondUser(const SecondUser&) = delete;
  SecondUser& operator=(const SecondUser&) = delete;

  bool ok() const { return uid_ != 0; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  const std::string& name() const { return name_; }
  const std::filesystem::path& home() const { return home_; }
  // Gives `path` (not following a link) to this user.
  void Own(const std::filesystem::path& path) const { (void)!lchown(path.c_str(), uid_, gid_); }

 private:
  std::string name_;
  std::filesystem::path home_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// What a hostile user (or an accident) may leave where a state file belongs.
enum class Planted { kSymlinkToFile, kSymlinkToDevZero, kFifo, kDirectory, kDevZeroBound, kOversized };

inline const char* NameOf(Planted p) {
  switch (p) {
    case Planted::kSymlinkToFile: return "a symbolic link to a regular file";
    case Planted::kSymlinkToDevZero: return "a symbolic link to /dev/zero";
    case Planted::kFifo: return "a FIFO";
    case Planted::kDirectory: return "a directory";
    case Planted::kDevZeroBound: return "/dev/zero bound over it";
    case Planted::kOversized: return "a regular file past the cap";
  }
  return "?";
}

// Puts `kind` at `path`; `valid` is what a real file there would hold (the link's target holds it,
// an oversized file repeats it past `cap`). kDevZeroBound leaves a file for RunInChild to bind over.
inline void Plant(Planted kind, const std::filesystem::path& path, const std::string& valid, size_t cap) {
  std::filesystem::create_directories(path.parent_path());
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  switch (kind) {
    case Planted::kSymlinkToFile: {
      auto target = path.parent_path() / (path.filename().string() + ".elsewhere");
      WriteFile(target, valid);
      std::filesystem::create_symlink(target, path);
      break;
    }
    case Planted::kSymlinkToDevZero: std::filesystem::create_symlink("/dev/zero", path); break;
    case Planted::kFifo: mkfifo(path.c_str(), 0600); break;
    case Planted::kDirectory: std::filesystem::create_directory(path); break;
    case Planted::kDevZeroBound: WriteFile(path, valid); break;
    case Planted::kOversized: {
      std::ofstream out(path, std::ios::binary);
      std::string block = valid.empty() ? std::string(4096, 'x') : valid;
      for (size_t n = 0; n <= cap; n += block.size()) out << block;
      break;
    }
  }
}

// Runs `body` in a forked child and tells how it ended: "exit N", "signal N", or "hung" when it
// was still running after a minute and had to be killed. With `bindDevZeroOver`, the child first
// binds /dev/zero over that file in a mount namespace of its own.
inline std::string RunInChild(const std::function<int()>& body, const std::filesystem::path* bindDevZeroOver = nullptr) {
  pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    if (bindDevZeroOver) {
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("/dev/zero", bindDevZeroOver->c_str(), nullptr, MS_BIND, nullptr) != 0)
        _exit(120);
    }
    _exit(body());
  }
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  pollfd p{pidfd, POLLIN, 0};
  bool ended = pidfd >= 0 && poll(&p, 1, 60000) > 0;
  if (!ended && pidfd >= 0) syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  if (pidfd >= 0) close(pidfd);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!ended) return "hung";
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  return "signal " + std::to_string(WTERMSIG(status));
}

// Sets the umask for the scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
  ~ScopedUmask() { umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

inline mode_t ModeOf(const std::filesystem::path& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

inline uid_t OwnerOf(const std::filesystem::path& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

}  // namespace tessaly::test
