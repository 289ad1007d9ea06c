#pragma once
// Programs the client starts, and the processes it finds by name.
//
// A started program is held through a pidfd, so that a process id that the system has handed to
// another process since is never signalled.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly::platform {

struct StartOptions {
  // Hidden: standard input, output and error on /dev/null, and a session of its own, so the
  // program neither writes to the user's terminal nor dies with it.
  bool hidden = true;
  std::filesystem::path workingDir;  // empty: the caller's
  std::vector<std::string> environment;  // "NAME=value" entries set on top of the caller's
  // Bytes the program finds on its standard input, which then ends: a pipe filled before the
  // program starts, so a secret never has to go on its command line. At most kMaxStdinBytes.
  std::optional<std::string> stdinBytes;
};

inline constexpr size_t kMaxStdinBytes = 64 * 1024;  // what a pipe holds without a reader

// How long a process asked to end may take to clean up before it is killed.
inline constexpr std::chrono::milliseconds kTerminateGrace{2000};

class Process {
 public:
  // Starts argv[0] (looked up in PATH when it has no "/") with exactly these arguments; no shell
  // is involved. Nothing when the program could not be started.
  static std::optional<Process> Start(const std::vector<std::string>& argv, const StartOptions& options = {});

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();  // neither waits nor kills

  pid_t pid() const { return pid_; }
  bool Running();
  // The exit code once the process has ended; nothing when `limit` passed first.
  // Without a limit it waits for as long as the process runs.
  std::optional<int> Wait(std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // Ends the process: SIGTERM, so it can clean up (a tunnel removes its adapter and routes), and
  // SIGKILL when it is still there after `grace`. Its exit code becomes `exitCode`. True when it
  // has ended (also when it had ended by itself before).
  bool Terminate(int exitCode, std::chrono::milliseconds grace = kTerminateGrace);

 private:
  Process(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  bool Reap(bool block);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> exitCode_;
};

// Name rule for processes: a process has the name when the base name of its executable, of its
// argv[0] or its comm matches, ignoring ASCII case, with a trailing ".exe" optional on either
// side. Zombies are not running.
bool ProcessNameMatches(std::string_view candidate, std::string_view name);

struct ProcessInfo {
  pid_t pid = 0;
  std::string exeName;   // base name of /proc/PID/exe, when it may be read
  std::string argv0Name;  // base name of argv[0]
  std::string comm;      // /proc/PID/comm (at most 15 bytes)
  bool zombie = false;
  std::filesystem::path exePath;  // /proc/PID/exe as the kernel resolved it, when it may be read
};

// Every process in /proc; nothing when /proc cannot be read.
std::optional<std::vector<ProcessInfo>> SnapshotProcesses();
bool ProcessHasName(const ProcessInfo& process, std::string_view name);

// Any process with that name, wherever it runs from.
bool IsProcessRunning(std::string_view name);
// Ends every process with that name as Terminate does (all asked at once, then killed together
// after the grace). True when the process list could be walked.
bool KillProcessesByName(std::string_view name, std::chrono::milliseconds grace = kTerminateGrace);

// The same, restricted to processes whose executable (/proc/PID/exe) lies inside `within`, at any
// depth: a process of that name started from anywhere else, by anyone, neither counts nor is
// signalled. A script counts by its interpreter, so it lies where the interpreter does. An empty
// or missing `within` matches nothing.
bool IsProcessRunning(std::string_view name, const std::filesystem::path& within);
bool KillProcessesByName(std::string_view name, const std::filesystem::path& within,
                         std::chrono::milliseconds grace = kTerminateGrace);

}  // namespace tessaly::platform
