#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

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

std::optional<std::string> ReadWholeFile(const std::filesystem::path& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    int error = S_ISDIR(st.st_mode) ? EISDIR : errno;
    close(fd);
    errno = error;
    return std::nullopt;
  }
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

}  // namespace tessaly::platform
