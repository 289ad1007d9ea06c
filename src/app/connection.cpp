/*
 * The main window's connection flow, from the typed gateway to a running login and back to idle. A
 * login is checked and started here, and a host name is resolved on a worker. The steps that
 * follow (version check, code type query, login, SMS) arrive as command texts that HandleCommand
 * dispatches. Workers run on roads_ and report back through OnWindowThread or loop_.Post, and the
 * outcome of a called-off road is dropped. SetState is the single place that releases key state on
 * idle and applies a deferred certificate page refill. Logout, exit, close and a refused trust all
 * end through EndConnection.
 */
#include "app/connection.h"

#include <algorithm>
#include <cstdlib>

#include "app/captions.h"
#include "app/commands.h"
#include "gateway/address.h"
#include "gateway/exchanges.h"
#include "platform/ascii.h"
#include "platform/files.h"
#include "platform/message_box.h"
#include "platform/resolve.h"
#include "platform/wipe.h"
#include "state/login_info.h"
#include "state/server_list.h"
#include "tunnel/version.h"

namespace tessaly::app {

bool IsDottedAddress(std::string_view text) {
  if (text.empty() || text.size() > 15) return false;
  int parts = 0;
  while (!text.empty()) {
    size_t dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    // Without a further dot the part is the rest of the text, so the whole remainder is consumed.
    text.remove_prefix(dot == std::string_view::npos ? text.size() : dot + 1);
    if (part.empty()) continue;
    long n = 0;
    for (size_t i = 0; i < part.size() && part[i] >= '0' && part[i] <= '9'; ++i) n = n * 10 + (part[i] - '0');
    // A part that adds up to zero passes only as the single character "0", so "00" is refused; any
    // other part must stay within 255.
    if (n == 0 ? part != "0" : n > 255) return false;
    ++parts;
  }
  return parts == 4;
}

std::string CanonicalAddress(std::string_view dotted) {
  std::string out;
  while (!dotted.empty()) {
    size_t dot = dotted.find('.');
    std::string_view part = dotted.substr(0, dot);
    dotted.remove_prefix(dot == std::string_view::npos ? dotted.size() : dot + 1);
    if (part.empty()) continue;
    if (!out.empty()) out += '.';
    out += std::to_string(std::atol(std::string(part).c_str()));
  }
  return out;
}


// The page's certificate lister calls back into this object's ListStoreCertificates, which may
// start a store reading on a worker.
CTessalyDlg::CTessalyDlg(EventLoop& loop, FrontEnd& frontEnd, ClientEnvironment env)
    : m_pageCert(env.clientPaths.usbkeyCspConf, [this](const std::string& csp) { return ListStoreCertificates(csp); }),
      loop_(loop),
      frontEnd_(frontEnd),
      env_(std::move(env)),
      clock_(*env_.clock),
      roads_(clock_, env_.registry) {
  loop_.SetTimerHandler([this](int id) { OnTimer(id); });
  // The key state exists before any worker or page call can reach Keys().
  MakeKeys();
}

CTessalyDlg::~CTessalyDlg() { Shutdown(); }

// The members the session cookie parser writes into, in the order the parser's targets take them.
gateway::CookieTargets CTessalyDlg::Cookies() {
  return {m_strUserName, m_nCheckSMS, m_strInterval, m_strTimes, m_strTunnelPassword,
          m_strLoginMode, m_strSessionId, m_strVersion, m_strPinDays};
}

gateway::GatewayAddress CTessalyDlg::Gateway() const {
  // The host as typed without its port, the resolved dotted address, and the port checked by
  // OnBnClickedLogin.
  return {gateway::SplitTypedGateway(m_strServerName).host, m_strServerIp, static_cast<uint16_t>(m_nServerPort)};
}

void CTessalyDlg::ParseCookies(const std::string& rawHeaders, bool withLoginMode) {
  gateway::ParseSessionCookies(rawHeaders, withLoginMode, Cookies());
  // The gateway may rename the user, so the progress, resource and state windows take the parsed
  // name.
  m_progbar.userName = m_strUserName;
  m_resourceFields.userName = m_strUserName;
  m_stateWindow.user = m_strUserName;
}

void CTessalyDlg::RestoreSavedEntries() {
  state::LoginInfoFile file(env_.clientPaths.loginInfo, *env_.secrets);
  auto main = file.ForMainWindow();
  // A field the file lacks keeps the value already held.
  if (main.accountLogin) m_bAccountLogin = *main.accountLogin;
  if (main.remember) m_strRemember = *main.remember;
  // The mode combo index is 0 for account login and 1 for certificate login.
  m_comboAuthMode = m_bAccountLogin ? 0 : 1;
  auto page = file.ForAccountPage();
  if (page.account) m_form.account = *page.account;
  if (page.password) m_form.password = *page.password;
  m_settings.fields = file.SettingsFields();
  if (auto current = state::CurrentServer(env_.clientPaths.serverList)) m_form.gateway = *current;
}

void CTessalyDlg::SetState(ConnectionState s) {
  state_ = s;
  // A login or connection that ended keeps no key state.
  if (s == ConnectionState::kIdle) ReleaseKeyState();
  // A configuration refill that DownloadCspConfig held back during a login is applied as soon as
  // the login is over, either way.
  if ((s == ConnectionState::kIdle || s == ConnectionState::kConnected) && pageRefillPending_) RefillCertificatePage();
  frontEnd_.StateChanged(s);
}

void CTessalyDlg::SetStatus(const std::string& text) {
  m_staticStatus = text;
  frontEnd_.StatusChanged(text);
}

void CTessalyDlg::EnableLogin(bool enabled) {
  loginEnabled_ = enabled;
  frontEnd_.LoginEnabled(enabled);
}

void CTessalyDlg::Balloon(const std::string& title, const std::string& text, std::optional<int> icon) {
  m_nid.SetBalloon(title, text);
  if (icon) m_nid.iconId = *icon;
  frontEnd_.TrayChanged(m_nid);
}

void CTessalyDlg::Warn(const std::string& text) { platform::ShowClosingMessageBox(text, "警告"); }

void CTessalyDlg::LoginEnded() {
  loop_.KillTimer(kTimerStatus);
  SetStatus("");
}

void CTessalyDlg::ReturnToIdle() {
  LoginEnded();
  SetState(ConnectionState::kIdle);
  EnableLogin(true);
}

// On the loop thread the task runs at once. From a worker the call blocks in RunSync, and it
// returns false without running the task when the worker's road is no longer current. Road 0, a
// thread on no road, always runs.
bool CTessalyDlg::OnWindowThread(const std::function<void()>& task) {
  if (loop_.OnLoopThread()) {
    task();
    return true;
  }
  const uint64_t road = Roads::RoadOfThisThread();
  bool ran = false;
  loop_.RunSync([&] {
    if (road != 0 && road != roads_.current()) return;  // a called-off road's outcome is dropped
    ran = true;
    task();
  });
  return ran;
}

// Holds a single piece of work, and a second Defer before it runs replaces the first.
void CTessalyDlg::Defer(std::function<void()> work) { deferred_ = std::move(work); }

bool CTessalyDlg::SendCommand(const std::string& command, const std::string& argument) {
  if (loop_.OnLoopThread()) {
    OnCommandBus(command, argument);
    return true;
  }
  std::function<void()> work;
  // The handler runs on the window thread, and any work it deferred is taken out there so the loop
  // never sees it.
  const bool ran = OnWindowThread([&] {
    HandleCommand(command, argument);
    work = std::move(deferred_);
    deferred_ = nullptr;
  });
  if (work) work();  // the sender waits, as it waits for the handler
  return ran;
}

// On the loop thread deferred work must not block the window, so it gets a road of its own.
void CTessalyDlg::OnCommandBus(const std::string& command, const std::string& argument) {
  HandleCommand(command, argument);
  if (auto work = std::move(deferred_)) {
    deferred_ = nullptr;
    roads_.Start(std::move(work));
  }
}

bool CTessalyDlg::CleanedUp() {
  std::lock_guard lock(cleanUpMutex_);
  return cleanUpsPending_ == 0;
}

// The keepalive flag is cleared before waiting, so its loop can end within the five seconds.
void CTessalyDlg::Shutdown() {
  keepalive_.m_bKeepaliveContinue = false;
  roads_.Shutdown(std::chrono::seconds(5));
  ReleaseKeyState();  // no worker is left to hold it
}

// --- login start ---

void CTessalyDlg::OnBnClickedLogin() {
  // Checks run in this order: account fields, or a chosen certificate unless the fixed key type is
  // selected; then the gateway; then its port. Each failure shows a box and starts nothing.
  if (!loginEnabled_) return;
  if (m_bAccountLogin) {
    if (m_form.account.empty()) {
      platform::ShowMessageBox("您没有输入用户名，请输入后再登录", "提示");
      return;
    }
    if (m_form.password.empty()) {
      platform::ShowMessageBox("您没有输入口令，请输入后再登录", "提示");
      return;
    }
  } else if (!platform::EqualsIgnoreAsciiCase(m_pageCert.KeyTypeLabel(), kFixedKeyType) &&
             !m_pageCert.ChosenCertificate()) {
    platform::ShowMessageBox("没有选中用于登录的证书，请选择后再登录", "提示");
    return;
  }
  m_strServerName = m_form.gateway;
  if (m_strServerName.empty()) {
    platform::ShowMessageBox("您没有输入网关地址，请输入后再登录", "提示");
    return;
  }
  const auto typed = gateway::SplitTypedGateway(m_strServerName);
  const char* unresolvable = "您输入的网关地址不能解析，请确保您的网络畅通并检查您输入是否有误！";
  m_nServerPort = gateway::ParsePort(typed.portText);
  // ParsePort gives 0 for a port it cannot use.
  if (m_nServerPort == 0) {
    platform::ShowMessageBox(unresolvable, kAppTitle);
    return;
  }
  // Must come before the new road starts, so an older worker's OnWindowThread returns false from
  // here on.
  roads_.CallOff();  // whatever is left of an earlier road reports nothing more
  trustRefused_ = false;
  // The connection uses the certificate shown now, whatever the page shows later.
  loginChoice_ = CurrentCertificateChoice();
  if (IsDottedAddress(typed.host)) {
    m_strServerIp = CanonicalAddress(typed.host);
    ContinueLogin();
    return;
  }
  // Name resolution may wait on the network: a worker does it, and the button waits meanwhile.
  EnableLogin(false);
  // The lambda captures the host by value, since it outlives this call.
  roads_.Start([this, host = typed.host, unresolvable] {
    const auto lookup = platform::ResolveIpv4(host, Roads::TokenOfThisThread());
    // A called-off lookup ends silently: the road that called it off owns the button now.
    if (lookup.calledOff) return;
    OnWindowThread([&] {
      // A failing resolver reports its status code, while a name that simply has no address gets
      // the general unresolvable text.
      if (lookup.ResolverFailed()) {
        platform::ShowMessageBox("解析域名错误(" + std::to_string(lookup.status) + ")！", "Error");
        EnableLogin(true);
        return;
      }
      if (lookup.dotted.empty()) {
        platform::ShowMessageBox(unresolvable, kAppTitle);
        EnableLogin(true);
        return;
      }
      m_strServerIp = lookup.dotted;
      ContinueLogin();
    });
  });
}

void CTessalyDlg::ContinueLogin() {
  // A new login starts from the start values; the typed account is the user until the gateway
  // names it.
  m_nCheckSMS = 0;
  platform::Wipe(m_strTunnelPassword);
  m_strSessionId.clear();
  m_strVersion.clear();
  m_strPinDays.clear();
  m_strLoginMode = "0";
  m_strInterval = "10";
  m_strTimes = "3";
  m_strUserName = m_form.account;

  EnableLogin(false);
  const std::string port = std::to_string(m_nServerPort);
  m_progbar.serverIp = m_strServerIp;
  m_progbar.port = port;
  m_resourceFields.serverIp = m_strServerIp;
  m_resourceFields.port = port;
  m_stateWindow.gateway = m_strServerIp;
  m_settings.fields.gateway = m_strServerName;
  m_settings.fields.kind = m_bAccountLogin ? "1" : "0";
  SetStatus("正在进行更新检查");
  // Every second OnTimer adds a dot to the status text.
  loop_.SetTimer(kTimerStatus, std::chrono::milliseconds(1000));
  SetState(ConnectionState::kCheckingVersion);
  // The gateway is captured by value, so a later edit of the server fields does not reach the
  // worker.
  roads_.Start([this, gw = Gateway()] { VersionCheckWorker(gw); });
}

// --- the command bus ---

void CTessalyDlg::HandleCommand(const std::string& command, const std::string& argument) {
  if (command == cmd::kKeepaliveAlive || command == cmd::kKeepaliveFailed || command == cmd::kKeepaliveElsewhere ||
      command == cmd::kKeepaliveKickedOut)
    return OnKeepaliveReport(command);
  if (command == cmd::kCheckUpdate) return OnCheckUpdate(argument);  // the worker cut its line end
  if (command == cmd::kGetCodeType) return StartCodeTypeWorker();
  if (command == cmd::kDoUpdate) return RunInstaller();
  if (command == cmd::kDoLogin) return PrepareLogin();
  if (command == cmd::kCheckSms) {
    SetState(ConnectionState::kAwaitingSms);
    return frontEnd_.ShowSmsWindow();
  }
  if (command == cmd::kSetCookie) {
    ParseCookies(argument, true);
    return;
  }
  if (command == cmd::kLoginOk) return OnLoginOk(argument);
  if (command == cmd::kLoginRejected || command == cmd::kLoginFailed) {
    LoginEnded();
    std::string text = command == cmd::kLoginFailed ? argument : gateway::AlertText(argument);
    // A rejection whose answer holds no alert gets a fixed unknown-error text instead of an empty
    // one.
    if (command == cmd::kLoginRejected && argument.find("alert(") == std::string::npos) text = "用户认证失败，未知错误！";
    Warn(text);
    SetState(ConnectionState::kIdle);
    EnableLogin(true);
    return;
  }
  if (command == cmd::kOkClick) return OnBnClickedLogin();
  if (command == cmd::kShow) {
    frontEnd_.MainWindowShown(true);
    m_form.gateway = argument;
    frontEnd_.GatewayFieldChanged(argument);
    return;
  }
  if (command == cmd::kStopKeepalive) keepalive_.m_bKeepaliveContinue = false;
}

void CTessalyDlg::OnTimer(int id) {
  if (id == kTimerProgress) return PollProgress();
  if (id != kTimerStatus) return;
  std::string text = m_staticStatus;
  // A status text with six dots is cut back at its first dot. For example, "正在进行更新检查......"
  // returns to "正在进行更新检查", and the next tick adds one dot again.
  if (std::count(text.begin(), text.end(), '.') > 5)
    text.resize(text.find('.'));
  else
    text += '.';
  SetStatus(text);
}

void CTessalyDlg::OnCheckUpdate(const std::string& offered) {
  // Only an own version that compares lower than the offered one asks to update. Declining ends
  // the application rather than going on to log in.
  if (tunnel::CompareVersions(env_.ownVersion, offered) < 0) {
    if (platform::ShowMessageBox("检测到有新版本可供更新，现在准备更新!", "SSL VPN", platform::MbButtons::kYesNo) !=
        platform::MbAnswer::kYes) {
      frontEnd_.EndApplication(EndReason::kUpdateDeclined);
      return;
    }
    SetStatus("正在进行更新包下载");
    SetState(ConnectionState::kUpdating);
    roads_.Start([this, gw = Gateway()] { InstallerDownloadWorker(gw); });
    return;
  }
  // With no update due the flow goes on straight to the code type query.
  SetStatus("正在获取特征码类型");
  StartCodeTypeWorker();
}

void CTessalyDlg::StartCodeTypeWorker() {
  SetState(ConnectionState::kQueryingCodeType);
  roads_.Start([this, gw = Gateway()] { CodeTypeWorker(gw); });
}

void CTessalyDlg::RunInstaller() {
  const auto path = env_.roots.DriveC() / "Tessaly";
  std::string refused;
  std::optional<platform::Process> installer;
  // Only the file we wrote, where nobody else could have swapped it, is run.
  if (platform::CheckDownloadedProgram(path, refused)) {
    platform::StartOptions options;
    options.hidden = false;
    installer = platform::Process::Start({path.string()}, options);
  } else {
    platform::ShowMessageBox(refused, "SSL VPN");
  }
  // The windows close and the application ends either way; the reason tells the front end whether
  // an installer started.
  CloseWindows();
  frontEnd_.EndApplication(installer ? EndReason::kUpdateStarted : EndReason::kUpdateDeclined);
}

void CTessalyDlg::PrepareLogin() {
  SetState(ConnectionState::kLoggingIn);
  Balloon(kClientTitle, "正在进行用户认证...", std::nullopt);
  // Certificate logins build their body on a worker. The choice, code type and machine code are
  // captured, so the worker uses this login's values.
  if (!m_bAccountLogin) {
    // The key may ask for a PIN or a password and the token may take its time: a worker makes the
    // body. Without it nothing goes to the gateway and the button comes back.
    roads_.Start([this, gw = Gateway(), choice = loginChoice_, codeType = m_strCodeType,
                  machineCode = m_strMachineCode] {
      std::string body;
      if (!BuildCertificateBody(choice, body)) {
        // A failed key operation returns the window to idle, and nothing is sent.
        OnWindowThread([this] { ReturnToIdle(); });
        return;
      }
      if (!OnWindowThread([&] {
            sessionOpen_ = true;
            certificateLoginThisRun_ = true;
            m_settings.fields.value = choice.label;
            m_settings.fields.keyType = choice.keyTypeLabel;
            SetStatus("正在进行登录认证");
          }))
        return platform::Wipe(body);
      LoginWorker(gw, false, codeType, machineCode, body);
    });
    return;
  }
  sessionOpen_ = true;
  m_strLoginBody = gateway::AccountLoginBody("login2", m_form.account, m_form.password);
  m_settings.fields.value = m_form.account;
  SetStatus("正在进行登录认证");
  // The posture checks and the header block are made on the worker: they may run programs. The
  // body goes with it and is wiped once sent; the record keeps no copy of the password.
  roads_.Start([this, gw = Gateway(), account = static_cast<bool>(m_bAccountLogin), codeType = m_strCodeType,
                machineCode = m_strMachineCode, body = m_strLoginBody]() mutable {
    LoginWorker(gw, account, codeType, machineCode, body);
  });
  // The worker holds its own copy, so the member copy that still carries the password is wiped at
  // once.
  platform::Wipe(m_strLoginBody);
}

void CTessalyDlg::OnLoginOk(const std::string& answer) {
  LoginEnded();
  // A warning is shown only when both an alert and a script tag appear past the very start of the
  // answer.
  if (size_t a = answer.find("alert("), s = answer.find("<script");
      a != std::string::npos && a > 0 && s != std::string::npos && s > 0)
    Warn(gateway::AlertText(answer));
  // The tunnel start is deferred so it runs after the command handler returns, on a road or on the
  // sender's thread.
  Defer([this] { StartTunnelAfterLogin(); });
}

void CTessalyDlg::WriteLoginInfo(bool relogin) {
  state::LoginInfoFile file(env_.clientPaths.loginInfo, *env_.secrets);
  state::RememberedLogin login{m_strServerName, static_cast<bool>(m_bAccountLogin), m_form.account, m_form.password, "", ""};
  // Certificate logins remember key type and certificate label in place of account and password,
  // taken from the choice fixed at login start.
  if (!m_bAccountLogin) {
    const CertificateChoice& choice = loginChoice_;
    login.account.clear();
    login.password.clear();
    login.keyType = choice.keyTypeLabel;
    login.certificate = choice.label;
  }
  if (relogin)
    file.WriteFromRelogin(login, m_strRemember, m_settings.autorun);
  else
    file.WriteFromLoginWorker(login, m_strRemember);
}

// --- the SMS second factor ---

void CTessalyDlg::OnSmsResend() {
  // The user name is captured at click time, and the result box only appears while the road is
  // still current.
  roads_.Start([this, gw = Gateway(), user = m_strUserName] {
    const bool sent = gateway::SendSmsAgain(gw, user);
    OnWindowThread([&] {
      platform::ShowMessageBox(sent ? "短信已成功发送，请注意查收" : "短信发送失败，请与管理员联系！", "SSL VPN");
    });
  });
}

void CTessalyDlg::OnSmsOk(const std::string& code) {
  SetState(ConnectionState::kLoggingIn);
  // The code is copied into the lambda, since the worker runs after this call returns.
  roads_.Start([this, gw = Gateway(), user = m_strUserName, mode = m_strLoginMode, code = std::string(code)]() mutable {
    SmsVerifyWorker(gw, user, mode, code);
  });
}

void CTessalyDlg::OnSmsCancel() {
  // Calling off the road also drops an SMS verification still under way.
  roads_.CallOff();  // a resend under way says nothing more
  ReturnToIdle();
}

// --- leaving ---

void CTessalyDlg::OnLogout() {
  Balloon(kClientTitle, "成功注销...", kIconDisconnected);
  CloseWindows();
  loop_.KillTimer(kTimerWarning);
  loop_.KillTimer(kTimerNotice);
  // The gateway is told of the logout only when an address was ever resolved.
  EndConnection(!m_strServerIp.empty());
  frontEnd_.MainWindowShown(true);
  ReturnToIdle();
  ResetAtLogout();
  ForgetWindows();
}

void CTessalyDlg::OnExit() {
  if (platform::ShowMessageBox("是否确定要退出系统", "退出提示", platform::MbButtons::kYesNo) != platform::MbAnswer::kYes)
    return;
  // Only a run that made a certificate login asks about the key.
  if (!certificateLoginThisRun_) return FinishExit();
  // The key should not stay behind in the computer: the user is asked until it is gone, or says Cancel.
  roads_.StartDetached([this, csp = loginChoice_.cspName] {
    while (KeyPresent(csp)) {
      if (platform::ShowMessageBox("您已经断开了与VPN的连接，为了您的账号安全，请拔出USB Key！", "退出提示",
                                   platform::MbButtons::kOkCancel) != platform::MbAnswer::kOk)
        break;
    }
    // FinishExit is posted back so the window's objects are touched only on the loop thread.
    loop_.Post([this] { FinishExit(); });
  });
}

void CTessalyDlg::FinishExit() {
  CloseWindows();
  // The application ends from EndConnection's completion callback, after any logout it sends.
  EndConnection(sessionOpen_, [this] { frontEnd_.EndApplication(EndReason::kExit); });
}

void CTessalyDlg::OnClose() {
  // Closing the window ends the application; a connection does not outlive it.
  EndConnection(sessionOpen_, [this] { frontEnd_.EndApplication(EndReason::kClosed); });
}

void CTessalyDlg::OnDestroy() {
  // Ending runs only when something is left to end: a launched tunnel, a running process, or a
  // state other than idle.
  if (launchedTunnel_ || m_piTunnel || m_piKeySniffer || state_ != ConnectionState::kIdle)
    EndConnection(sessionOpen_);
}

void CTessalyDlg::OnTrustRefused(uint64_t road) {
  // Road 0 is ignored, and inside the post a road that is no longer current is ignored too.
  if (road == 0) return;  // a clean-up's logout: there is nothing more to end
  loop_.Post([this, road] {
    if (road != roads_.current()) return;
    trustRefused_ = true;  // that gateway gets nothing more, not even the logout
    const bool connected = state_ == ConnectionState::kConnected;
    // When idle, calling off the road is enough, because nothing else is open.
    if (!connected && state_ == ConnectionState::kIdle) {
      roads_.CallOff();
      return;
    }
    if (connected) {
      Balloon(kClientTitle, "您已经与VPN断开连接！", kIconDisconnected);
      CloseWindows();
    }
    // False sends no logout, since the refused gateway gets nothing more.
    EndConnection(false);
    frontEnd_.MainWindowShown(true);
    ReturnToIdle();
    if (connected) {
      ResetAtLogout();
      ForgetWindows();
    }
  });
}

}  // namespace tessaly::app
