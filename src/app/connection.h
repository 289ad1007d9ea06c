#pragma once
// The main window as the core knows it: the session record, the login start, the command bus
// and its connection event handler, the timers and the disconnect sequences. It runs on the window
// thread; workers report through SendCommand.
#include <atomic>
#include <functional>
#include <initializer_list>
#include <map>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/certificate_page.h"
#include "app/event_loop.h"
#include "app/frontend.h"
#include "app/keepalive.h"
#include "app/progress_model.h"
#include "app/resource_model.h"
#include "app/road.h"
#include "app/session_record.h"
#include "app/settings_model.h"
#include "app/state_model.h"
#include "gateway/exchanges.h"
#include "gateway/http.h"
#include "platform/clock.h"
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
  platform::Clock* clock = &platform::SystemClock();  // pauses, time limits and dates
};

// The account page's entries and the gateway field as the user typed them.
struct LoginForm {
  std::string gateway;   // field 1078
  std::string account;   // 1006
  std::string password;  // 1007
};

// What a certificate login uses, as the certificate page shows it when the login starts.
struct CertificateChoice {
  std::string keyTypeLabel;  // 1015
  std::string cspName;
  std::string label;    // 1014: "subject@issuer"
  std::string sha1Hex;  // the certificate behind the label
};

// "cert=" and "&sig=" with both texts form-escaped; the certificate text goes after a line feed.
std::string CertificateLoginBody(const std::string& certificateText, const std::string& signatureText);

// Timers of the main window.
inline constexpr int kTimerWarning = 1;   // closes "警告" boxes
inline constexpr int kTimerNotice = 2;    // closes "提示!" boxes
inline constexpr int kTimerStatus = 4;    // status line animation
inline constexpr int kTimerProgress = 101;  // the progress window's poll
inline constexpr std::chrono::milliseconds kProgressPeriod{3000};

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
  // The certificate page's lists and choice.
  CPage3Model m_pageCert;
  // The data of the information windows: their hidden fields, written at login start and whenever
  // the session cookies name the user, and what they show.
  CProgbarModel m_progbar;
  CStateModel m_stateWindow;
  struct ResourceFields {
    std::string userName;  // 1038
    std::string serverIp;  // 1039
    std::string port;      // 1058
  } m_resourceFields;

  // The progress window became visible: it polls every 3 s from now (a show re-arms it).
  void OnProgressShow();
  // One poll: the gateway is asked on a worker, the log read after it, and the outcome decided on
  // the window thread. A poll still under way makes the next tick wait for the one after.
  void PollProgress();
  // The resource window became visible: the download and its reading run on a worker; the lists
  // come back through ResourcesChanged (empty when it failed).
  void OnResourceShow();
  // The settings window: its boxes when shown, and its confirmation.
  void OnSettingShow(bool& autorun, bool& remember);
  void OnSettingOk(bool autorun, bool remember);

  // The certificate page: made with the main window (lists from local data, then the key types
  // fetched from the gateway in the field), and the user's choices. Changes reach the front-end
  // through CertificatePageChanged.
  void OnCertificatePageInit();
  void OnKeyTypeChosen(int index);
  void OnCertificateChosen(int index);

  // The login button (and Enter, and "okclick"); only while the button is enabled.
  void OnBnClickedLogin();
  // The command bus. From a worker it waits until the handler has run on the window thread, and
  // then does the waiting part of the reaction (an exchange, a launch) itself; false when the
  // worker's road has been called off meanwhile (the command was dropped). On the window thread
  // the handler runs at once and the waiting part goes to a worker.
  bool SendCommand(const std::string& command, const std::string& argument);
  void OnCommandBus(const std::string& command, const std::string& argument);
  void OnTimer(int id);

  // The automatic re-login, on a worker: the outcome code (-1 to -8), else the tunnel launch's
  // result.
  int Relogin();

  // The SMS window's actions: send the code again (at most 5 s, then says how it went), post the
  // code (the outcome comes on the command bus), or give up (the road ends).
  void OnSmsResend();
  void OnSmsOk(const std::string& code);
  void OnSmsCancel();

  // Logout: the window is Idle at once; the clean-up and the logout exchange follow on a worker.
  void OnLogout();
  // Exit and close end the application once the clean-up is done.
  void OnExit();
  void OnClose();
  // The window goes: whatever still runs of a connection is ended.
  void OnDestroy();
  // A gateway certificate was refused on the road `road` (from any thread): the road ends, and a
  // connection over it ends as a failure, without a word more to that gateway.
  void OnTrustRefused(uint64_t road);

  // Ends the workers: every road is called off, clean-ups get a few seconds, all are joined.
  // Called once the window thread's loop has stopped.
  void Shutdown();

  ConnectionState state() const { return state_; }
  bool loginEnabled() const { return loginEnabled_; }
  bool launchedTunnel() const { return launchedTunnel_; }
  bool keepaliveContinues() const { return keepalive_.m_bKeepaliveContinue; }
  bool progressPollRunning() const { return progressPollRunning_; }
  // Work for the certificate page (a driver check, a reading of the tokens) is under way.
  bool certificatePageBusy() const { return pageWork_ > 0; }
  // No clean-up of an ended connection is still under way (window thread).
  bool CleanedUp();
  // The gateway as the login start left it: the typed host (without ":port") for trust, the
  // resolved address and the port.
  gateway::GatewayAddress Gateway() const;
  const tunnel::LogMark& logMark() const { return logMark_; }

 private:
  // The certificates of the store that qualify for `cspName`, as the page lists them: the last
  // reading's, while a fresh one is made on a worker (certificates.cpp).
  std::vector<CertificateEntry> ListStoreCertificates(const std::string& cspName);
  void RequestCertificateList(const std::string& cspName);
  void DownloadCspConfig();
  void RefillCertificatePage();
  // The gateway as the page's field names it, resolved (on a worker).
  std::optional<gateway::GatewayAddress> ResolveForPage(const std::string& typed);

  // The key state of certificate logins (certificates.cpp). Each call runs on a worker and may ask
  // for a PIN or a password.
  struct KeyState;
  void MakeKeys();  // with the main window, before any worker may use it
  KeyState& Keys();
  CertificateChoice CurrentCertificateChoice() const;  // window thread
  // The interactive login's body; false (after the messages) when a text could not be made.
  bool BuildCertificateBody(const CertificateChoice& choice, std::string& body);
  // The re-login's body; nothing when the texts cannot be had (nothing is posted then).
  std::optional<std::string> ReloginCertificateBody(const CertificateChoice& choice);
  // The key of the session is still there: the USB key, or a token with a qualifying certificate.
  bool KeyPresent(const std::string& cspName);
  bool CheckPinAge(const std::string& pinDays);
  // The key state goes (at once, or once the operation under way is done); any thread.
  void ReleaseKeyState();
  // The exit after the user said Yes (and took the key out).
  void FinishExit();
  gateway::CookieTargets Cookies();  // the record's cookie values, for ParseSessionCookies
  // Reads the session cookies into the record; the windows learn the user's name (window thread).
  void ParseCookies(const std::string& rawHeaders, bool withLoginMode);
  // Hides the information windows; the progress poll ends with its window.
  void CloseWindows();
  // The reset at logout: the windows go, and their data with them.
  void ForgetWindows();
  void StopProgressPoll();
  // The gateway as one window's hidden fields name it.
  gateway::GatewayAddress WindowGateway(const std::string& serverIp, const std::string& port) const;
  void HandleCommand(const std::string& command, const std::string& argument);
  // Runs `task` on the window thread, when the calling worker's road is still current (at once on
  // the window thread); false when it did not run.
  bool OnWindowThread(const std::function<void()>& task);
  // The waiting part of the command being handled: done by the worker that sent it, or by a new
  // worker of the road.
  void Defer(std::function<void()> work);
  void SetState(ConnectionState state);
  void SetStatus(const std::string& text);
  void EnableLogin(bool enabled);
  void Balloon(const std::string& title, const std::string& text, std::optional<int> icon);
  void Warn(const std::string& text);  // a "警告" box that closes itself
  void LoginEnded();  // stop timer 4, clear the status line
  void ContinueLogin();  // the login start once the gateway's address is known
  void ReturnToIdle();  // the road ended without a connection: the button comes back

  // Keepalive (keepalive.cpp).
  void StartKeepalive();
  void KeepaliveWorker();
  void OnKeepaliveReport(const std::string& command);
  void KickedOut(const std::string& message, const std::string& balloon);

  // The road's workers (login_workers.cpp); each reports on the command bus.
  void VersionCheckWorker(const gateway::GatewayAddress& gw);
  void InstallerDownloadWorker(const gateway::GatewayAddress& gw);
  void CodeTypeWorker(const gateway::GatewayAddress& gw);
  void LoginWorker(const gateway::GatewayAddress& gw, bool accountLogin, std::string codeType,
                   std::string machineCode, std::string& body);
  void SmsVerifyWorker(const gateway::GatewayAddress& gw, const std::string& user, const std::string& mode,
                       std::string& code);

  void OnCheckUpdate(const std::string& offered);
  void StartCodeTypeWorker();
  void RunInstaller();
  void PrepareLogin();
  void OnLoginOk(const std::string& answer);
  void StartTunnelAfterLogin();  // on a worker
  void WriteLoginInfo(bool relogin);

  // The tunnel (tunnel_session.cpp). On a worker: launches with the session's values and keeps the
  // processes and the log mark; a launch whose road was called off meanwhile ends what it started.
  int LaunchTunnel();
  // On a worker: ends the tunnel program and its companion (the key monitor stays).
  void KillTunnel();
  bool TunnelRunning();
  // Ends the connection's work: calls the road off and hands the clean-up (the road's workers
  // joined, routes, the event, the processes, then the logout exchange when `tellGateway`) to a
  // worker; `then` runs on the window thread afterwards.
  void EndConnection(bool tellGateway, std::function<void()> then = nullptr);
  // A new road waits until the clean-up of the last one is done (cancellable by its road).
  void WaitForCleanUps();

  EventLoop& loop_;
  FrontEnd& frontEnd_;
  ClientEnvironment env_;
  platform::Clock& clock_;
  ConnectionState state_ = ConnectionState::kIdle;
  bool loginEnabled_ = true;
  bool launchedTunnel_ = false;
  bool trustRefused_ = false;  // the gateway of this connection showed a certificate we refused
  bool sessionOpen_ = false;   // a login went to the gateway and its connection has not ended
  tunnel::LogMark logMark_;
  KeepaliveFlags keepalive_;
  std::atomic<bool> progressPollRunning_{false};
  uint64_t resourceShows_ = 0;  // only the latest show's download fills the lists
  std::mutex settingsWrite_;    // one confirmation of the settings writes at a time
  std::atomic<uint64_t> settingsConfirmed_{0};  // the latest confirmation
  uint64_t keepaliveRoad_ = 0;  // the road whose keepalive worker runs (window thread)
  std::function<void()> deferred_;
  std::mutex cleanUpMutex_;
  std::condition_variable cleanUpDone_;
  int cleanUpsPending_ = 0;
  std::shared_ptr<KeyState> keys_;
  bool certificateLoginThisRun_ = false;  // the exit asks for the key to be pulled
  CertificateChoice loginChoice_;  // the certificate page as the login button found it
  std::map<std::string, std::vector<CertificateEntry>> certificateLists_;  // by lower-case CSP
  bool applyingCertificateList_ = false;
  int pageWork_ = 0;
  uint64_t keyTypeChoices_ = 0;
  bool pageRefillPending_ = false;
  Roads roads_;  // last: its workers are ended before the members they use
};

}  // namespace tessaly::app
