#pragma once
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessaly::platform {

// Replaces `path` with `bytes` so that a reader sees the old or the new file, never a part:
// the bytes go to a temporary file beside it, reach the disk, and are renamed over the target.
// Returns 0, or -1 when the file could not be written (the old file is then untouched).
int WriteFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// The whole file, or nothing when it cannot be read.
std::optional<std::string> ReadWholeFile(const std::filesystem::path& path);

}  // namespace tessaly::platform
