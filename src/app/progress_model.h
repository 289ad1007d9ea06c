#pragma once
// The tunnel progress window as data: what one look at the tunnel program's log decides, and the
// texts the window shows. The polling itself (every 3 s, the gateway asked first) is the core's.
#include <filesystem>
#include <optional>
#include <string>

#include "tunnel/launch.h"

namespace tessaly::app {

inline constexpr const char* kProgressInitialText = "正在建立VPN连接......";
inline constexpr const char* kProgressConnecting = "正在建立VPN连接.....";
inline constexpr const char* kProgressAssigning = "VPN连接成功建立，正在分配虚拟IP地址.....";
inline constexpr const char* kProgressNoFreeAddress = "虚IP已全部被占用，请与管理员联系！";

enum class LogProgress {
  kNothingYet = 0,  // no log, or no line long enough to carry a message
  kDone = 1,        // a line whose whole message is a completion marker
  kEstablished = 2, // lines, but none that completes
};

// Reads the log up to the first line whose message starts with a completion marker; that line
// decides. Lines shorter than the time stamp and its space are skipped. A missing or unreadable
// log is a log without lines.
// Only lines written after `mark` count: in the file the mark was taken of, those after its size;
// in another one (a new tunnel's fresh log), all.
LogProgress ScanProgressLog(const std::optional<std::filesystem::path>& log, const tunnel::LogMark& mark = {});

// The window's text for a state that did not complete.
const char* ProgressText(LogProgress state);

// The hidden fields the window's request is made from, written by the core.
struct CProgbarModel {
  std::string serverIp;  // 1034
  std::string userName;  // 1035
  std::string port;      // 1036, decimal text
  std::string text = kProgressInitialText;  // 1030
  bool polling = false;  // timer 1 runs
};

}  // namespace tessaly::app
