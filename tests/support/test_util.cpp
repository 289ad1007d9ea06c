/*
 * POSIX-based helpers for the tests. They provide a mkdtemp directory removed recursively when
 * destroyed, an environment variable set for a scope and then restored, a shell command run
 * through popen with its output captured, whole-file reads and writes, and a fallback runtime
 * directory.
 */
#include "support/test_util.h"

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tessaly::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tessaly-test.XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place, so it works on the string's own buffer. Nothing can go
  // on without the directory, hence the throw.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload, so that the destructor never throws.
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // A previous value is remembered only if one was set, so the destructor unsets a variable that
  // was absent before.
  if (const char* v = getenv(name_.c_str())) old_ = v;
  if (value)
    setenv(name_.c_str(), value->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    setenv(name_.c_str(), old_->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

CommandResult RunShell(const std::string& command) {
  CommandResult r;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return r;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  int status = pclose(p);
  // A command ended by a signal, or a failed pclose, gives -1.
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream flushes and closes at the end of the statement.
  std::ofstream(path, std::ios::binary) << bytes;
}

void EnsureRuntimeDirectory(const std::filesystem::path& fallback) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An empty value counts as unset.
  if (runtime && *runtime) return;
  std::filesystem::create_directories(fallback);
  std::filesystem::permissions(fallback, std::filesystem::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", fallback.c_str(), 1);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  // A file that cannot be opened yields an empty string, not an error.
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tessaly::test
