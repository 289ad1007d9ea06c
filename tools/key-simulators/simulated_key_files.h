#pragma once
// File access shared by the key simulators: where the simulated keys live, and small reads that
// neither block on odd files nor take more than asked.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace tessaly::keysim {

// TESSALY_SIMULATED_KEYS, else simulated-keys under TESSALY_HOME; nothing when neither is set.
inline std::optional<std::filesystem::path> KeyDirectory() {
  if (const char* dir = std::getenv("TESSALY_SIMULATED_KEYS"); dir && *dir) return std::filesystem::path(dir);
  if (const char* home = std::getenv("TESSALY_HOME"); home && *home)
    return std::filesystem::path(home) / "simulated-keys";
  return std::nullopt;
}

inline bool Exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

inline bool IsDirectory(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// The content of a regular file of at most `maxBytes`; nothing when it is missing, not a regular
// file, or larger.
inline std::optional<std::string> ReadSmallFile(const std::filesystem::path& path, size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> result;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<unsigned long long>(st.st_size) <= maxBytes) {
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < bytes.size()) {
      ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    result = std::move(bytes);
  }
  ::close(fd);
  return result;
}

// A short text file's first line, without surrounding blanks.
inline std::optional<std::string> ReadLine(const std::filesystem::path& path) {
  auto text = ReadSmallFile(path, 256);
  if (!text) return std::nullopt;
  std::string line = text->substr(0, text->find_first_of("\r\n"));
  size_t first = line.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  size_t last = line.find_last_not_of(" \t");
  return line.substr(first, last - first + 1);
}

// A directory or file name written as four hex digits, as the keys store them ("0100", "0021").
// Ids are 16 bits wide; callers refuse larger ones.
inline std::string IdName(uint32_t id) {
  static const char kDigits[] = "0123456789abcdef";
  std::string name;
  for (int shift = 12; shift >= 0; shift -= 4) name.push_back(kDigits[(id >> shift) & 0xF]);
  return name;
}

}  // namespace tessaly::keysim
