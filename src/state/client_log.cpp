#include "state/client_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/paths.h"
#include "platform/textconv.h"

namespace tessaly::state {

static_assert(kLogCap <= UINT32_MAX, "line starts are kept in 32 bits");

std::optional<std::filesystem::path> ClientLogPath(const platform::Registry& registry) {
  auto package = platform::FindTunnelPackage(registry);
  if (!package) return std::nullopt;
  return package->logFile;
}

namespace {

// Appends base + the position after every LF in [data, data + n).
void IndexLineFeedsPortable(const char* data, size_t n, uint32_t base, std::vector<uint32_t>& starts) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  for (; i + 16 <= n; i += 16) {
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i)), lf)));
    while (mask) {
      starts.push_back(base + static_cast<uint32_t>(i + static_cast<unsigned>(__builtin_ctz(mask)) + 1));
      mask &= mask - 1;
    }
  }
#endif
  for (; i < n; ++i)
    if (data[i] == '\n') starts.push_back(base + static_cast<uint32_t>(i + 1));
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same, 64 bytes a step: the log viewer opens in about the time it takes to read the file.
__attribute__((target("avx2"))) void IndexLineFeedsAvx2(const char* data, size_t n, uint32_t base,
                                                         std::vector<uint32_t>& starts) {
  size_t i = 0;
  const __m256i lf = _mm256_set1_epi8('\n');
  for (; i + 64 <= n; i += 64) {
    const auto low = static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i)), lf)));
    const auto high = static_cast<uint32_t>(_mm256_movemask_epi8(
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 32)), lf)));
    for (uint64_t mask = low | uint64_t{high} << 32; mask; mask &= mask - 1)
      starts.push_back(base + static_cast<uint32_t>(i + static_cast<unsigned>(__builtin_ctzll(mask)) + 1));
  }
  IndexLineFeedsPortable(data + i, n - i, base + static_cast<uint32_t>(i), starts);
}
#endif

void IndexLineFeeds(const char* data, size_t n, uint32_t base, std::vector<uint32_t>& starts) {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return IndexLineFeedsAvx2(data, n, base, starts);
#endif
  IndexLineFeedsPortable(data, n, base, starts);
}

// The longest head of `gbk` of at most `limit` bytes that splits no double-byte character.
size_t GbkCut(std::string_view gbk, size_t limit) {
  size_t i = 0;
  while (i < gbk.size() && i < limit) {
    const auto c = static_cast<unsigned char>(gbk[i]);
    const size_t width = c >= 0x81 && c <= 0xFE && i + 1 < gbk.size() ? 2 : 1;
    if (i + width > limit) break;
    i += width;
  }
  return i;
}

// Only a regular file: no link followed, no FIFO waited on, no device read without end.
int OpenRegular(const std::filesystem::path& path, struct stat& st) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    close(fd);
    fd = -1;
  }
  return fd;
}

// Reads up to n bytes at offset; fewer only at the end of the file.
size_t ReadAt(int fd, char* data, size_t n, uint64_t offset) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = pread(fd, data + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// Indexes the file from `from` up to `to` or its end, whichever comes first, in chunks that stay
// in the cache between the copy and the scan; returns where it stopped.
uint32_t IndexRange(int fd, uint32_t from, uint32_t to, std::vector<uint32_t>& starts) {
  std::vector<char> chunk(1 << 17);
  while (from < to) {
    const size_t want = std::min<size_t>(chunk.size(), to - from);
    ssize_t n = pread(fd, chunk.data(), want, static_cast<off_t>(from));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    IndexLineFeeds(chunk.data(), static_cast<size_t>(n), from, starts);
    from += static_cast<uint32_t>(n);
  }
  return from;
}

}  // namespace

size_t LogTimeCut(std::string_view gbkLine) { return GbkCut(gbkLine, kLogTimeWidth); }

std::string LogCopyText(std::span<const LogRow> rows) {
  std::string text;
  for (const LogRow& row : rows) {
    std::string_view message = row.message;
    if (!message.empty() && message.back() == '\r') message.remove_suffix(1);
    text.append(row.time).append(1, '\t').append(message).append(1, '\n');
  }
  return text;
}

std::optional<ClientLog> ClientLog::Load(const std::filesystem::path& path) {
  struct stat st {};
  int fd = OpenRegular(path, st);
  if (fd < 0) return std::nullopt;
  ClientLog log;
  log.path_ = path;
  log.fd_ = fd;
  log.dev_ = st.st_dev;
  log.ino_ = st.st_ino;
  // Untouched capacity costs no memory; a guess on the high side spares the regrowth.
  log.lineStarts_.reserve(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), kLogCap)) / 24 + 1);
  log.IndexToEnd();
  return log;
}

ClientLog::ClientLog(ClientLog&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      dev_(other.dev_),
      ino_(other.ino_),
      end_(std::exchange(other.end_, 0)),
      lineStarts_(std::exchange(other.lineStarts_, {0})),
      tail_(std::move(other.tail_)) {}

ClientLog& ClientLog::operator=(ClientLog&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    dev_ = other.dev_;
    ino_ = other.ino_;
    end_ = std::exchange(other.end_, 0);
    lineStarts_ = std::exchange(other.lineStarts_, {0});
    tail_ = std::move(other.tail_);
  }
  return *this;
}

ClientLog::~ClientLog() {
  if (fd_ >= 0) close(fd_);
}

void ClientLog::Reset() {
  end_ = 0;
  lineStarts_.assign(1, 0);
  tail_.clear();
}

void ClientLog::IndexToEnd() {
  struct stat st {};
  const uint64_t size = fstat(fd_, &st) == 0 ? std::min<uint64_t>(static_cast<uint64_t>(st.st_size), kLogCap) : 0;
  // A large log is read in two halves at once.
  if (size >= end_ + kTwoHalvesFrom) {
    const auto middle = static_cast<uint32_t>(end_ + (size - end_) / 2);
    std::vector<uint32_t> second;
    second.reserve((size - middle) / 24 + 1);
    uint32_t secondEnd = middle;
    std::optional<std::thread> reader;
    try {
      reader.emplace([&] { secondEnd = IndexRange(fd_, middle, static_cast<uint32_t>(size), second); });
    } catch (const std::system_error&) {  // no thread to be had: one after the other below
    }
    if (reader) {
      end_ = IndexRange(fd_, end_, middle, lineStarts_);
      reader->join();
      if (end_ == middle) {  // else the file was cut under us: what the first half found stands
        lineStarts_.insert(lineStarts_.end(), second.begin(), second.end());
        end_ = secondEnd;
      }
    }
  }
  // Read to the end as it is now: the writer may have added more since fstat.
  end_ = IndexRange(fd_, end_, static_cast<uint32_t>(kLogCap), lineStarts_);
  tail_.resize(std::min<size_t>(end_, kTailBytes));
  tail_.resize(ReadAt(fd_, tail_.data(), tail_.size(), end_ - tail_.size()));
}

namespace {
// Whether a sample of the indexed line starts (up to 64, spread over the log) still follow a line
// feed: a log cut and written again to the same end can still have moved its lines.
bool LineStartsHold(int fd, const std::vector<uint32_t>& starts, uint32_t end) {
  const size_t n = starts.size();
  const size_t samples = std::min<size_t>(64, n > 1 ? n - 1 : 0);
  for (size_t k = 0; k < samples; ++k) {
    const uint32_t at = starts[1 + k * (n - 1) / samples];
    if (at == 0 || at > end) continue;
    char before = 0;
    if (ReadAt(fd, &before, 1, at - 1) != 1 || before != '\n') return false;
  }
  return true;
}
}  // namespace

LogChange ClientLog::Refresh() {
  struct stat st {};
  int fd = OpenRegular(path_, st);
  if (fd < 0) return LogChange::kGone;
  if (st.st_dev != dev_ || st.st_ino != ino_) {  // replaced: a new file under the same name
    close(fd_);
    fd_ = fd;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    Reset();
    IndexToEnd();
    return LogChange::kReloaded;
  }
  close(fd);
  std::string tail(tail_.size(), '\0');
  const bool sameEnd = static_cast<uint64_t>(st.st_size) >= end_ &&
                       ReadAt(fd_, tail.data(), tail.size(), end_ - tail.size()) == tail.size() && tail == tail_ &&
                       LineStartsHold(fd_, lineStarts_, end_);
  if (!sameEnd) {  // cut, and perhaps written again since
    Reset();
    IndexToEnd();
    return LogChange::kReloaded;
  }
  const uint32_t before = end_;
  IndexToEnd();
  return end_ == before ? LogChange::kUnchanged : LogChange::kAppended;
}

std::string ClientLog::Line(size_t i, size_t limit) const {
  const uint32_t start = lineStarts_[i];
  const uint32_t end = i + 1 < lineStarts_.size() ? lineStarts_[i + 1] : end_;
  const size_t full = end - start;
  // Enough to see the line end when the limit falls just before it.
  const size_t want = std::min(full, limit > full ? full : limit + 2);
  std::string line(want, '\0');
  line.resize(ReadAt(fd_, line.data(), want, start));
  if (line.size() == full && !line.empty() && line.back() == '\n') {
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();  // as a text-mode read does
  }
  if (line.size() > limit) line.resize(GbkCut(line, limit));
  return line;
}

LogRow ClientLog::Row(size_t i, size_t limit) const {
  const std::string line = Line(i, limit);
  const std::string_view view(line);
  const size_t cut = LogTimeCut(view);
  return {platform::GbkToUtf8(view.substr(0, cut)).text, platform::GbkToUtf8(view.substr(cut)).text};
}

std::vector<LogRow> PlaceholderRows() { return {{kLogPlaceholderTime, kLogPlaceholderMessage}}; }

}  // namespace tessaly::state
