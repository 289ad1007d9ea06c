#pragma once
// The main window as the core knows it: the session record, the login start, the command bus
// and its connection event handler, the timers and the disconnect sequences. It runs on the window
// thread; workers report through SendCommand.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/event_loop.h"
#include "app/frontend.h"
#include "app/session_record.h"
#include "app/settings_model.h"
#include "gateway/exchanges.h"
#include "gateway/http.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/secret_store.h"
#include "tunnel/launch.h"

namespace tessaly::app {

// Where the client keeps its state, and what it runs with.
struct ClientEnvironment {
  platform::Registry registry;
  platform::StateRoots roots;
  platform::ClientPaths clientPaths;
  platform::SecretStore* secrets;
  std::filesystem::path cli;  // tessaly-cli, for the tunnel package's scripts
  std::string ownVersion;     // the client's own version
};

// The account page's entries and the gateway field as the user typed them.
struct LoginForm {
  std::string gateway;   // field 1078
  std::string account;   // 1006
  std::string password;  // 1007
  std::string keyType{};  // the certificate page's key type (1015)
  bool certificateChosen = false;  // its certificate list (1014) has a selection
};

// Timers of the main window.
inline constexpr int kTimerWarning = 1;   // closes "警告" boxes
inline constexpr int kTimerNotice = 2;    // closes "提示!" boxes
inline constexpr int kTimerStatus = 4;    // status line animation

// True for a dotted IPv4 address: four parts from 0 to 255, 1 to 15 characters in all.
bool IsDottedAddress(std::string_view text);
// Its canonical form ("010.1.1.1" -> "10.1.1.1").
std::string CanonicalAddress(std::string_view dotted);

class CTessalyDlg : public SessionRecord {
 public:
  CTessalyDlg(EventLoop& loop, FrontEnd& frontEnd, ClientEnvironment env);
  ~CTessalyDlg();
  CTessalyDlg(const CTessalyDlg&) = delete;
  CTessalyDlg& operator=(const CTessalyDlg&) = delete;

  // Start-up: the remembered login kind and remember flag, and the gateway list's current entry.
  void RestoreSavedEntries();

  LoginForm m_form;
  CSettingModel m_settings;

  // The login button (and Enter, and "okclick"); only while the button is enabled.
  void OnBnClickedLogin();
  // The command bus: from a worker it waits until the handler has run on the window thread.
  bool SendCommand(const std::string& command, const std::string& argument);
  void OnCommandBus(const std::string& command, const std::string& argument);
  void OnTimer(int id);

  // The automatic re-login: the outcome code (-1 to -8), else the tunnel launch's result.
  int Relogin();

  // The SMS window's actions: send the code again (waits at most 5 s and says how it went), post
  // the code (the outcome comes on the command bus), or give up.
  void OnSmsResend();
  void OnSmsOk(const std::string& code);
  void OnSmsCancel();

  void OnLogout();
  void OnExit();
  void OnClose();
  void OnDestroy();

  // Ends the workers: aborts their exchanges, releases the bus, joins them (bounded).
  void Shutdown();

  ConnectionState state() const { return state_; }
  bool loginEnabled() const { return loginEnabled_; }
  bool launchedTunnel() const { return launchedTunnel_; }
  // The gateway as the login start left it: the typed host (without ":port") for trust, the
  // resolved address and the port.
  gateway::GatewayAddress Gateway() const;
  const tunnel::LogMark& logMark() const { return logMark_; }

 private:
  gateway::CookieTargets Cookies();  // the record's cookie values, for ParseSessionCookies
  void SetState(ConnectionState state);
  void SetStatus(const std::string& text);
  void EnableLogin(bool enabled);
  void Balloon(const std::string& title, const std::string& text, std::optional<int> icon);
  void Warn(const std::string& text);  // a "警告" box that closes itself
  void StartWorker(std::function<void()> body);
  void LoginEnded();  // stop timer 4, clear the status line

  // The keepalive: one worker for the connection; `generation` tells its reports from those of a
  // worker that has been replaced.
  void StartKeepalive();
  void KeepaliveWorker(uint64_t generation);
  bool KeepaliveReport(uint64_t generation, const std::string& command);
  void InterruptKeepalive();  // a logout or exit does not wait out the pause
  void KickedOut(const std::string& message, const std::string& balloon);

  // The workers; each reports on the command bus.
  void VersionCheckWorker(const gateway::GatewayAddress& gw);
  void InstallerDownloadWorker(const gateway::GatewayAddress& gw);
  void CodeTypeWorker(const gateway::GatewayAddress& gw);
  void LoginWorker(const gateway::GatewayAddress& gw, const std::string& headers, std::string& body);
  void SmsVerifyWorker(const gateway::GatewayAddress& gw, const std::string& user, const std::string& mode,
                       std::string& code);

  void OnCheckUpdate(const std::string& offered);
  void StartCodeTypeWorker();
  void RunInstaller();
  void PrepareLogin();
  void OnLoginOk(const std::string& answer);
  void WriteLoginInfo(bool relogin);
  // Launches the tunnel with the session's values and keeps its processes and log mark.
  int LaunchTunnel();
  void LocalDisconnect();  // routes, event, recorded routes

  EventLoop& loop_;
  FrontEnd& frontEnd_;
  ClientEnvironment env_;
  ConnectionState state_ = ConnectionState::kIdle;
  bool loginEnabled_ = true;
  bool launchedTunnel_ = false;
  tunnel::LogMark logMark_;
  std::atomic<uint64_t> keepaliveGeneration_{0};  // written on the window thread
  std::mutex pauseMutex_;
  std::condition_variable pauseWake_;
  bool pauseInterrupted_ = false;
  std::mutex workersMutex_;
  std::vector<std::thread> workers_;
};

}  // namespace tessaly::app
