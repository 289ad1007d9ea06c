#include "app/progress_model.h"

#include <string_view>

#include "platform/textconv.h"
#include "state/client_log.h"

namespace tessaly::app {

namespace {
constexpr size_t kLookedAt = 64;  // the stamp, its space, the longest marker and what follows it
}  // namespace

LogProgress ScanProgressLog(const std::optional<std::filesystem::path>& path, const tunnel::LogMark& mark) {
  if (!path) return LogProgress::kNothingYet;
  auto log = state::ClientLog::Load(*path);
  if (!log) return LogProgress::kNothingYet;
  // The log speaks GBK: the markers are compared as its bytes.
  static const std::string kMarkers[] = {platform::Utf8ToGbk("初始化完成!").text, "Initialization Completed!"};
  LogProgress state = LogProgress::kNothingYet;
  const size_t first = mark.existed && log->inode() == mark.inode ? log->FirstLineFrom(mark.size) : 0;
  for (size_t i = first; i < log->size(); ++i) {
    // A marker line's decision lies in its first bytes: a runaway line is not read whole.
    const std::string line = log->Line(i, kLookedAt);
    if (line.size() < state::kLogTimeWidth + 1) continue;
    const std::string_view message = std::string_view(line).substr(state::kLogTimeWidth + 1);
    const std::string* marker = nullptr;
    for (const auto& m : kMarkers)
      if (message.starts_with(m)) {
        marker = &m;
        break;
      }
    if (!marker) {
      state = LogProgress::kEstablished;
      continue;
    }
    const std::string_view rest = message.substr(marker->size());
    if (rest.empty() || rest == "\n" || rest == "\r") state = LogProgress::kDone;
    break;  // the first marker line decides, whatever follows it
  }
  return state;
}

const char* ProgressText(LogProgress state) {
  return state == LogProgress::kEstablished ? kProgressAssigning : kProgressConnecting;
}

}  // namespace tessaly::app
