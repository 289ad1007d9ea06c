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

// A file written piece by piece that replaces `path` only when committed: until then the old file
// stays as it was, and a writer dropped without Commit leaves nothing behind.
class AtomicFileWriter {
 public:
  AtomicFileWriter(std::filesystem::path path, mode_t mode);
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool Write(std::string_view bytes);
  // Flushes to disk and renames over the target. False (and the target untouched) on failure.
  bool Commit();

 private:
  std::filesystem::path path_;
  std::string tmp_;
  int fd_ = -1;
};

// The whole file, or nothing when it cannot be read.
std::optional<std::string> ReadWholeFile(const std::filesystem::path& path);

// A whole file for reading only, without a copy where that is safe (a document to parse).
class FileContents {
 public:
  FileContents() = default;
  FileContents(FileContents&& other) noexcept;
  FileContents& operator=(FileContents&& other) noexcept;
  ~FileContents();

  std::string_view bytes() const;

 private:
  friend std::optional<FileContents> LoadWholeFile(const std::filesystem::path& path);
  void* map_ = nullptr;
  size_t mapLength_ = 0;
  std::string read_;
};

// As ReadWholeFile; errno tells why when nothing is returned.
std::optional<FileContents> LoadWholeFile(const std::filesystem::path& path);

}  // namespace tessaly::platform
