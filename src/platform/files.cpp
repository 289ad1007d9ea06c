#include "platform/files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace tessaly::platform {

AtomicFileWriter::AtomicFileWriter(std::filesystem::path path, mode_t mode) : path_(std::move(path)) {
  tmp_ = path_.string() + ".tmp.XXXXXX";
  fd_ = mkostemp(tmp_.data(), O_CLOEXEC);
  if (fd_ >= 0) fchmod(fd_, mode);  // the umask must not widen or narrow what the caller asked for
}

AtomicFileWriter::~AtomicFileWriter() {
  if (fd_ >= 0) {
    close(fd_);
    unlink(tmp_.c_str());
  }
}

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

bool AtomicFileWriter::Commit() {
  if (fd_ < 0) return false;
  bool ok = fsync(fd_) == 0;
  ok = close(fd_) == 0 && ok;
  fd_ = -1;
  if (!ok || rename(tmp_.c_str(), path_.c_str()) != 0) {
    unlink(tmp_.c_str());
    return false;
  }
  return true;
}

int WriteFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  AtomicFileWriter out(path, mode);
  return out.Write(bytes) && out.Commit() ? 0 : -1;
}

namespace {

// An open regular file (not a directory), or -1 with errno set.
int OpenForReading(const std::filesystem::path& path, struct stat& st) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    int error = S_ISDIR(st.st_mode) ? EISDIR : errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

std::optional<std::string> ReadAndClose(int fd, const struct stat& st) {
  // One buffer of the size the file has (more when it grows while read; /proc files say 0).
  std::string out(static_cast<size_t>(st.st_size > 0 ? st.st_size + 1 : 4096), '\0');  // +1: room to see the end
  size_t got = 0;
  for (;;) {
    if (got == out.size()) out.resize(out.size() * 2);
    ssize_t n = read(fd, out.data() + got, out.size() - got);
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

std::optional<std::string> ReadWholeFile(const std::filesystem::path& path) {
  struct stat st {};
  int fd = OpenForReading(path, st);
  if (fd < 0) return std::nullopt;
  return ReadAndClose(fd, st);
}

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

std::string_view FileContents::bytes() const {
  return map_ ? std::string_view(static_cast<const char*>(map_), mapLength_) : std::string_view(read_);
}

std::optional<FileContents> LoadWholeFile(const std::filesystem::path& path) {
  struct stat st {};
  int fd = OpenForReading(path, st);
  if (fd < 0) return std::nullopt;
  FileContents contents;
  // Mapping skips copying and fresh memory, but a writer that cuts the file short would take
  // pages from under it: map only what no other user can write.
  const bool onlyOurs = st.st_uid == geteuid() && !(st.st_mode & (S_IWGRP | S_IWOTH));
  if (S_ISREG(st.st_mode) && st.st_size > 0 && onlyOurs) {
    void* map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (map != MAP_FAILED) {
      close(fd);
      contents.map_ = map;
      contents.mapLength_ = static_cast<size_t>(st.st_size);
      return contents;
    }
  }
  auto read = ReadAndClose(fd, st);
  if (!read) return std::nullopt;
  contents.read_ = std::move(*read);
  return contents;
}

}  // namespace tessaly::platform
