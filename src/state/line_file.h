#pragma once
// The line format of the client's small state files: each value in GBK followed by the three
// bytes 0D 0D 0A. Reading drops the CR before each LF and then the last character of every line,
// and skips lines of length 0 or 1 without counting them; so a written value reads back exactly.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly::state {

// UTF-8 values -> file bytes.
std::string EncodeLines(const std::vector<std::string>& values);
// File bytes -> the counted lines' values, as UTF-8.
std::vector<std::string> DecodeLines(std::string_view bytes);

// Nothing when the file cannot be read: missing, not a regular file (a symbolic link, a FIFO, a
// device) or larger than 1 MiB.
std::optional<std::vector<std::string>> ReadLineFile(const std::filesystem::path& path);
// Replaces the file atomically (mode 0600), creating its directory (mode 0700) when missing.
// False, and the file as it was, when it cannot be written or its directory is not private (then
// a message box names the directory at fault).
bool WriteLineFile(const std::filesystem::path& path, const std::vector<std::string>& values);

}  // namespace tessaly::state
