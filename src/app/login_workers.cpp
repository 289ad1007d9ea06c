// The road's workers from the version check to the login's outcome, and the automatic re-login.
// Each runs on a worker of its road and reports on the command bus.
#include <filesystem>

#include "app/captions.h"
#include "app/commands.h"
#include "app/connection.h"
#include "gateway/conventions.h"
#include "gateway/exchanges.h"
#include "hostid/machine_code.h"
#include "hostid/posture.h"
#include "platform/message_box.h"
#include "platform/wipe.h"

namespace tessaly::app {
namespace {

// The login cookie line with a posture result worked out now (the checks may run programs).
std::string LoginHeadersNow(bool accountLogin, const std::string& machineCode, const std::string& codeType) {
  // The posture checks run on each call, so every login's cookie line carries the posture digit as
  // it stands at that moment rather than one kept from an earlier login.
  hostid::SystemPosture posture;
  return gateway::LoginHeaders(accountLogin, machineCode, codeType, hostid::PostureDigit(posture));
}

}  // namespace

void CTessalyDlg::VersionCheckWorker(const gateway::GatewayAddress& gw) {
  WaitForCleanUps();  // the last connection's logout goes first
  // An offered version sends kCheckUpdate with that offer, and the update path takes over; with no
  // offer the road goes on to the code type query.
  if (auto offered = gateway::CheckClientVersion(gw))
    SendCommand(cmd::kCheckUpdate, *offered);
  else
    SendCommand(cmd::kGetCodeType, "1");
}

void CTessalyDlg::InstallerDownloadWorker(const gateway::GatewayAddress& gw) {
  const auto path = env_.roots.DriveC() / "Tessaly";  // the download makes its directory private
  // On success kDoUpdate carries the road on; on failure nothing is sent and only the return to
  // idle runs on the window thread.
  if (gateway::DownloadClientInstaller(gw, path)) {
    SendCommand(cmd::kDoUpdate, "1");
    return;
  }
  OnWindowThread([this] { ReturnToIdle(); });  // the login button comes back
}

void CTessalyDlg::CodeTypeWorker(const gateway::GatewayAddress& gw) {
  std::optional<std::string> type = gateway::QueryCodeType(gw);
  std::string current;
  // The members are read and written only inside OnWindowThread; a false from it ends the worker,
  // so no machine code is computed and no login command is sent.
  if (!OnWindowThread([&] {
        if (type) m_strCodeType = *type;  // a failed query keeps the type in force
        current = m_strCodeType;
      }))
    return;
  // Worked out here on the worker from the type just read, and only the result is handed to the
  // window thread.
  std::string code = hostid::GetMachineCode(current, env_.registry);
  if (!OnWindowThread([&] { m_strMachineCode = code; })) return;
  SendCommand(cmd::kDoLogin, "1");
}

// `body` is wiped on every path: at once when the window thread cannot be reached, otherwise right
// after PostLogin, whatever its outcome.
void CTessalyDlg::LoginWorker(const gateway::GatewayAddress& gw, bool accountLogin, std::string codeType,
                              std::string machineCode, std::string& body) {
  const std::string headers = LoginHeadersNow(accountLogin, machineCode, codeType);
  if (!OnWindowThread([&] { m_strLoginHeaders = headers; })) return platform::Wipe(body);
  auto answer = gateway::PostLogin(gw, headers, body, gateway::kLoginAnswerText, std::nullopt);
  platform::Wipe(body);
  // A read failure still goes on, so that headers which did arrive have their cookies parsed
  // before the no-answer message; any other outcome gives the connection failure at once.
  if (answer.outcome != gateway::kExchangeOk && answer.outcome != gateway::kReadFailed) {
    SendCommand(cmd::kLoginFailed, "认证失败，连接服务器失败！");
    return;
  }
  if (!answer.rawHeaders.empty() &&
      !OnWindowThread([&] { ParseCookies(answer.rawHeaders, true); }))
    return;
  if (answer.outcome == gateway::kReadFailed) {
    SendCommand(cmd::kLoginFailed, "认证失败，服务器没有应答！");
    return;
  }
  // Only a logged-in or SMS-prompt answer whose command the bus accepted leads to the login info
  // being written; alerts and unknown answers return before that.
  bool handled = false;
  switch (gateway::ClassifyLogin(answer.text)) {
    case gateway::LoginClass::kLoggedIn:
      handled = SendCommand(cmd::kLoginOk, answer.text);
      break;
    case gateway::LoginClass::kSmsCode:
      handled = SendCommand(cmd::kCheckSms, answer.text);
      break;
    case gateway::LoginClass::kAlert:
      SendCommand(cmd::kLoginRejected, answer.text);
      return;
    case gateway::LoginClass::kUnknown:
      SendCommand(cmd::kLoginFailed, "用户认证失败，未知错误！");
      return;
  }
  if (handled) OnWindowThread([&] { WriteLoginInfo(false); });
}

void CTessalyDlg::SmsVerifyWorker(const gateway::GatewayAddress& gw, const std::string& user, const std::string& mode,
                                  std::string& code) {
  // The code is wiped right after the exchange, before any outcome is looked at.
  auto answer = gateway::VerifySmsCode(gw, user, mode, code);
  platform::Wipe(code);
  if (answer.outcome != gateway::kExchangeOk && answer.outcome != gateway::kReadFailed) {
    SendCommand(cmd::kLoginFailed, "校验短信不成功，连接服务器失败！");
    return;
  }
  // Here the cookies travel on the command bus as kSetCookie, even when the headers are empty; a
  // refused send ends the worker before any outcome is reported.
  if (!SendCommand(cmd::kSetCookie, answer.rawHeaders)) return;
  if (answer.outcome == gateway::kReadFailed) {
    SendCommand(cmd::kLoginFailed, "校验短信不成功，服务器没有应答！");
    return;
  }
  switch (gateway::ClassifySmsAnswer(answer.text)) {
    case gateway::LoginClass::kLoggedIn: SendCommand(cmd::kLoginOk, answer.text); break;
    case gateway::LoginClass::kAlert: SendCommand(cmd::kLoginRejected, answer.text); break;
    case gateway::LoginClass::kUnknown: SendCommand(cmd::kLoginFailed, "用户认证失败，未知错误！"); break;
    // Another SMS prompt goes back to the user as kCheckSms with the gateway's text.
    case gateway::LoginClass::kSmsCode: SendCommand(cmd::kCheckSms, answer.text); break;
  }
}

namespace {
constexpr const char* kPinTooOld = "您的pin码已很久未修改了，请修改pin码后再次尝试登录！";
}  // namespace

void CTessalyDlg::StartTunnelAfterLogin() {
  KillTunnel();
  bool account = true;
  std::string pinDays;
  gateway::GatewayAddress loginGateway;
  std::string loginUser;
  if (!OnWindowThread([&] {
        Balloon(kClientTitle, "用户认证成功，正在启动SSL隧道...", std::nullopt);
        account = m_bAccountLogin;
        pinDays = m_strPinDays;
        loginGateway = Gateway();
        loginUser = m_strUserName;
      }))
    return;
  // Only a key login has its PIN age checked. The state is reset on the window thread first, then
  // the logout is sent from this worker.
  if (!account && !CheckPinAge(pinDays)) {
    // The gateway let us in, but the key's PIN is too old: the session is given back.
    if (!OnWindowThread([this] {
          Warn(kPinTooOld);
          sessionOpen_ = false;
          SetState(ConnectionState::kIdle);
          EnableLogin(true);
        }))
      return;
    gateway::Logout(loginGateway, loginUser);
    return;
  }
  // The main window is hidden before the launch and shown again only on the failure path below.
  if (!OnWindowThread([this] { frontEnd_.MainWindowShown(false); })) return;
  const int rc = LaunchTunnel();
  gateway::GatewayAddress gw;
  std::string user;
  bool connected = false;
  if (!OnWindowThread([&] {
        gw = Gateway();
        user = m_strUserName;
        // On failure `connected` stays false, so the worker sends the logout below once the window
        // thread is done.
        if (rc != 0) {
          platform::ShowMessageBox("认证成功，启动隧道程序失败！", kAppTitle);
          frontEnd_.MainWindowShown(true);
          SetState(ConnectionState::kIdle);
          EnableLogin(true);
          return;
        }
        frontEnd_.ShowProgress();
        SetState(ConnectionState::kConnected);
        StartKeepalive();
        Balloon(kClientTitle, "SSL隧道客户端成功启动！", kIconConnected);
        connected = true;
      }))
    return;
  if (!connected) {
    gateway::Logout(gw, user);  // no tunnel, so no session either
    return;
  }
  // Notices are fetched only for a connected session; an absent or empty notice shows nothing.
  auto notice = gateway::FetchNotices(gw, user);
  if (notice && !notice->empty()) OnWindowThread([&] { frontEnd_.ShowNotice(*notice); });
}

// Returns 0 or LaunchTunnel's code on success; the exchange outcome when the post fails;
// kSendFailed when the window thread is not reached or there is no certificate body; -7 for an
// alert, -8 for an unknown answer, and -9 when the PIN is too old.
int CTessalyDlg::Relogin() {
  bool accountLogin = true;
  std::string codeType, account, password;
  CertificateChoice choice;
  gateway::GatewayAddress gw;
  if (!OnWindowThread([&] {
        accountLogin = m_bAccountLogin;
        codeType = m_strCodeType;
        account = m_form.account;
        password = m_form.password;
        choice = loginChoice_;
        gw = Gateway();
      }))
    return gateway::kSendFailed;
  // The machine code and the posture are both worked out anew for each re-login, from the code
  // type in force.
  const std::string headers = LoginHeadersNow(accountLogin, hostid::GetMachineCode(codeType, env_.registry), codeType);
  std::string body;
  if (accountLogin) {
    body = gateway::AccountLoginBody("encode_utf8", account, password);
  } else {
    // Without both texts nothing is posted.
    auto certificateBody = ReloginCertificateBody(choice);
    if (!certificateBody) return gateway::kSendFailed;
    body = std::move(*certificateBody);
  }
  // The password copy is wiped once the body has been built; from here on the body is wiped on
  // every path.
  platform::Wipe(password);
  if (!OnWindowThread([&] {
        Balloon(kClientTitle, "正在进行用户认证...", std::nullopt);
        m_settings.fields.value = accountLogin ? account : choice.label;
      })) {
    platform::Wipe(body);
    return gateway::kSendFailed;
  }
  // Unlike LoginWorker, this post is given a 3000 ms limit.
  auto answer = gateway::PostLogin(gw, headers, body, gateway::kAnswerText, std::chrono::milliseconds(3000));
  platform::Wipe(body);
  if (answer.outcome != gateway::kExchangeOk && answer.outcome != gateway::kReadFailed) return answer.outcome;
  if (!answer.rawHeaders.empty() &&
      !OnWindowThread([&] { ParseCookies(answer.rawHeaders, false); }))
    return gateway::kSendFailed;
  if (answer.outcome == gateway::kReadFailed) return gateway::kReadFailed;
  // The re-login knows no SMS prompt: the alert, else an unknown answer.
  if (gateway::ClassifyLogin(answer.text) != gateway::LoginClass::kLoggedIn) {
    const size_t alert = answer.text.find("alert("), script = answer.text.find("<script");
    // Both markers must be found past position 0: with "<script" at 10 and "alert(" at 40 the
    // answer is an alert (-7), but with "alert(" at 0 it counts as unknown (-8).
    const bool isAlert = alert != std::string::npos && alert > 0 && script != std::string::npos && script > 0;
    OnWindowThread([&] { Warn(isAlert ? gateway::AlertText(answer.text) : "用户认证失败，未知错误！"); });
    return isAlert ? -7 : -8;
  }
  // The tunnel is ended only after the gateway has accepted the new login.
  KillTunnel();
  std::string pinDays, user;
  if (!OnWindowThread([&] {
        Balloon(kClientTitle, "用户认证成功，正在启动SSL隧道...", std::nullopt);
        pinDays = m_strPinDays;
        user = m_strUserName;
      }))
    return gateway::kSendFailed;
  if (!accountLogin && !CheckPinAge(pinDays)) {
    // The new session is given back; the connection ends here, without a second logout.
    OnWindowThread([this] { Warn(kPinTooOld); });
    gateway::Logout(gw, user);
    OnWindowThread([this] {
      Balloon(kClientTitle, "您已经与VPN断开连接！", kIconDisconnected);
      CloseWindows();
      EndConnection(false);
      frontEnd_.MainWindowShown(true);
      ReturnToIdle();
      ResetAtLogout();
      ForgetWindows();
    });
    return -9;
  }
  const int rc = LaunchTunnel();
  // The login info is written after the launch whatever its result, and `rc` is returned as it
  // came.
  OnWindowThread([this] { WriteLoginInfo(true); });
  return rc;
}

}  // namespace tessaly::app
