#pragma once
// The tunnel program's log, log/client.log under the tunnel package: lines of a 24-character time
// stamp, a space and the message, in GBK. The client only reads it.
#include <cstdint>
#include <filesystem>
#include <optional>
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
  std::string time;     // the first 24 characters (the whole line when shorter)
  std::string message;  // the rest, its leading space included
};

// The log as it stood when loaded: where each line starts, found in one pass over the file. The
// lines themselves stay in the file and are read when asked for, so a log of millions of lines
// loads in about the time it takes to read it once, and costs eight bytes a line.
class ClientLog {
 public:
  // Nothing when the file cannot be opened or is not a regular file. A writer may still be
  // appending: what it has written so far is indexed, a partly written last line included.
  static std::optional<ClientLog> Load(const std::filesystem::path& path);
  ClientLog(ClientLog&& other) noexcept;
  ClientLog& operator=(ClientLog&&) = delete;
  ClientLog(const ClientLog&) = delete;
  ~ClientLog();

  size_t size() const { return lineStarts_.size(); }
  // GBK bytes, without its line end; what the file holds there now (empty if it was cut since).
  std::string Line(size_t i) const;
  LogRow Row(size_t i) const;  // UTF-8

  uint64_t bytes() const { return end_; }

 private:
  ClientLog() = default;
  int fd_ = -1;
  uint64_t end_ = 0;
  std::vector<uint64_t> lineStarts_;
};

// The rows the viewer lists: every line, or the placeholder row when there is no log.
std::vector<LogRow> PlaceholderRows();

}  // namespace tessaly::state
