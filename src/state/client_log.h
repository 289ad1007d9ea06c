#pragma once
// The tunnel program's log, log/client.log under the tunnel package: lines of a 24-character time
// stamp, a space and the message, in GBK. The client only reads it.
#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace tessaly::state {

inline constexpr size_t kLogTimeWidth = 24;
// Lines past the first GiB of a log are not indexed.
inline constexpr uint64_t kLogCap = uint64_t{1} << 30;
inline constexpr const char* kLogPlaceholderTime = "2012-12-18 12:24:30";
inline constexpr const char* kLogPlaceholderMessage = "不能打开日志文件，可能文件不存在！";

// Nothing when the tunnel package is not registered.
std::optional<std::filesystem::path> ClientLogPath(const platform::Registry& registry);

struct LogRow {
  std::string time;     // the first 24 bytes, one fewer when the 24th begins a double-byte character
  std::string message;  // the rest, its leading space included
};

// Where the time stamp of a GBK line ends: byte 24, or 23 when a character would be split there
// (the whole line when shorter).
size_t LogTimeCut(std::string_view gbkLine);

// The text copying rows gives: for each row in order, the time, a tab, the message without its
// trailing CR, and a line feed. Empty for no rows.
std::string LogCopyText(std::span<const LogRow> rows);

// What a refresh found.
enum class LogChange {
  kUnchanged,
  kAppended,  // lines were added after the ones indexed; the last indexed line may have grown
  kReloaded,  // the file was replaced or cut: indexed anew from its start
  kGone,      // the file can no longer be opened as a log; the index is as it was
};

// The log as it stood when loaded: where each line starts, found in one pass over the file. The
// lines themselves stay in the file and are read when asked for, so a log of millions of lines
// loads in about the time it takes to read it once, and costs four bytes a line.
class ClientLog {
 public:
  // Nothing when the file cannot be opened or is not a regular file. A writer may still be
  // appending: what it has written so far is indexed, a partly written last line included.
  static std::optional<ClientLog> Load(const std::filesystem::path& path);
  ClientLog(ClientLog&& other) noexcept;
  ClientLog& operator=(ClientLog&& other) noexcept;
  ClientLog(const ClientLog&) = delete;
  ClientLog& operator=(const ClientLog&) = delete;
  ~ClientLog();

  // Brings the index up to the file as it is now at the same path: only what was appended since
  // is read, unless the file there is another one or shorter than what was indexed (or its
  // indexed end no longer reads the same), which is indexed anew.
  LogChange Refresh();

  size_t size() const { return lineStarts_.size() - (lineStarts_.back() == end_ ? 1 : 0); }
  // GBK bytes, without its line end; what the file holds there now (empty if it was cut since).
  // At most `limit` bytes, cut before a double-byte character that would not fit.
  std::string Line(size_t i, size_t limit = std::numeric_limits<size_t>::max()) const;
  LogRow Row(size_t i, size_t limit = std::numeric_limits<size_t>::max()) const;  // UTF-8

  uint64_t bytes() const { return end_; }
  uint64_t inode() const { return static_cast<uint64_t>(ino_); }
  // The first line that starts at `offset` or later (size() when none does).
  size_t FirstLineFrom(uint64_t offset) const {
    if (offset > end_) return size();
    auto at = std::lower_bound(lineStarts_.begin(), lineStarts_.end(), static_cast<uint32_t>(offset));
    return std::min(static_cast<size_t>(at - lineStarts_.begin()), size());
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  static constexpr size_t kTailBytes = 64;
  static constexpr uint64_t kTwoHalvesFrom = uint64_t{16} << 20;

  ClientLog() = default;
  // Indexes from end_ to the end of the file as it is now.
  void IndexToEnd();
  void Reset();

  std::filesystem::path path_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  uint32_t end_ = 0;
  // Where each line starts; the last entry equals end_ when the file ends with a line end (the
  // next line would start there). Four bytes suffice under the cap.
  std::vector<uint32_t> lineStarts_{0};
  std::string tail_;  // the last bytes indexed, to tell a cut-and-rewritten file from a longer one
};

// The rows the viewer lists: every line, or the placeholder row when there is no log.
std::vector<LogRow> PlaceholderRows();

}  // namespace tessaly::state
