// What the information windows ask of the core: the progress window's poll, the resource list's
// download, the settings window's show and confirmation, and the windows' end.
#include "app/commands.h"
#include "app/connection.h"
#include "gateway/address.h"
#include "gateway/exchanges.h"
#include "platform/files.h"
#include "platform/wipe.h"
#include "state/autorun.h"
#include "state/client_log.h"
#include "state/login_info.h"

namespace tessaly::app {

gateway::GatewayAddress CTessalyDlg::WindowGateway(const std::string& serverIp, const std::string& port) const {
  gateway::GatewayAddress gw = Gateway();
  gw.address = serverIp;
  gw.port = static_cast<uint16_t>(gateway::ParsePort(port));
  return gw;
}

void CTessalyDlg::OnProgressShow() {
  m_progbar.polling = true;
  loop_.SetTimer(kTimerProgress, kProgressPeriod);
}

void CTessalyDlg::StopProgressPoll() {
  m_progbar.polling = false;
  loop_.KillTimer(kTimerProgress);
}

void CTessalyDlg::PollProgress() {
  if (!m_progbar.polling || progressPollRunning_.exchange(true)) return;
  roads_.Start([this, gw = WindowGateway(m_progbar.serverIp, m_progbar.port), user = m_progbar.userName, mark = logMark_] {
    const bool noFreeAddress = gateway::CheckVirtualIpFailure(gw, user);
    // The log is read after the gateway answered, so a completion never hides its refusal.
    const LogProgress seen = noFreeAddress ? LogProgress::kNothingYet : ScanProgressLog(state::ClientLogPath(env_.registry), mark);
    bool stopKeepalive = false;
    OnWindowThread([&] {
      if (!m_progbar.polling) return;  // its window went meanwhile
      std::string text = noFreeAddress ? kProgressNoFreeAddress : ProgressText(seen);
      if (noFreeAddress || seen == LogProgress::kDone) StopProgressPoll();
      if (seen == LogProgress::kDone) return frontEnd_.ProgressDone();
      if (text != m_progbar.text) {
        m_progbar.text = text;
        frontEnd_.ProgressChanged(text);
      }
      stopKeepalive = noFreeAddress;
    });
    progressPollRunning_ = false;
    if (stopKeepalive) SendCommand(cmd::kStopKeepalive, "1");
  });
}

void CTessalyDlg::OnResourceShow() {
  roads_.Start([this, gw = WindowGateway(m_resourceFields.serverIp, m_resourceFields.port),
                user = m_resourceFields.userName, show = ++resourceShows_] {
    ResourceLists lists;
    const auto cache = env_.roots.Cache();
    std::string error;
    // Before any login there is no gateway to ask: the lists stay empty.
    if (!gw.address.empty() && platform::EnsurePrivateDirectory(cache, error) &&
        gateway::DownloadResources(gw, user, cache / kResourceDocumentName))
      lists = FillResourceLists(cache / kResourceDocumentName);
    OnWindowThread([&] {
      if (show == resourceShows_) frontEnd_.ResourcesChanged(lists);  // a later show asked anew
    });
  });
}

void CTessalyDlg::OnSettingShow(bool& autorun, bool& remember) {
  state::LoginInfoFile file(env_.clientPaths.loginInfo, *env_.secrets);
  m_settings.OnShowWindow(file, state::AutorunEntryPath());
  autorun = m_settings.autorun;
  remember = m_settings.remember;
}

void CTessalyDlg::OnSettingOk(bool autorun, bool remember) {
  m_settings.autorun = autorun;
  m_settings.remember = remember;
  m_strRemember = std::string(remember ? 1 : 0, '1');  // "1", or empty
  // The login info file keeps its password in the desktop's keyring, which may wait for the user
  // to unlock it: the writing is a worker's. Only the latest confirmation is written.
  roads_.StartDetached([this, model = m_settings, confirmed = ++settingsConfirmed_]() mutable {
    std::lock_guard lock(settingsWrite_);
    if (confirmed != settingsConfirmed_) return;
    state::LoginInfoFile file(env_.clientPaths.loginInfo, *env_.secrets);
    model.OnOK(file, state::AutorunEntryPath(), platform::ExecutablePath());
    platform::Wipe(model.fields.password);
  });
}

void CTessalyDlg::CloseWindows() {
  StopProgressPoll();
  frontEnd_.CloseInformationWindows();
}

void CTessalyDlg::ForgetWindows() {
  StopProgressPoll();
  m_progbar = {};
  m_stateWindow = {};
  m_resourceFields = {};
  frontEnd_.ForgetInformationWindows();
}

}  // namespace tessaly::app
