#pragma once
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessaly::platform {

// Who a file or directory the client makes for another user (root writing a desktop user's
// autostart entry) belongs to.
struct FileOwner {
  uid_t uid;
  gid_t gid;
};

// Makes `dir` a directory only its user can change, creating each missing directory on the way
// with mode 0700 (whatever the umask) and owned by `owner` (without one, by this process's user).
// Refused, with `error` naming the directory at fault, when an existing `dir` belongs to anyone
// else or may be written by group or others, or when a directory above it belongs to someone
// other than root or that user, or may be written by others without the sticky bit (/tmp).
// Symbolic links on the way are followed only where they lie in a directory that only root or
// this process's user can change.
bool EnsurePrivateDirectory(const std::filesystem::path& dir, std::string& error,
                            std::optional<FileOwner> owner = std::nullopt);

// Replaces `path` with `bytes` so that a reader sees the old or the new file, never a part:
// the bytes go to a temporary file beside it, reach the disk, and are renamed over the target.
// Returns 0, or -1 when the file could not be written (the old file is then untouched).
// The file has its mode (and, when given, its owner) before it takes the target's name.
int WriteFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                        std::optional<FileOwner> owner = std::nullopt);

// A file written piece by piece that replaces `path` only when committed: until then the old file
// stays as it was, and a writer dropped without Commit leaves nothing behind.
class AtomicFileWriter {
 public:
  AtomicFileWriter(std::filesystem::path path, mode_t mode, std::optional<FileOwner> owner = std::nullopt);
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

// Caps of whole-file reads.
inline constexpr size_t kStateFileCap = size_t{1} << 20;  // the login info and server list files
inline constexpr size_t kReadCap = size_t{16} << 20;      // other small files (/proc, downloads read back)
inline constexpr size_t kLoadCap = size_t{512} << 20;     // documents: as large as a download may be

// The whole file, or nothing when it cannot be read. Only a regular file reads: a symbolic link
// as the last component is not followed, a FIFO or a device is neither waited on nor read, and a
// file larger than `cap` reads as nothing too (errno EFBIG).
std::optional<std::string> ReadWholeFile(const std::filesystem::path& path, size_t cap = kReadCap);

// A whole file for reading only, without a copy where that is safe (a document to parse).
class FileContents {
 public:
  FileContents() = default;
  FileContents(FileContents&& other) noexcept;
  FileContents& operator=(FileContents&& other) noexcept;
  ~FileContents();

  std::string_view bytes() const;

 private:
  friend std::optional<FileContents> LoadWholeFile(const std::filesystem::path& path, size_t cap);
  void* map_ = nullptr;
  size_t mapLength_ = 0;
  std::string read_;
};

// As ReadWholeFile; errno tells why when nothing is returned.
std::optional<FileContents> LoadWholeFile(const std::filesystem::path& path, size_t cap = kLoadCap);

// A lock file (to flock) of mode 0600 owned by this process's user, in a directory made private
// as EnsurePrivateDirectory does; a symbolic link there is refused. The descriptor, or -1 with
// `error` naming the file and saying why.
int OpenLockFile(const std::filesystem::path& path, std::string& error);

// A program this client downloaded, fit to be run by its path: a regular, executable file
// owned by this process's user and not writable by group or others, in a directory only that
// user can change (so nobody else can swap it before it starts). False with `error` otherwise.
bool CheckDownloadedProgram(const std::filesystem::path& program, std::string& error);

}  // namespace tessaly::platform
