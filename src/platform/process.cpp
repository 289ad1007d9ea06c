#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <utility>

#include "platform/ascii.h"
#include "platform/files.h"

extern char** environ;

namespace tessaly::platform {
namespace {

// Through syscall(2): the C library's wrappers are missing from some headers.
int pidfd_open(pid_t pid, unsigned int flags) { return static_cast<int>(syscall(SYS_pidfd_open, pid, flags)); }
int pidfd_send_signal(int pidfd, int sig, siginfo_t* info, unsigned int flags) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, info, flags));
}

constexpr size_t kCommLength = 15;  // the kernel keeps this many bytes of a task's name

std::string_view WithoutExe(std::string_view s) {
  if (s.size() >= 4) {
    std::string_view tail = s.substr(s.size() - 4);
    if (tail[0] == '.' && (tail[1] | 0x20) == 'e' && (tail[2] | 0x20) == 'x' && (tail[3] | 0x20) == 'e')
      s.remove_suffix(4);
  }
  return s;
}

std::string BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<ProcessInfo> ReadProcess(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid);
  ProcessInfo info;
  info.pid = pid;
  auto stat = ReadWholeFile(dir + "/stat");
  if (!stat) return std::nullopt;
  // "PID (comm) S ...": the state follows the last ')', since comm may hold anything.
  size_t close = stat->rfind(')');
  if (close != std::string::npos && close + 2 < stat->size()) info.zombie = (*stat)[close + 2] == 'Z';
  if (auto comm = ReadWholeFile(dir + "/comm")) {
    if (!comm->empty() && comm->back() == '\n') comm->pop_back();
    info.comm = std::move(*comm);
  }
  if (auto cmdline = ReadWholeFile(dir + "/cmdline"); cmdline && !cmdline->empty())
    info.argv0Name = BaseName(cmdline->c_str());
  char exe[4096];
  ssize_t n = readlink((dir + "/exe").c_str(), exe, sizeof exe - 1);
  if (n > 0) {
    std::string_view target(exe, static_cast<size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";  // the file was replaced while running
    if (target.ends_with(kDeleted)) target.remove_suffix(kDeleted.size());
    info.exeName = BaseName(target);
    info.exePath = target;
  }
  return info;
}

// A pipe whose read end holds `bytes` and whose write end is closed, so a reader gets exactly
// them and then the end of input. -1 when it cannot be made or the bytes do not fit.
int FilledPipe(const std::string& bytes) {
  if (bytes.size() > kMaxStdinBytes) return -1;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  // Non-blocking: a pipe smaller than usual (the user's pipe budget spent) fails instead of hanging.
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fds[1], bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fds[1]);
  if (done < bytes.size()) {
    close(fds[0]);
    return -1;
  }
  return fds[0];
}

bool WaitReadable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int rc = poll(&p, 1, timeoutMs);
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0;
  }
}

}  // namespace

// --- started programs ---

std::optional<Process> Process::Start(const std::vector<std::string>& argv, const StartOptions& options) {
  if (argv.empty() || argv[0].empty()) return std::nullopt;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int input = -1;
  if (options.stdinBytes && (input = FilledPipe(*options.stdinBytes)) < 0) return std::nullopt;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling whatever this process blocks or ignores.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.hidden) {
    flags |= POSIX_SPAWN_SETSID;
    if (input < 0) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // dup2 clears close-on-exec on the copy, so only standard input reaches the program.
  if (input >= 0) posix_spawn_file_actions_adddup2(&actions, input, 0);
  if (!options.workingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.workingDir.c_str());
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> envStrings;
  std::vector<char*> env;
  char** envp = environ;
  if (!options.environment.empty()) {
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      std::string_view name = entry.substr(0, entry.find('='));
      bool replaced = std::any_of(options.environment.begin(), options.environment.end(), [&](const std::string& set) {
        return std::string_view(set).substr(0, set.find('=')) == name;
      });
      if (!replaced) envStrings.emplace_back(entry);
    }
    envStrings.insert(envStrings.end(), options.environment.begin(), options.environment.end());
    for (auto& e : envStrings) env.push_back(e.data());
    env.push_back(nullptr);
    envp = env.data();
  }

  pid_t pid = -1;
  bool searchPath = argv[0].find('/') == std::string::npos;
  int rc = searchPath ? posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp)
                      : posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (input >= 0) close(input);
  if (rc != 0) return std::nullopt;
  // The child is ours and unreaped, so its id cannot have been reused yet.
  int fd = pidfd_open(pid, 0);
  if (fd < 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return std::nullopt;
  }
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  return Process(pid, fd);
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::exchange(other.pidfd_, -1)), exitCode_(other.exitCode_) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    if (pidfd_ >= 0) close(pidfd_);
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    exitCode_ = other.exitCode_;
  }
  return *this;
}

Process::~Process() {
  if (pidfd_ < 0) return;
  Reap(false);  // collect it if it has ended, so it does not linger as a zombie
  close(pidfd_);
}

bool Process::Reap(bool block) {
  if (exitCode_) return true;
  siginfo_t info{};
  int rc;
  do {
    rc = waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | (block ? 0 : WNOHANG));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    // Someone else reaped it (or it was never our child): it has ended all the same.
    if (errno == ECHILD) exitCode_ = -1;
    return exitCode_.has_value();
  }
  if (info.si_pid == 0) return false;  // still running
  exitCode_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  return true;
}

bool Process::Running() {
  if (pidfd_ < 0 || exitCode_) return false;
  return !Reap(false);
}

std::optional<int> Process::Wait(std::optional<std::chrono::milliseconds> limit) {
  if (pidfd_ < 0) return exitCode_;
  if (exitCode_) return exitCode_;
  if (limit) {
    auto deadline = std::chrono::steady_clock::now() + *limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (!WaitReadable(pidfd_, static_cast<int>(std::max<int64_t>(left.count(), 0)))) {
        if (left.count() <= 0) return std::nullopt;
        continue;
      }
      break;
    }
  }
  Reap(true);
  return exitCode_;
}

bool Process::Terminate(int exitCode, std::chrono::milliseconds grace) {
  if (pidfd_ < 0) return false;
  if (exitCode_) return true;
  if (pidfd_send_signal(pidfd_, SIGTERM, nullptr, 0) == 0 && !WaitReadable(pidfd_, static_cast<int>(grace.count())))
    pidfd_send_signal(pidfd_, SIGKILL, nullptr, 0);
  Reap(true);
  exitCode_ = exitCode;
  return true;
}

// --- processes by name ---

bool ProcessNameMatches(std::string_view candidate, std::string_view name) {
  if (candidate.empty()) return false;
  std::string_view bareCandidate = WithoutExe(candidate), bareName = WithoutExe(name);
  return EqualsIgnoreAsciiCase(candidate, name) || EqualsIgnoreAsciiCase(bareCandidate, name) || EqualsIgnoreAsciiCase(candidate, bareName) ||
         EqualsIgnoreAsciiCase(bareCandidate, bareName);
}

bool ProcessHasName(const ProcessInfo& p, std::string_view name) {
  if (p.zombie) return false;
  if (ProcessNameMatches(p.exeName, name) || ProcessNameMatches(p.argv0Name, name) ||
      ProcessNameMatches(p.comm, name))
    return true;
  // A long name shows only its first bytes in comm.
  std::string_view bare = WithoutExe(name);
  return p.comm.size() == kCommLength && bare.size() > kCommLength &&
         EqualsIgnoreAsciiCase(p.comm, bare.substr(0, kCommLength));
}

std::optional<std::vector<ProcessInfo>> SnapshotProcesses() {
  DIR* dir = opendir("/proc");
  if (!dir) return std::nullopt;
  std::vector<ProcessInfo> out;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    if (auto info = ReadProcess(static_cast<pid_t>(pid))) out.push_back(std::move(*info));
  }
  closedir(dir);
  return out;
}

namespace {

std::optional<std::filesystem::path> CanonicalDir(const std::filesystem::path& dir) {
  if (dir.empty()) return std::nullopt;
  std::error_code ec;
  auto resolved = std::filesystem::canonical(dir, ec);
  if (ec) return std::nullopt;
  return resolved;
}

// Component-wise, so /opt/pkg2/x does not lie inside /opt/pkg.
bool IsInside(const std::filesystem::path& file, const std::filesystem::path& dir) {
  if (file.empty() || dir.empty()) return false;
  auto f = file.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++f) {
    if (d->empty()) continue;  // the empty last part of a directory written with a trailing slash
    if (f == file.end() || *f != *d) return false;
  }
  return f != file.end();
}

template <class Match>
bool AnyMatching(Match match) {
  auto list = SnapshotProcesses();
  if (!list) return false;
  for (const auto& p : *list)
    if (match(p)) return true;
  return false;
}

template <class Match>
bool KillMatching(Match match, std::chrono::milliseconds grace) {
  auto list = SnapshotProcesses();
  if (!list) return false;
  std::vector<int> asked;
  for (const auto& p : *list) {
    if (!match(p)) continue;
    int fd = pidfd_open(p.pid, 0);
    if (fd < 0) continue;
    // The id may have passed to another process since the snapshot: check the one the pidfd holds.
    auto now = ReadProcess(p.pid);
    if (now && match(*now) && pidfd_send_signal(fd, SIGTERM, nullptr, 0) == 0)
      asked.push_back(fd);
    else
      close(fd);
  }
  auto deadline = std::chrono::steady_clock::now() + grace;
  for (int fd : asked) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!WaitReadable(fd, static_cast<int>(std::max<int64_t>(left.count(), 0)))) {
      pidfd_send_signal(fd, SIGKILL, nullptr, 0);
      WaitReadable(fd, 1000);
    }
    close(fd);
  }
  return true;
}

}  // namespace

bool IsProcessRunning(std::string_view name) { return AnyMatching([&](const ProcessInfo& p) { return ProcessHasName(p, name); }); }

bool IsProcessRunning(std::string_view name, const std::filesystem::path& within) {
  auto inside = CanonicalDir(within);
  return inside && AnyMatching([&](const ProcessInfo& p) { return ProcessHasName(p, name) && IsInside(p.exePath, *inside); });
}

bool KillProcessesByName(std::string_view name, std::chrono::milliseconds grace) {
  return KillMatching([&](const ProcessInfo& p) { return ProcessHasName(p, name); }, grace);
}

bool KillProcessesByName(std::string_view name, const std::filesystem::path& within, std::chrono::milliseconds grace) {
  auto inside = CanonicalDir(within);
  if (!inside) return SnapshotProcesses().has_value();  // nothing can lie in a directory that is not there
  return KillMatching([&](const ProcessInfo& p) { return ProcessHasName(p, name) && IsInside(p.exePath, *inside); },
                      grace);
}

}  // namespace tessaly::platform
