/*
 * Performs the file system operations that must not be redirected by other users.
 * EnsurePrivateDirectory walks a path from the root one component at a time through directory
 * descriptors, creating missing parts as 0700 and checking each existing part's owner and write
 * bits. AtomicFileWriter writes a temporary file beside the target and renames it into place on
 * Commit. The readers open without following links, refuse non-regular files and sizes over a cap,
 * and either read or map the file; OpenLockFile and CheckDownloadedProgram first require a private
 * parent directory.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace tessaly::platform {
namespace {

// Closes its descriptor on destruction; move assignment closes the one it held before taking the
// other's.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  // Hands the descriptor to the caller, who must then close it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The mode bits that let anyone but the owner change a file or a directory's entries.
constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;

std::string Fault(const fs::path& path, const std::string& what) { return "directory " + path.string() + " " + what; }

std::string Reason(int error) { return std::strerror(error); }

}  // namespace

// Each component is opened relative to its parent's descriptor, so a directory renamed or replaced
// during the walk cannot send later steps elsewhere.
bool EnsurePrivateDirectory(const fs::path& dir, std::string& error, std::optional<FileOwner> owner) {
  std::error_code ec;
  // Normalization removes "." and ".." lexically, before anything is opened.
  fs::path target = fs::absolute(dir, ec).lexically_normal();
  if (ec || target.empty()) {
    error = Fault(dir, "cannot be found: " + ec.message());
    return false;
  }
  std::vector<std::string> names;
  for (const auto& part : target.relative_path())
    if (!part.empty()) names.push_back(part.string());

  const uid_t self = geteuid();
  const uid_t user = owner ? owner->uid : self;
  // Owners accepted for directories along the way: root, this process, and the user the directory
  // is made for.
  auto trusted = [&](uid_t uid) { return uid == 0 || uid == self || uid == user; };

  fs::path walked = target.root_path();
  Fd current(open(walked.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (current.get() < 0) {
    error = Fault(walked, "cannot be opened: " + Reason(errno));
    return false;
  }
  struct stat st {};
  // Each pass starts with `current` on the parent, whose owner and mode decide whether a link
  // inside it may be followed.
  for (size_t i = 0; i < names.size(); ++i) {
    const char* name = names[i].c_str();
    const bool last = i + 1 == names.size();
    if (fstat(current.get(), &st) != 0) {
      error = Fault(walked, "cannot be examined: " + Reason(errno));
      return false;
    }
    // A link is followed only where no one but root and this process could have put it: not
    // even the user the directory is made for, when that is someone else.
    const bool parentFirm = (st.st_uid == 0 || st.st_uid == self) && !(st.st_mode & kWritableByOthers);
    walked /= names[i];

    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    bool created = false;
    int fd = openat(current.get(), name, kFlags);
    // A missing component is created private; EEXIST means another process made it first, and the
    // open is simply tried again.
    if (fd < 0 && errno == ENOENT) {
      if (mkdirat(current.get(), name, 0700) == 0)
        created = true;
      else if (errno != EEXIST) {
        error = Fault(walked, "cannot be created: " + Reason(errno));
        return false;
      }
      fd = openat(current.get(), name, kFlags);
    }
    // O_NOFOLLOW fails on a link with ELOOP or ENOTDIR; only a real link in a firm parent is
    // followed, and anything else reports as "not a directory".
    if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) {
      struct stat link {};
      if (fstatat(current.get(), name, &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode)) {
        if (!parentFirm) {
          error = Fault(walked, "is a symbolic link in a directory others can change");
          return false;
        }
        fd = openat(current.get(), name, kFlags & ~O_NOFOLLOW);
      } else {
        errno = ENOTDIR;
      }
    }
    if (fd < 0) {
      error = Fault(walked, "cannot be opened: " + Reason(errno));
      return false;
    }
    // Replacing `current` closes the parent's descriptor.
    current = Fd(fd);
    if (fstat(fd, &st) != 0) {
      error = Fault(walked, "cannot be examined: " + Reason(errno));
      return false;
    }
    // Only a directory this call made gets its owner and mode set; existing ones are checked,
    // never changed.
    if (created) {
      // Mode and owner on the descriptor: the umask neither widens nor narrows them.
      if (owner && (st.st_uid != owner->uid || st.st_gid != owner->gid) && fchown(fd, owner->uid, owner->gid) != 0) {
        error = Fault(walked, "cannot be given to its user: " + Reason(errno));
        return false;
      }
      if ((st.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0) {
        error = Fault(walked, "cannot be made private: " + Reason(errno));
        return false;
      }
    } else if (last) {
      // The final directory must belong to the user or to this process, not merely to root.
      if (st.st_uid != user && st.st_uid != self) {
        error = Fault(walked, "is owned by another user");
        return false;
      }
      if (st.st_mode & kWritableByOthers) {
        error = Fault(walked, "may be written by group or others");
        return false;
      }
    } else {
      if (!trusted(st.st_uid)) {
        error = Fault(walked, "is owned by another user");
        return false;
      }
      // An intermediate directory others can write is accepted only with the sticky bit, as on a
      // root-owned mode 1777 /tmp.
      if ((st.st_mode & kWritableByOthers) && !(st.st_mode & S_ISVTX)) {
        error = Fault(walked, "may be written by group or others");
        return false;
      }
    }
  }
  // A path of only the root opens the root and returns true without checks.
  return true;
}

// The temporary name sits in the target's directory, so the rename in Commit stays on one file
// system.
AtomicFileWriter::AtomicFileWriter(std::filesystem::path path, mode_t mode, std::optional<FileOwner> owner)
    : path_(std::move(path)) {
  tmp_ = path_.string() + ".tmp.XXXXXX";
  fd_ = mkostemp(tmp_.data(), O_CLOEXEC);
  if (fd_ < 0) return;
  // Owner, then mode (a change of owner clears set-id bits), on the descriptor before the file
  // has its name; the umask must not widen or narrow what the caller asked for.
  if ((owner && fchown(fd_, owner->uid, owner->gid) != 0) || fchmod(fd_, mode) != 0) {
    close(fd_);
    unlink(tmp_.c_str());
    fd_ = -1;
  }
}

// A file never committed is removed, leaving the target as it was.
AtomicFileWriter::~AtomicFileWriter() {
  if (fd_ >= 0) {
    close(fd_);
    unlink(tmp_.c_str());
  }
}

// Loops over partial writes and retries when interrupted; a write of zero bytes counts as failure.
bool AtomicFileWriter::Write(std::string_view bytes) {
  if (fd_ < 0) return false;
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// The data is synced before the rename, and a failed close also fails the commit.
bool AtomicFileWriter::Commit() {
  if (fd_ < 0) return false;
  bool ok = fsync(fd_) == 0;
  ok = close(fd_) == 0 && ok;
  // The descriptor is gone from here on, so the destructor does not close or unlink again.
  fd_ = -1;
  if (!ok || rename(tmp_.c_str(), path_.c_str()) != 0) {
    unlink(tmp_.c_str());
    return false;
  }
  return true;
}

// Returns 0 when the file was written and renamed into place, -1 otherwise.
int WriteFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                        std::optional<FileOwner> owner) {
  AtomicFileWriter out(path, mode, owner);
  return out.Write(bytes) && out.Commit() ? 0 : -1;
}

namespace {

// An open regular file of at most `cap` bytes, or -1 with errno set. A symbolic link is not
// followed and a FIFO's open does not wait for a writer.
int OpenForReading(const std::filesystem::path& path, struct stat& st, size_t cap) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -1;
  int error = 0;
  if (fstat(fd, &st) != 0)
    error = errno;
  else if (S_ISDIR(st.st_mode))
    error = EISDIR;
  else if (!S_ISREG(st.st_mode))
    error = EINVAL;
  else if (static_cast<uint64_t>(st.st_size) > cap)
    error = EFBIG;
  // The error is kept across close so the caller sees the reason the file was refused; a 2000-byte
  // file under a 1024-byte cap gives EFBIG.
  if (error) {
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

std::optional<std::string> ReadAndClose(int fd, const struct stat& st, size_t cap) {
  // One buffer of the size the file has (more when it grows while read; /proc files say 0).
  std::string out(static_cast<size_t>(st.st_size > 0 ? st.st_size + 1 : 4096), '\0');  // +1: room to see the end
  size_t got = 0;
  for (;;) {
    // Growth can pass the cap by the last read; more than `cap` bytes fail with EFBIG.
    if (got > cap) {
      close(fd);
      errno = EFBIG;
      return std::nullopt;
    }
    // Doubling stops at cap + 1: a /proc file reported as 0 bytes with a cap of 10000 starts at
    // 4096, grows to 8192, then to 10001. The max guards against cap + 1 wrapping to 0.
    if (got == out.size()) out.resize(std::min(out.size() * 2, std::max(cap, cap + 1)));  // one past the cap shows it
    ssize_t n = read(fd, out.data() + got, out.size() - got);
    // An interrupted read is retried without moving forward.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      close(fd);
      errno = error;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  out.resize(got);
  return out;
}

}  // namespace

// Opens with the checks of OpenForReading, then reads into one string.
std::optional<std::string> ReadWholeFile(const std::filesystem::path& path, size_t cap) {
  struct stat st {};
  int fd = OpenForReading(path, st, cap);
  if (fd < 0) return std::nullopt;
  return ReadAndClose(fd, st, cap);
}

// The moved-from object keeps no mapping, so only one destructor unmaps it.
FileContents::FileContents(FileContents&& other) noexcept
    : map_(std::exchange(other.map_, nullptr)), mapLength_(std::exchange(other.mapLength_, 0)),
      read_(std::move(other.read_)) {}

FileContents& FileContents::operator=(FileContents&& other) noexcept {
  if (this != &other) {
    if (map_) munmap(map_, mapLength_);
    map_ = std::exchange(other.map_, nullptr);
    mapLength_ = std::exchange(other.mapLength_, 0);
    read_ = std::move(other.read_);
  }
  return *this;
}

FileContents::~FileContents() {
  if (map_) munmap(map_, mapLength_);
}

// The view points into this object and is valid only while it lives and is not moved from.
std::string_view FileContents::bytes() const {
  return map_ ? std::string_view(static_cast<const char*>(map_), mapLength_) : std::string_view(read_);
}

// Maps the file when it is nonempty and only this user can write it; otherwise, or when the
// mapping fails, the bytes are read.
std::optional<FileContents> LoadWholeFile(const std::filesystem::path& path, size_t cap) {
  struct stat st {};
  int fd = OpenForReading(path, st, cap);
  if (fd < 0) return std::nullopt;
  FileContents contents;
  // Mapping skips copying and fresh memory, but a writer that cuts the file short would take
  // pages from under it: map only what no other user can write.
  const bool onlyOurs = st.st_uid == geteuid() && !(st.st_mode & kWritableByOthers);
  if (st.st_size > 0 && onlyOurs) {
    void* map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (map != MAP_FAILED) {
      // The mapping outlives the descriptor, so it is closed at once.
      close(fd);
      contents.map_ = map;
      contents.mapLength_ = static_cast<size_t>(st.st_size);
      return contents;
    }
  }
  // An empty file takes this path and gives empty contents.
  auto read = ReadAndClose(fd, st, cap);
  if (!read) return std::nullopt;
  contents.read_ = std::move(*read);
  return contents;
}

// Returns an open descriptor the caller owns, or -1 with `error` set.
int OpenLockFile(const std::filesystem::path& path, std::string& error) {
  std::string why;
  if (!EnsurePrivateDirectory(path.parent_path(), why)) {
    error = "cannot use the lock file " + path.string() + ": " + why;
    return -1;
  }
  Fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  struct stat st {};
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
    error = "cannot open the lock file " + path.string() + ": " + Reason(errno);
    return -1;
  }
  // A file created under a wider umask, or left by an earlier run, is brought to 0600.
  if (!S_ISREG(st.st_mode))
    why = "not a regular file";
  else if (st.st_uid != geteuid())
    why = "owned by another user";
  else if ((st.st_mode & 07777) != 0600 && fchmod(fd.get(), 0600) != 0)  // the umask, or an older file
    why = Reason(errno);
  if (!why.empty()) {
    error = "cannot open the lock file " + path.string() + ": " + why;
    return -1;
  }
  return fd.release();
}

// The program is checked through an open descriptor, so the file examined is the one that was
// opened.
bool CheckDownloadedProgram(const std::filesystem::path& program, std::string& error) {
  if (!EnsurePrivateDirectory(program.parent_path(), error)) return false;
  Fd fd(open(program.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
    error = program.string() + " cannot be opened: " + Reason(errno);
    return false;
  }
  // The program must be a regular file owned by this user, not writable by group or others, and
  // executable by its owner.
  if (!S_ISREG(st.st_mode))
    error = program.string() + " is not a regular file";
  else if (st.st_uid != geteuid())
    error = program.string() + " is owned by another user";
  else if (st.st_mode & kWritableByOthers)
    error = program.string() + " may be written by group or others";
  else if (!(st.st_mode & S_IXUSR))
    error = program.string() + " is not executable";
  else
    return true;
  return false;
}

}  // namespace tessaly::platform
