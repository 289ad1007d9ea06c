#include "app/connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "gateway/conventions.h"
#include "gateway/exchanges.h"
#include "hostid/machine_code.h"
#include "hostid/posture.h"
#include "platform/ascii.h"
#include "platform/message_box.h"
#include "platform/named_objects.h"
#include "platform/wipe.h"
#include "state/login_info.h"
#include "state/server_list.h"
#include "tunnel/cleanup.h"
#include "tunnel/version.h"

namespace tessaly::app {
namespace {

constexpr const char* kClientTitle = "SSL VPN客户端";
constexpr const char* kAppTitle = "Tessaly";  // the application's own title, for boxes without one

int ParsePort(const std::string& text) {
  char* end = nullptr;
  long port = std::strtol(text.c_str(), &end, 10);
  return port >= 1 && port <= 65535 ? static_cast<int>(port) : 0;
}

}  // namespace

bool IsDottedAddress(std::string_view text) {
  if (text.empty() || text.size() > 15) return false;
  int parts = 0;
  while (!text.empty()) {
    size_t dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    text.remove_prefix(dot == std::string_view::npos ? text.size() : dot + 1);
    if (part.empty()) continue;
    long n = 0;
    for (size_t i = 0; i < part.size() && part[i] >= '0' && part[i] <= '9'; ++i) n = n * 10 + (part[i] - '0');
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

CTessalyDlg::CTessalyDlg(EventLoop& loop, FrontEnd& frontEnd, ClientEnvironment env)
    : loop_(loop), frontEnd_(frontEnd), env_(std::move(env)) {
  gateway::ResumeExchanges();
  g_bKeepaliveContinue = true;
  g_bKeepaliveRunning = false;
  loop_.SetTimerHandler([this](int id) { OnTimer(id); });
}

CTessalyDlg::~CTessalyDlg() { Shutdown(); }

gateway::CookieTargets CTessalyDlg::Cookies() {
  return {m_strUserName, m_nCheckSMS, m_strInterval, m_strTimes, m_strTunnelPassword,
          m_strLoginMode, m_strSessionId, m_strVersion, m_strPinDays};
}

gateway::GatewayAddress CTessalyDlg::Gateway() const {
  size_t colon = m_strServerName.find(':');
  std::string host = colon != std::string::npos && colon >= 1 ? m_strServerName.substr(0, colon) : m_strServerName;
  return {host, m_strServerIp, static_cast<uint16_t>(m_nServerPort)};
}

void CTessalyDlg::RestoreSavedEntries() {
  state::LoginInfoFile file(env_.clientPaths.loginInfo, *env_.secrets);
  auto main = file.ForMainWindow();
  if (main.accountLogin) m_bAccountLogin = *main.accountLogin;
  if (main.remember) m_strRemember = *main.remember;
  m_comboAuthMode = m_bAccountLogin ? 0 : 1;
  auto page = file.ForAccountPage();
  if (page.account) m_form.account = *page.account;
  if (page.password) m_form.password = *page.password;
  m_settings.fields = file.SettingsFields();
  if (auto current = state::CurrentServer(env_.clientPaths.serverList)) m_form.gateway = *current;
}

void CTessalyDlg::SetState(ConnectionState s) {
  state_ = s;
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

void CTessalyDlg::StartWorker(std::function<void()> body) {
  std::lock_guard lock(workersMutex_);
  workers_.emplace_back(std::move(body));
}

void CTessalyDlg::Shutdown() {
  gateway::AbortAllExchanges();
  g_bKeepaliveContinue = false;
  InterruptKeepalive();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(workersMutex_);
    workers.swap(workers_);
  }
  // A worker may wait on the bus; when the loop runs on this thread it cannot answer, so workers
  // are joined only once the loop has stopped (their sends then return at once).
  for (auto& w : workers)
    if (w.joinable()) w.join();
}

bool CTessalyDlg::SendCommand(const std::string& command, const std::string& argument) {
  return loop_.RunSync([&] { OnCommandBus(command, argument); });
}

// --- login start ---

void CTessalyDlg::OnBnClickedLogin() {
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
  } else if (!platform::EqualsIgnoreAsciiCase(m_form.keyType, "ePass 1000 private") && !m_form.certificateChosen) {
    platform::ShowMessageBox("没有选中用于登录的证书，请选择后再登录", "提示");
    return;
  }
  m_strServerName = m_form.gateway;
  if (m_strServerName.empty()) {
    platform::ShowMessageBox("您没有输入网关地址，请输入后再登录", "提示");
    return;
  }
  std::string host = m_strServerName, portText = "443";
  if (size_t colon = m_strServerName.find(':'); colon != std::string::npos && colon >= 1) {
    host = m_strServerName.substr(0, colon);
    portText = m_strServerName.substr(colon + 1);
  }
  const char* unresolvable = "您输入的网关地址不能解析，请确保您的网络畅通并检查您输入是否有误！";
  m_nServerPort = ParsePort(portText);
  if (m_nServerPort == 0) {
    platform::ShowMessageBox(unresolvable, kAppTitle);
    return;
  }
  if (IsDottedAddress(host)) {
    m_strServerIp = CanonicalAddress(host);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc == EAI_SYSTEM || rc == EAI_MEMORY) {
      platform::ShowMessageBox("解析域名错误(" + std::to_string(rc) + ")！", "Error");
      return;
    }
    if (rc != 0 || !found) {
      platform::ShowMessageBox(unresolvable, kAppTitle);
      return;
    }
    char dotted[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, dotted, sizeof dotted);
    freeaddrinfo(found);
    m_strServerIp = dotted;
  }

  // A new login starts from the start values; the typed account is the user until the gateway
  // names it.
  m_nCheckSMS = 0;
  m_strTunnelPassword.clear();
  m_strSessionId.clear();
  m_strVersion.clear();
  m_strPinDays.clear();
  m_strLoginMode = "0";
  m_strInterval = "10";
  m_strTimes = "3";
  m_strUserName = m_form.account;

  EnableLogin(false);
  m_settings.fields.gateway = m_strServerName;
  m_settings.fields.kind = m_bAccountLogin ? "1" : "0";
  SetStatus("正在进行更新检查");
  loop_.SetTimer(kTimerStatus, std::chrono::milliseconds(1000));
  SetState(ConnectionState::kCheckingVersion);
  StartWorker([this, gw = Gateway()] { VersionCheckWorker(gw); });
}

void CTessalyDlg::VersionCheckWorker(const gateway::GatewayAddress& gw) {
  if (auto offered = gateway::CheckClientVersion(gw))
    SendCommand("checkupdate", *offered);
  else
    SendCommand("getcodetype", "1");
}

// --- the command bus ---

void CTessalyDlg::OnCommandBus(const std::string& command, const std::string& argument) {
  const bool alive = command == "keepalive_1", failed = command == "keepalive_4";
  // 1. The failure threshold: it needs a counted failure unless this report is one.
  if ((alive || failed) && m_nKeepaliveFailures >= std::atoi(m_strTimes.c_str()) &&
      (m_nKeepaliveFailures > 0 || failed)) {
    m_nKeepaliveFailures = 0;
    if (m_nCheckSMS == 1) {  // an SMS login is never renewed without the user
      Balloon(kClientTitle, "您已经与VPN断开连接！", kIconDisconnected);
      OnLogout();
      return;
    }
    platform::ShowClosingMessageBox("隧道已断开或未成功建立，正在尝试重新连接，请稍侯！", "提示!");
    Balloon(kClientTitle, "客户端保活失败,正在尝试重新连接...", kIconDisconnected);
    tunnel::KillTunnelProcesses(m_piTunnel, m_piKeySniffer, {"SSLVPN.EXE", "SSLVPNCP.EXE"});
    if (!m_bAccountLogin) return;  // the USB key checks come with the credentials; no reconnect without them
    if (Relogin() != 0) return;
    Balloon(kClientTitle, "SSL隧道客户端成功启动！", kIconConnected);
    return;
  }
  if (alive) {
    m_nKeepaliveFailures = 0;
    if (platform::IsProcessRunning("sslvpn.exe")) {
      Balloon("", "", kIconConnected);
      return;
    }
    Balloon(kClientTitle, "SSL VPN客户端正在进行重新连接！", kIconDisconnected);
    if (!m_bAccountLogin) return;  // see above
    if (LaunchTunnel() != 0) return;
    platform::ShowClosingMessageBox("SSL VPN客户端重新连接成功！", "提示!");
    Balloon(kClientTitle, "SSL VPN客户端重新连接成功", kIconConnected);
    return;
  }
  if (command == "keepalive_2")
    return KickedOut("您的账户在另一个地点登录，如需继续使用，请重新登录！", "您的账户在另一个地点登录，如需继续使用，请重新登录！");
  if (command == "keepalive_3") return KickedOut("您已被管理员踢下线！", "您已被管理员踢下线，如需继续使用，请重新登录！");
  if (failed) {
    ++m_nKeepaliveFailures;
    return;
  }
  if (command == "stopkeepalive") {
    g_bKeepaliveContinue = false;
    return;
  }
  if (command == "checkupdate") return OnCheckUpdate(argument);
  if (command == "getcodetype") return StartCodeTypeWorker();
  if (command == "doupdate") return RunInstaller();
  if (command == "dologin") return PrepareLogin();
  if (command == "checksms") {
    SetState(ConnectionState::kAwaitingSms);
    return frontEnd_.ShowSmsWindow();
  }
  if (command == "setcookie") {
    gateway::ParseSessionCookies(argument, true,
                                 Cookies());
    return;
  }
  if (command == "loginok") return OnLoginOk(argument);
  if (command == "login_failed" || command == "loginfailed") {
    LoginEnded();
    std::string text = command == "loginfailed" ? argument : gateway::AlertText(argument);
    if (command == "login_failed" && argument.find("alert(") == std::string::npos) text = "用户认证失败，未知错误！";
    Warn(text);
    SetState(ConnectionState::kIdle);
    EnableLogin(true);
    return;
  }
  if (command == "okclick") return OnBnClickedLogin();
  if (command == "show") {
    frontEnd_.MainWindowShown(true);
    m_form.gateway = argument;
    frontEnd_.GatewayFieldChanged(argument);
    return;
  }
}

void CTessalyDlg::OnTimer(int id) {
  if (id != kTimerStatus) return;
  std::string text = m_staticStatus;
  if (std::count(text.begin(), text.end(), '.') > 5)
    text.resize(text.find('.'));
  else
    text += '.';
  SetStatus(text);
}

void CTessalyDlg::OnCheckUpdate(const std::string& offered) {
  if (tunnel::CompareVersions(env_.ownVersion, offered) < 0) {
    if (platform::ShowMessageBox("检测到有新版本可供更新，现在准备更新!", "SSL VPN", platform::MbButtons::kYesNo) !=
        platform::MbAnswer::kYes) {
      frontEnd_.EndApplication(EndReason::kUpdateDeclined);
      return;
    }
    SetStatus("正在进行更新包下载");
    SetState(ConnectionState::kUpdating);
    StartWorker([this, gw = Gateway()] { InstallerDownloadWorker(gw); });
    return;
  }
  SetStatus("正在获取特征码类型");
  StartCodeTypeWorker();
}

void CTessalyDlg::InstallerDownloadWorker(const gateway::GatewayAddress& gw) {
  const auto path = env_.roots.DriveC() / "Tessaly";
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (gateway::DownloadClientInstaller(gw, path)) {
    SendCommand("doupdate", "1");
    return;
  }
  loop_.RunSync([this] {  // the login button comes back
    LoginEnded();
    SetState(ConnectionState::kIdle);
    EnableLogin(true);
  });
}

void CTessalyDlg::StartCodeTypeWorker() {
  SetState(ConnectionState::kQueryingCodeType);
  StartWorker([this, gw = Gateway()] { CodeTypeWorker(gw); });
}

void CTessalyDlg::CodeTypeWorker(const gateway::GatewayAddress& gw) {
  std::optional<std::string> type = gateway::QueryCodeType(gw);
  std::string current;
  loop_.RunSync([&] {
    if (type) m_strCodeType = *type;  // a failed query keeps the type in force
    current = m_strCodeType;
  });
  std::string code = hostid::GetMachineCode(current);
  loop_.RunSync([&] { m_strMachineCode = code; });
  SendCommand("dologin", "1");
}

void CTessalyDlg::RunInstaller() {
  auto installer = platform::Process::Start({(env_.roots.DriveC() / "Tessaly").string()}, {.hidden = false, .workingDir = {}, .environment = {}});
  frontEnd_.CloseInformationWindows();
  frontEnd_.EndApplication(installer ? EndReason::kUpdateStarted : EndReason::kUpdateDeclined);
}

void CTessalyDlg::PrepareLogin() {
  SetState(ConnectionState::kLoggingIn);
  hostid::SystemPosture posture;
  m_strLoginHeaders = gateway::LoginHeaders(m_bAccountLogin, m_strMachineCode, m_strCodeType, hostid::PostureDigit(posture));
  Balloon(kClientTitle, "正在进行用户认证...", std::nullopt);
  m_strLoginBody = gateway::AccountLoginBody("login2", m_form.account, m_form.password);
  m_settings.fields.value = m_form.account;
  m_settings.fields.password = m_form.password;
  SetStatus("正在进行登录认证");
  StartWorker([this, gw = Gateway(), headers = m_strLoginHeaders, body = m_strLoginBody]() mutable {
    LoginWorker(gw, headers, body);
  });
}

void CTessalyDlg::LoginWorker(const gateway::GatewayAddress& gw, const std::string& headers, std::string& body) {
  auto answer = gateway::PostLogin(gw, headers, body, gateway::kLoginAnswerText, std::nullopt);
  platform::Wipe(body);
  if (answer.outcome != gateway::kExchangeOk && answer.outcome != gateway::kReadFailed) {
    SendCommand("loginfailed", "认证失败，连接服务器失败！");
    return;
  }
  if (!answer.rawHeaders.empty()) {
    loop_.RunSync([&] {
      gateway::ParseSessionCookies(answer.rawHeaders, true,
                                   Cookies());
    });
  }
  if (answer.outcome == gateway::kReadFailed) {
    SendCommand("loginfailed", "认证失败，服务器没有应答！");
    return;
  }
  switch (gateway::ClassifyLogin(answer.text)) {
    case gateway::LoginClass::kLoggedIn:
      SendCommand("loginok", answer.text);
      break;
    case gateway::LoginClass::kSmsCode:
      SendCommand("checksms", answer.text);
      break;
    case gateway::LoginClass::kAlert:
      SendCommand("login_failed", answer.text);
      return;
    case gateway::LoginClass::kUnknown:
      SendCommand("loginfailed", "用户认证失败，未知错误！");
      return;
  }
  loop_.RunSync([&] { WriteLoginInfo(false); });
}

void CTessalyDlg::WriteLoginInfo(bool relogin) {
  state::LoginInfoFile file(env_.clientPaths.loginInfo, *env_.secrets);
  state::RememberedLogin login{m_strServerName, static_cast<bool>(m_bAccountLogin), m_form.account, m_form.password, "", ""};
  if (relogin)
    file.WriteFromRelogin(login, m_strRemember, m_settings.autorun);
  else
    file.WriteFromLoginWorker(login, m_strRemember);
}

int CTessalyDlg::LaunchTunnel() {
  tunnel::TunnelLauncher launcher(tunnel::LaunchEnvironment(env_.registry, env_.roots, env_.cli));
  tunnel::LaunchedTunnel launched;
  int rc = launcher.LaunchTunnel(
      {Gateway(), m_strUserName, m_strTunnelPassword, m_strVersion, static_cast<bool>(m_bAccountLogin), ""}, launched);
  m_piTunnel = std::move(launched.tunnel);
  m_piKeySniffer = std::move(launched.keySniffer);
  if (rc == 0) {
    launchedTunnel_ = true;
    logMark_ = launched.logMark;
  }
  return rc;
}

void CTessalyDlg::OnLoginOk(const std::string& answer) {
  LoginEnded();
  if (size_t a = answer.find("alert("), s = answer.find("<script");
      a != std::string::npos && a > 0 && s != std::string::npos && s > 0)
    Warn(gateway::AlertText(answer));
  tunnel::KillTunnelProcesses(m_piTunnel, m_piKeySniffer, {"SSLVPN.EXE", "SSLVPNCP.EXE"});
  Balloon(kClientTitle, "用户认证成功，正在启动SSL隧道...", std::nullopt);
  frontEnd_.MainWindowShown(false);
  if (LaunchTunnel() != 0) {
    platform::ShowMessageBox("认证成功，启动隧道程序失败！", kAppTitle);
    frontEnd_.MainWindowShown(true);
    SetState(ConnectionState::kIdle);
    EnableLogin(true);
    gateway::Logout(Gateway(), m_strUserName);
    return;
  }
  frontEnd_.ShowProgress();
  SetState(ConnectionState::kConnected);
  bool interrupted;
  {
    std::lock_guard lock(pauseMutex_);
    interrupted = pauseInterrupted_;
  }
  if (g_bKeepaliveRunning && !interrupted)
    g_bKeepaliveContinue = true;  // the running worker carries on with the new session values
  else
    StartKeepalive();  // one that a logout told to end is replaced, not revived
  Balloon(kClientTitle, "SSL隧道客户端成功启动！", kIconConnected);
  if (auto notice = gateway::FetchNotices(Gateway(), m_strUserName); notice && !notice->empty())
    frontEnd_.ShowNotice(*notice);
}

// --- the SMS second factor ---

void CTessalyDlg::OnSmsResend() {
  const bool sent = gateway::SendSmsAgain(Gateway(), m_strUserName);
  platform::ShowMessageBox(sent ? "短信已成功发送，请注意查收" : "短信发送失败，请与管理员联系！", "SSL VPN");
}

void CTessalyDlg::OnSmsOk(const std::string& code) {
  SetState(ConnectionState::kLoggingIn);
  StartWorker([this, gw = Gateway(), user = m_strUserName, mode = m_strLoginMode, code = std::string(code)]() mutable {
    SmsVerifyWorker(gw, user, mode, code);
  });
}

void CTessalyDlg::OnSmsCancel() {
  LoginEnded();  // the login button comes back
  SetState(ConnectionState::kIdle);
  EnableLogin(true);
}

void CTessalyDlg::SmsVerifyWorker(const gateway::GatewayAddress& gw, const std::string& user, const std::string& mode,
                                  std::string& code) {
  auto answer = gateway::VerifySmsCode(gw, user, mode, code);
  platform::Wipe(code);
  if (answer.outcome != gateway::kExchangeOk && answer.outcome != gateway::kReadFailed) {
    SendCommand("loginfailed", "校验短信不成功，连接服务器失败！");
    return;
  }
  SendCommand("setcookie", answer.rawHeaders);
  if (answer.outcome == gateway::kReadFailed) {
    SendCommand("loginfailed", "校验短信不成功，服务器没有应答！");
    return;
  }
  switch (gateway::ClassifySmsAnswer(answer.text)) {
    case gateway::LoginClass::kLoggedIn: SendCommand("loginok", answer.text); break;
    case gateway::LoginClass::kAlert: SendCommand("login_failed", answer.text); break;
    case gateway::LoginClass::kUnknown: SendCommand("loginfailed", "用户认证失败，未知错误！"); break;
    case gateway::LoginClass::kSmsCode: SendCommand("checksms", answer.text); break;
  }
}

// --- the automatic re-login ---

int CTessalyDlg::Relogin() {
  hostid::SystemPosture posture;
  std::string headers = gateway::LoginHeaders(m_bAccountLogin, hostid::GetMachineCode(m_strCodeType), m_strCodeType,
                                              hostid::PostureDigit(posture));
  Balloon(kClientTitle, "正在进行用户认证...", std::nullopt);
  std::string body = gateway::AccountLoginBody("encode_utf8", m_form.account, m_form.password);
  m_settings.fields.value = m_form.account;
  m_settings.fields.password = m_form.password;
  auto answer = gateway::PostLogin(Gateway(), headers, body, gateway::kAnswerText, std::chrono::milliseconds(3000));
  platform::Wipe(body);
  if (answer.outcome != gateway::kExchangeOk && answer.outcome != gateway::kReadFailed) return answer.outcome;
  if (!answer.rawHeaders.empty()) {
    gateway::ParseSessionCookies(answer.rawHeaders, false, Cookies());
  }
  if (answer.outcome == gateway::kReadFailed) return gateway::kReadFailed;
  if (gateway::ClassifyLogin(answer.text) != gateway::LoginClass::kLoggedIn) {
    const bool alert = gateway::ClassifyLogin(answer.text) == gateway::LoginClass::kAlert;
    Warn(alert ? gateway::AlertText(answer.text) : "用户认证失败，未知错误！");
    return alert ? -7 : -8;
  }
  tunnel::KillTunnelProcesses(m_piTunnel, m_piKeySniffer, {"SSLVPN.EXE", "SSLVPNCP.EXE"});
  Balloon(kClientTitle, "用户认证成功，正在启动SSL隧道...", std::nullopt);
  int rc = LaunchTunnel();
  WriteLoginInfo(true);
  return rc;
}

// --- keepalive ---

void CTessalyDlg::StartKeepalive() {
  // Both flags before the worker runs, so a "loginok" meanwhile does not start a second one.
  g_bKeepaliveContinue = true;
  g_bKeepaliveRunning = true;
  uint64_t generation;
  {
    std::lock_guard lock(pauseMutex_);
    pauseInterrupted_ = false;
    generation = ++keepaliveGeneration_;
  }
  pauseWake_.notify_all();  // a replaced worker still pausing ends now
  StartWorker([this, generation] { KeepaliveWorker(generation); });
}

void CTessalyDlg::InterruptKeepalive() {
  {
    std::lock_guard lock(pauseMutex_);
    pauseInterrupted_ = true;
  }
  pauseWake_.notify_all();
}

bool CTessalyDlg::KeepaliveReport(uint64_t generation, const std::string& command) {
  return loop_.RunSync([&] {
    // Reports of a replaced worker, or after the connection ended, change nothing.
    if (generation == keepaliveGeneration_ && state_ == ConnectionState::kConnected) OnCommandBus(command, "1");
  });
}

void CTessalyDlg::KeepaliveWorker(uint64_t generation) {
  auto replaced = [&] { return generation != keepaliveGeneration_; };
  while (g_bKeepaliveRunning && g_bKeepaliveContinue && !replaced()) {
    // The session values anew for every cycle, in one go.
    gateway::GatewayAddress gw;
    std::string sessionId, user, interval;
    if (!loop_.RunSync([&] {
          gw = Gateway();
          sessionId = m_strSessionId;
          user = m_strUserName;
          interval = m_strInterval;
        }))
      break;
    auto result = gateway::Keepalive(gw, sessionId, user, static_cast<int64_t>(std::time(nullptr)));
    using gateway::KeepaliveAnswer;
    if (result.answer == KeepaliveAnswer::kLoggedInElsewhere || result.answer == KeepaliveAnswer::kKickedOut) {
      KeepaliveReport(generation, result.answer == KeepaliveAnswer::kLoggedInElsewhere ? "keepalive_2" : "keepalive_3");
      break;
    }
    if (!KeepaliveReport(generation, result.answer == KeepaliveAnswer::kAlive ? "keepalive_1" : "keepalive_4")) break;
    // The pause: Interval seconds, 3 less after a send that ran into its limit, never below 1 s.
    auto pause = std::chrono::seconds(std::atoi(interval.c_str()) - (result.late ? 3 : 0));
    pause = std::max(pause, std::chrono::seconds(1));
    std::unique_lock lock(pauseMutex_);
    if (pauseWake_.wait_for(lock, pause, [&] { return pauseInterrupted_ || replaced(); })) break;
  }
  if (!replaced()) g_bKeepaliveRunning = false;  // the flag is the current worker's
}

void CTessalyDlg::KickedOut(const std::string& message, const std::string& balloon) {
  m_nKeepaliveFailures = 0;
  tunnel::KillTunnelProcesses(m_piTunnel, m_piKeySniffer, {"SSLVPN.EXE", "SSLVPNCP.EXE", "KeySniffer.EXE"});
  platform::ShowMessageBox(message, "SSL VPN");
  Balloon(kClientTitle, balloon, kIconDisconnected);
  frontEnd_.MainWindowShown(true);
  EnableLogin(true);
  // The local part of the logout, without telling the gateway.
  frontEnd_.CloseInformationWindows();
  LocalDisconnect();
  SetState(ConnectionState::kIdle);
  ResetAtLogout();
  frontEnd_.ForgetInformationWindows();
}

// --- disconnect ---

void CTessalyDlg::LocalDisconnect() {
  tunnel::RunHostRouteCommand(m_strServerIp);
  if (launchedTunnel_) tunnel::SignalExitDnsRecv();
  tunnel::DeleteRecordedRoutes(env_.roots.DriveC() / "sslvpndr.txt");
}

void CTessalyDlg::OnLogout() {
  Balloon(kClientTitle, "成功注销...", kIconDisconnected);
  frontEnd_.CloseInformationWindows();
  loop_.KillTimer(kTimerWarning);
  loop_.KillTimer(kTimerNotice);
  LocalDisconnect();
  tunnel::KillTunnelProcesses(m_piTunnel, m_piKeySniffer, {"SSLVPN.EXE", "SSLVPNCP.EXE", "KeySniffer.EXE"});
  gateway::Logout(Gateway(), m_strUserName);
  g_bKeepaliveContinue = false;
  InterruptKeepalive();
  frontEnd_.MainWindowShown(true);
  SetState(ConnectionState::kIdle);
  EnableLogin(true);
  ResetAtLogout();
  frontEnd_.ForgetInformationWindows();
}

void CTessalyDlg::OnExit() {
  if (platform::ShowMessageBox("是否确定要退出系统", "退出提示", platform::MbButtons::kYesNo) != platform::MbAnswer::kYes)
    return;
  g_bKeepaliveContinue = false;
  InterruptKeepalive();
  if (!m_strServerIp.empty()) gateway::Logout(Gateway(), m_strUserName);
  frontEnd_.CloseInformationWindows();
  LocalDisconnect();
  tunnel::KillTunnelProcesses(m_piTunnel, m_piKeySniffer, {"SSLVPN.EXE", "SSLVPNCP.EXE", "KeySniffer.EXE"});
  frontEnd_.EndApplication(EndReason::kExit);
}

void CTessalyDlg::OnClose() {
  tunnel::KillTunnelProcesses(m_piTunnel, m_piKeySniffer, {"SSLVPN.EXE", "SSLVPNCP.EXE", "KeySniffer.EXE"});
  frontEnd_.EndApplication(EndReason::kClosed);
}

void CTessalyDlg::OnDestroy() {
  if (launchedTunnel_) LocalDisconnect();  // a second copy that never connected touches nothing
}

}  // namespace tessaly::app
