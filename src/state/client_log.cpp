#include "state/client_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/paths.h"
#include "platform/textconv.h"

namespace tessaly::state {

std::optional<std::filesystem::path> ClientLogPath(const platform::Registry& registry) {
  auto package = platform::FindTunnelPackage(registry);
  if (!package) return std::nullopt;
  return package->logFile;
}

namespace {

// Appends base + the position after every LF in [data, data + n).
void IndexLineFeeds(const char* data, size_t n, uint64_t base, std::vector<uint64_t>& starts) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  for (; i + 16 <= n; i += 16) {
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i)), lf)));
    while (mask) {
      starts.push_back(base + i + static_cast<unsigned>(__builtin_ctz(mask)) + 1);
      mask &= mask - 1;
    }
  }
#endif
  for (; i < n; ++i)
    if (data[i] == '\n') starts.push_back(base + i + 1);
}

}  // namespace

std::optional<ClientLog> ClientLog::Load(const std::filesystem::path& path) {
  // Only a regular file: no link followed, no FIFO waited on, no device read without end.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) close(fd);
    return std::nullopt;
  }
  ClientLog log;
  log.fd_ = fd;
  // Untouched capacity costs no memory; a guess on the high side spares the regrowth.
  log.lineStarts_.reserve(static_cast<size_t>(st.st_size) / 24 + 1);
  log.lineStarts_.push_back(0);
  // Read to the end as it is now: the writer may have added more since fstat.
  std::vector<char> chunk(1 << 20);
  while (log.end_ < kLogCap) {
    ssize_t n = read(fd, chunk.data(), static_cast<size_t>(std::min<uint64_t>(chunk.size(), kLogCap - log.end_)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    IndexLineFeeds(chunk.data(), static_cast<size_t>(n), log.end_, log.lineStarts_);
    log.end_ += static_cast<uint64_t>(n);
  }
  if (log.lineStarts_.back() == log.end_) log.lineStarts_.pop_back();  // nothing after the last LF
  return log;
}

ClientLog::ClientLog(ClientLog&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), end_(other.end_), lineStarts_(std::move(other.lineStarts_)) {}

ClientLog::~ClientLog() {
  if (fd_ >= 0) close(fd_);
}

std::string ClientLog::Line(size_t i) const {
  uint64_t start = lineStarts_[i];
  uint64_t end = i + 1 < lineStarts_.size() ? lineStarts_[i + 1] : end_;
  std::string line(end - start, '\0');
  size_t got = 0;
  while (got < line.size()) {
    ssize_t n = pread(fd_, line.data() + got, line.size() - got, static_cast<off_t>(start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  line.resize(got);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();  // as a text-mode read does
  return line;
}

LogRow ClientLog::Row(size_t i) const {
  std::string line = Line(i);
  std::string_view view(line);
  size_t cut = std::min(view.size(), kLogTimeWidth);
  return {platform::GbkToUtf8(view.substr(0, cut)).text, platform::GbkToUtf8(view.substr(cut)).text};
}

std::vector<LogRow> PlaceholderRows() { return {{kLogPlaceholderTime, kLogPlaceholderMessage}}; }

}  // namespace tessaly::state
