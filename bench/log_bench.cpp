// Loading a 100 MB tunnel log (1.3 million GBK lines) beside `wc -l` on the same file: wall time
// and peak memory of each, measured in a child process of its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "state/client_log.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double ms;
  double peakMiB;
};

Figures InChild(const std::function<int()>& body) {
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "child failed\n");
  return {ms, usage.ru_maxrss / 1024.0};
}

Figures Best(const std::function<int()>& body, int runs = 5) {
  std::vector<Figures> all;
  for (int i = 0; i < runs; ++i) all.push_back(InChild(body));
  return *std::min_element(all.begin(), all.end(), [](const Figures& a, const Figures& b) { return a.ms < b.ms; });
}

void Generate(const std::filesystem::path& path, size_t lines) {
  std::ofstream out(path, std::ios::binary);
  // GBK messages of varying length after a 24-character stamp.
  const std::string messages[] = {
      " Initialization Sequence Completed",
      " \xCA\xB9\xD3\xC3 TUN/TAP \xC9\xE8\xB1\xB8 tun0 \xD2\xD1\xB4\xF2\xBF\xAA",
      " TLS: Initial packet from [AF_INET]198.51.100.7:443, sid=5f1e0c2a 9d8b7a6c",
      " Data Channel: cipher 'AES-256-GCM', peer-id: 0, compression: none",
      " \xC1\xAC\xBD\xD3\xB3\xC9\xB9\xA6",
  };
  std::string buffer;
  for (size_t i = 0; i < lines; ++i) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "Sun Dec 13 %02zu:%02zu:%02zu 2026", i / 3600 % 24, i / 60 % 60, i % 60);
    buffer += stamp;
    buffer += messages[i % 5];
    buffer += " #" + std::to_string(i) + "\r\n";
    if (buffer.size() > (1 << 20)) {
      out << buffer;
      buffer.clear();
    }
  }
  out << buffer;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t lines = argc > 1 ? std::stoul(argv[1]) : 1300000;
  const auto path = std::filesystem::temp_directory_path() / ("tessaly-log-bench-" + std::to_string(lines) + ".log");
  if (!std::filesystem::exists(path)) Generate(path, lines);
  const double fileMiB = std::filesystem::file_size(path) / 1048576.0;
  std::printf("log: %s, %.1f MiB, %zu lines\n", path.c_str(), fileMiB, lines);

  Figures wc = Best([&] {
    execlp("wc", "wc", "-l", path.c_str(), static_cast<char*>(nullptr));
    return 127;
  });
  Figures load = Best([&] {
    auto log = tessaly::state::ClientLog::Load(path);
    if (!log || log->size() != lines) return 1;
    // The rows the viewer shows at the end of the list.
    size_t bytes = 0;
    for (size_t i = log->size() - 40; i < log->size(); ++i) bytes += log->Row(i).message.size();
    return bytes > 0 ? 0 : 1;
  });
  std::printf("wc -l:           %7.1f ms  peak %6.1f MiB\n", wc.ms, wc.peakMiB);
  std::printf("ClientLog::Load: %7.1f ms  peak %6.1f MiB\n", load.ms, load.peakMiB);
  std::printf("time %.2fx wc -l; peak memory %.2fx the file\n", load.ms / wc.ms, load.peakMiB / fileMiB);
  return 0;
}
