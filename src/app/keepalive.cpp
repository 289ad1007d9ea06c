#include "app/keepalive.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "app/captions.h"
#include "app/commands.h"
#include "app/connection.h"
#include "gateway/exchanges.h"
#include "platform/message_box.h"
#include "tunnel/cleanup.h"

namespace tessaly::app {

KeepaliveDecision DecideKeepalive(std::string_view command, int failures, std::string_view times, bool smsLogin,
                                  bool tunnelRunning) {
  const bool alive = command == cmd::kKeepaliveAlive, failed = command == cmd::kKeepaliveFailed;
  if ((alive || failed) && failures >= std::atoi(std::string(times).c_str()) && (failures > 0 || failed))
    return {smsLogin ? KeepaliveAction::kDisconnect : KeepaliveAction::kReconnect, 0};
  // A relaunch counts as a failure: a tunnel that cannot come up (a refused token) ends in the
  // re-login after Times relaunches, not in a relaunch every cycle.
  if (alive) return tunnelRunning ? KeepaliveDecision{KeepaliveAction::kTunnelAlive, 0}
                                  : KeepaliveDecision{KeepaliveAction::kRelaunch, failures + 1};
  if (command == cmd::kKeepaliveElsewhere) return {KeepaliveAction::kLoggedInElsewhere, 0};
  if (command == cmd::kKeepaliveKickedOut) return {KeepaliveAction::kKickedOut, 0};
  if (failed) return {KeepaliveAction::kNone, failures + 1};
  return {KeepaliveAction::kNone, failures};
}

// --- the connection's keepalive worker and what its reports lead to ---

void CTessalyDlg::StartKeepalive() {
  const uint64_t road = roads_.current();
  keepalive_.m_bKeepaliveContinue = true;
  if (keepalive_.m_bKeepaliveRunning && keepaliveRoad_ == road) return;  // it carries on with the new values
  // A worker of a called-off road is ended and replaced, never revived.
  keepalive_.m_bKeepaliveRunning = true;
  keepaliveRoad_ = road;
  roads_.Start([this] { KeepaliveWorker(); });
}

void CTessalyDlg::KeepaliveWorker() {
  platform::CancelToken* cancel = Roads::TokenOfThisThread();
  while (keepalive_.m_bKeepaliveContinue) {
    // The session values anew for every cycle, in one go.
    gateway::GatewayAddress gw;
    std::string sessionId, user, interval;
    if (!OnWindowThread([&] {
          gw = Gateway();
          sessionId = m_strSessionId;
          user = m_strUserName;
          interval = m_strInterval;
        }))
      return;  // the road was called off: the flags belong to the next one
    auto result = gateway::Keepalive(gw, sessionId, user, platform::UnixSeconds(clock_));
    if (cancel && cancel->cancelled()) return;
    using gateway::KeepaliveAnswer;
    if (result.answer == KeepaliveAnswer::kLoggedInElsewhere || result.answer == KeepaliveAnswer::kKickedOut) {
      SendCommand(result.answer == KeepaliveAnswer::kLoggedInElsewhere ? cmd::kKeepaliveElsewhere
                                                                        : cmd::kKeepaliveKickedOut,
                  "1");
      break;
    }
    if (!SendCommand(result.answer == KeepaliveAnswer::kAlive ? cmd::kKeepaliveAlive : cmd::kKeepaliveFailed, "1"))
      return;
    // The pause: Interval seconds, 3 less after a send that ran into its limit, never below 1 s.
    auto pause = std::chrono::seconds(std::atoi(interval.c_str()) - (result.late ? 3 : 0));
    pause = std::max(pause, std::chrono::seconds(1));
    if (clock_.Sleep(pause, cancel)) return;
  }
  OnWindowThread([this] { keepalive_.m_bKeepaliveRunning = false; });
}

void CTessalyDlg::OnKeepaliveReport(const std::string& command) {
  if (state_ != ConnectionState::kConnected) return;  // a report after the connection ended
  const auto decision = DecideKeepalive(command, m_nKeepaliveFailures, m_strTimes, m_nCheckSMS == 1, TunnelRunning());
  m_nKeepaliveFailures = decision.failures;
  switch (decision.action) {
    case KeepaliveAction::kNone:
      return;
    case KeepaliveAction::kDisconnect:  // an SMS login is never renewed without the user
      Balloon(kClientTitle, "您已经与VPN断开连接！", kIconDisconnected);
      return OnLogout();
    case KeepaliveAction::kReconnect:
      platform::ShowClosingMessageBox("隧道已断开或未成功建立，正在尝试重新连接，请稍侯！", "提示!");
      Balloon(kClientTitle, "客户端保活失败,正在尝试重新连接...", kIconDisconnected);
      return Defer([this] {
        KillTunnel();
        bool account = true;
        std::string csp;
        if (!OnWindowThread([&] {
              account = m_bAccountLogin;
              csp = loginChoice_.cspName;
            }))
          return;
        if (!account && !KeyPresent(csp)) return;  // the key was pulled: no new login without it
        if (Relogin() != 0) return;
        OnWindowThread([this] { Balloon(kClientTitle, "SSL隧道客户端成功启动！", kIconConnected); });
      });
    case KeepaliveAction::kTunnelAlive:
      return Balloon("", "", kIconConnected);
    case KeepaliveAction::kRelaunch:
      Balloon(kClientTitle, "SSL VPN客户端正在进行重新连接！", kIconDisconnected);
      return Defer([this, account = static_cast<bool>(m_bAccountLogin), csp = loginChoice_.cspName] {
        if (!account && !KeyPresent(csp)) return;
        if (LaunchTunnel() != 0) return;
        OnWindowThread([this] {
          platform::ShowClosingMessageBox("SSL VPN客户端重新连接成功！", "提示!");
          Balloon(kClientTitle, "SSL VPN客户端重新连接成功", kIconConnected);
        });
      });
    case KeepaliveAction::kLoggedInElsewhere:
      return KickedOut("您的账户在另一个地点登录，如需继续使用，请重新登录！",
                       "您的账户在另一个地点登录，如需继续使用，请重新登录！");
    case KeepaliveAction::kKickedOut:
      return KickedOut("您已被管理员踢下线！", "您已被管理员踢下线，如需继续使用，请重新登录！");
  }
}

void CTessalyDlg::KickedOut(const std::string& message, const std::string& balloon) {
  // The gateway ended the session: the tunnel goes first, then the user is told; no logout.
  Defer([this, message, balloon] {
    std::optional<platform::Process> started, keySniffer;
    OnWindowThread([&] {
      started = std::move(m_piTunnel);
      keySniffer = std::move(m_piKeySniffer);
      m_piTunnel.reset();
      m_piKeySniffer.reset();
    });
    tunnel::KillTunnelProcesses(started, keySniffer, env_.registry,
                                {tunnel::kTunnelProgramName, tunnel::kTunnelCompanionName, tunnel::kKeyMonitorName});
    OnWindowThread([&] {
      platform::ShowMessageBox(message, "SSL VPN");
      Balloon(kClientTitle, balloon, kIconDisconnected);
      frontEnd_.MainWindowShown(true);
      CloseWindows();
      EndConnection(false);
      ReturnToIdle();
      ResetAtLogout();
      ForgetWindows();
    });
  });
}

}  // namespace tessaly::app
