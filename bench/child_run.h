#pragma once
// Runs a piece of a benchmark in a fresh process and measures it there: wall time and peak memory.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>

namespace tessaly::bench {

struct Figures {
  double ms = 0;
  double peakMiB = 0;
  bool ok = true;
};

inline Figures InChild(const std::function<int()>& body) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  return {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
          usage.ru_maxrss / 1024.0, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

// The fastest of `runs`; ok only when every run succeeded.
inline Figures Best(const std::function<int()>& body, int runs = 3) {
  Figures best{1e18, 0, true};
  for (int i = 0; i < runs; ++i) {
    Figures f = InChild(body);
    const bool ok = best.ok && f.ok;
    if (f.ms < best.ms) best = f;
    best.ok = ok;
  }
  return best;
}

}  // namespace tessaly::bench
