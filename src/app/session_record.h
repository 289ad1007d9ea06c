#pragma once
// Everything that belongs to one login and one tunnel connection. Owned by the window thread:
// workers get copies of the values they need and hand changes back to that thread.
#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace tessaly::app {

// Resource identifiers the front-ends share with the core.
inline constexpr int kIconConnected = 181;     // a tunnel runs
inline constexpr int kIconDisconnected = 182;  // no tunnel
inline constexpr int kTrayMenuId = 143;

// The tray icon as the core describes it; front-ends draw it.
struct TrayRecord {
  static constexpr size_t kMaxTitleWidth = 63;  // in code-page bytes, as the tray stores them
  static constexpr size_t kMaxTextWidth = 255;

  int iconId = kIconDisconnected;
  std::string tip = "SSL VPN客户端";
  std::string balloonTitle = "尊敬的用户";
  std::string balloonText = "欢迎使用SSL VPN";

  // Sets the balloon, each text cut to what the tray holds (at a character boundary).
  void SetBalloon(std::string_view title, std::string_view text);
};

// Cuts UTF-8 text so that its GBK form (two bytes for a non-ASCII character) fits `width` bytes.
std::string CutToWidth(std::string_view utf8, size_t width);

// The modeless information windows, created on first use and kept until logout.
enum class ModelessWindow { kSyslog, kState, kProgbar, kResource, kNotify, kSetting, kSmsCheck, kServerAddr };

struct ModelessWindowInfo {
  ModelessWindow window;
  const char* member;      // its pointer in the main window
  const char* className;
  int dialogId;
  bool forgottenAtLogout;  // the reset at logout drops it, so the next login makes it afresh
};

inline constexpr std::array<ModelessWindowInfo, 8> kModelessWindows{{
    {ModelessWindow::kSyslog, "m_pSyslogDlg", "CSyslog", 144, true},
    {ModelessWindow::kState, "m_pStateDlg", "CStateDlg", 140, true},
    {ModelessWindow::kProgbar, "m_pProgbarDlg", "CProgbarDlg", 148, true},
    {ModelessWindow::kResource, "m_pResourceDlg", "CResourceDlg", 162, true},
    {ModelessWindow::kNotify, "m_pNotifyDlg", "CNotifyDlg", 166, true},
    {ModelessWindow::kSetting, "m_pSettingDlg", "CSetting", 167, true},
    {ModelessWindow::kSmsCheck, "m_pSmsCheckDlg", "CSmsCheck", 176, false},
    {ModelessWindow::kServerAddr, "m_pServerAddrDlg", "CServerAddr", 191, false},
}};

struct SessionRecord {
  // Window and tray state.
  TrayRecord m_nid;
  std::optional<platform::Process> m_piTunnel;      // the tunnel program, once started
  std::optional<platform::Process> m_piKeySniffer;  // the USB key monitor, once started

  // Connection state and counters.
  bool m_bAccountLogin = true;  // false: certificate / USB-Key login
  int m_nTrayMenuId = kTrayMenuId;
  int m_nKeepaliveFailures = 0;
  std::string m_strRemember;  // "1" (any case): the login info file stays after a login
  bool m_bKeyOpened = false;
  bool m_bKeyLibLoaded = false;
  bool m_bCertChosen = false;

  // Gateway and session values. The cookie values hold the last values any login delivered.
  std::string m_strServerIp;    // dotted IPv4 address used for every connection
  int m_nServerPort = 0;        // set at login start: the typed port, else 443
  std::string m_strServerName;  // the gateway as typed (host or host:port)
  std::string m_strUserName;
  int m_nCheckSMS = 0;  // 1: an SMS second factor is in force
  std::string m_strTunnelPassword;
  std::string m_strInterval = "10";  // keepalive period in seconds
  std::string m_strTimes = "3";      // keepalive failures tolerated
  std::string m_strSessionId;
  std::string m_strVersion;  // tunnel package version the gateway offers
  std::string m_strPinDays;
  std::string m_strLoginMode = "0";
  std::string m_strCodeType = "0";
  std::string m_strLoginHeaders;
  std::string m_strLoginBody;
  std::string m_strMachineCode;

  // Main window fields the core reads and writes.
  std::string m_staticStatus;  // the status line
  int m_comboAuthMode = 0;     // 0 "账号密码", 1 "USB-Key"

  // The reset at logout: clears the counters, the credential flags and the process handles and
  // keeps the gateway and cookie values, which the next login overwrites. The front-end drops
  // the windows that kModelessWindows marks as forgotten.
  void ResetAtLogout();
};

}  // namespace tessaly::app
