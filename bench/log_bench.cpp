// Loading a 100 MB tunnel log (1.3 million GBK lines) beside `wc -l` on the same file: wall time
// and peak memory of each, measured in a child process of its own.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_run.h"
#include "state/client_log.h"

namespace {

using tessaly::bench::Best;
using tessaly::bench::Figures;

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
  }, 5);
  Figures load = Best([&] {
    auto log = tessaly::state::ClientLog::Load(path);
    if (!log || log->size() != lines) return 1;
    // The rows the viewer shows at the end of the list.
    size_t bytes = 0;
    for (size_t i = log->size() - 40; i < log->size(); ++i) bytes += log->Row(i).message.size();
    return bytes > 0 ? 0 : 1;
  }, 5);
  std::printf("wc -l:           %7.1f ms  peak %6.1f MiB\n", wc.ms, wc.peakMiB);
  std::printf("ClientLog::Load: %7.1f ms  peak %6.1f MiB\n", load.ms, load.peakMiB);
  std::printf("time %.2fx wc -l; peak memory %.2fx the file\n", load.ms / wc.ms, load.peakMiB / fileMiB);
  return 0;
}
