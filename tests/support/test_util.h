#pragma once
// Small fixtures shared by the tests.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace tessaly::test {

// A fresh directory, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

struct CommandResult {
  int exitCode = -1;  // -1 when it did not exit by itself
  std::string out;    // standard output (and standard error, when the command says 2>&1)
};
// Runs a shell command line (tests only: the client itself never uses a shell).
CommandResult RunShell(const std::string& command);

void WriteFile(const std::filesystem::path& path, const std::string& bytes);
std::string ReadFile(const std::filesystem::path& path);

// A GUI test binary without a session's runtime directory gets `fallback` (made private) instead.
void EnsureRuntimeDirectory(const std::filesystem::path& fallback);

// Waits, in short steps, until `condition` holds or `limit` has passed; whether it held. For what
// another process does in its own time.
template <class F>
bool Eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

}  // namespace tessaly::test
