#include "cli/connect.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "app/connection.h"
#include "gateway/exchanges.h"
#include "gateway/trust.h"
#include "platform/message_box.h"
#include "platform/named_objects.h"
#include "platform/secret_store.h"
#include "platform/wipe.h"
#include "tunnel/cleanup.h"
#include "tessaly/version.h"

namespace tessaly::cli {
namespace {

using app::ConnectionState;

constexpr int kExitConnectedAndLeft = 0;
constexpr int kExitNoConnection = 1;
constexpr int kExitUsage = 2;
constexpr int kExitEndedByGateway = 3;
constexpr int kTimerDuration = 100;

struct Options {
  std::string gateway, user;
  bool passwordStdin = false;
  std::optional<bool> answer;
  std::optional<std::string> serverCert;
  std::optional<long> duration;
  bool remember = false;
  bool smsCodeStdin = false;
};

int Usage(const char* why) {
  std::fprintf(stderr,
               "tessaly-cli connect: %s\n"
               "usage: tessaly-cli connect --gateway HOST[:PORT] --user NAME --password-stdin [--answer yes|no]\n"
               "                           [--servercert sha256:HEX] [--duration SECONDS] [--remember]\n"
               "                           [--sms-code-stdin]\n",
               why);
  return kExitUsage;
}

std::optional<Options> Parse(const std::vector<std::string>& args, std::string& error) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> const std::string* { return i + 1 < args.size() ? &args[++i] : nullptr; };
    if (a == "--password-stdin") {
      o.passwordStdin = true;
    } else if (a == "--remember") {
      o.remember = true;
    } else if (a == "--sms-code-stdin") {
      o.smsCodeStdin = true;
    } else if (a == "--gateway" || a == "--user" || a == "--answer" || a == "--servercert" || a == "--duration") {
      const std::string* v = value();
      if (!v) return error = a + " needs a value", std::nullopt;
      if (a == "--gateway") o.gateway = *v;
      if (a == "--user") o.user = *v;
      if (a == "--answer") {
        if (*v != "yes" && *v != "no") return error = "--answer takes yes or no", std::nullopt;
        o.answer = *v == "yes";
      }
      if (a == "--servercert") {
        if (!std::regex_match(*v, std::regex("sha256:[0-9a-fA-F]{64}")))
          return error = "--servercert takes sha256: and 64 hexadecimal digits", std::nullopt;
        o.serverCert = v->substr(7);
        for (auto& c : *o.serverCert) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      if (a == "--duration") {
        char* end = nullptr;
        long d = std::strtol(v->c_str(), &end, 10);
        if (*end || v->empty() || d < 0) return error = "--duration takes a number of seconds", std::nullopt;
        o.duration = d;
      }
    } else {
      return error = "unknown argument " + a, std::nullopt;
    }
  }
  if (o.gateway.empty() || o.user.empty() || !o.passwordStdin)
    return error = "--gateway, --user and --password-stdin are needed", std::nullopt;
  return o;
}

// One line of standard output; texts keep to one line.
class Output {
 public:
  void Line(const std::string& kind, const std::string& text) {
    std::string flat;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r') {
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        flat += "\\n";
      } else if (text[i] == '\n') {
        flat += "\\n";
      } else {
        flat += text[i];
      }
    }
    std::lock_guard lock(mutex_);
    std::printf("%s %s\n", kind.c_str(), flat.c_str());
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

// Asks the terminal, when there is one: the line typed, without its line end.
std::optional<std::string> AskTerminalLine(const std::string& prompt) {
  int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (tty < 0) return std::nullopt;
  (void)!write(tty, prompt.data(), prompt.size());
  std::string line;
  char c;
  while (read(tty, &c, 1) == 1 && c != '\n') line += c;
  close(tty);
  return line;
}

bool AskTerminal(const std::string& question) {
  auto reply = AskTerminalLine(question + " [y/N] ");
  return reply && !reply->empty() && (reply->front() == 'y' || reply->front() == 'Y');
}

class CliFrontEnd final : public app::FrontEnd {
 public:
  CliFrontEnd(Output& out, app::PlainEventLoop& loop) : out_(out), loop_(loop) {}

  void TrayChanged(const app::TrayRecord& tray) override { out_.Line("balloon", "[" + tray.balloonTitle + "] " + tray.balloonText); }
  void StatusChanged(const std::string& text) override { out_.Line("status", text); }
  void LoginEnabled(bool) override {}
  void MainWindowShown(bool) override {}
  void GatewayFieldChanged(const std::string&) override {}
  void ShowProgress() override {}
  void ShowNotice(const std::string& text) override {
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      out_.Line("notice", line);
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  // The SMS window: a line "resend" asks for the code again; any other line is the code.
  void ShowSmsWindow() override {
    for (;;) {
      std::optional<std::string> line;
      if (smsCodeStdin_) {
        std::string text;
        if (std::getline(std::cin, text)) line = text;
      } else {
        line = AskTerminalLine("短信校验码 (resend: 重新发送): ");
      }
      if (!line) {
        std::fprintf(stderr, "tessaly-cli: the gateway asks for the SMS code sent to your phone; give it on a "
                             "terminal or with --sms-code-stdin\n");
        dlg_->OnSmsCancel();
        return;
      }
      if (!line->empty() && line->back() == '\r') line->pop_back();
      if (*line == "resend") {
        dlg_->OnSmsResend();
        continue;
      }
      dlg_->OnSmsOk(*line);
      return;
    }
  }
  void CloseInformationWindows() override {}
  void ForgetInformationWindows() override {}
  void StateChanged(ConnectionState s) override {
    const ConnectionState before = state_.exchange(s);
    if (s == ConnectionState::kConnected) {
      if (duration_) loop_.SetTimer(kTimerDuration, std::chrono::seconds(std::max<long>(*duration_, 0)) + std::chrono::milliseconds(1));
    } else if (s == ConnectionState::kIdle) {
      if (before == ConnectionState::kConnected)
        Finish(leaving_ ? kExitConnectedAndLeft : kExitEndedByGateway);
      else if (before != ConnectionState::kIdle)
        Finish(kExitNoConnection);
    }
  }
  void EndApplication(app::EndReason reason) override {
    Finish(reason == app::EndReason::kUpdateStarted ? kExitConnectedAndLeft : kExitNoConnection);
  }

  void Finish(int code) {
    if (!exitCode_) exitCode_ = code;
    loop_.Quit();
  }
  ConnectionState state() const { return state_; }
  std::optional<int> exitCode() const { return exitCode_; }
  void SetDuration(std::optional<long> d) { duration_ = d; }
  void SetSms(app::CTessalyDlg* dlg, bool fromStdin) {
    dlg_ = dlg;
    smsCodeStdin_ = fromStdin;
  }
  void Leaving() { leaving_ = true; }

 private:
  Output& out_;
  app::PlainEventLoop& loop_;
  std::atomic<ConnectionState> state_{ConnectionState::kIdle};
  std::optional<long> duration_;
  app::CTessalyDlg* dlg_ = nullptr;
  bool smsCodeStdin_ = false;
  std::optional<int> exitCode_;
  bool leaving_ = false;
};

}  // namespace

int RunConnectCommand(const std::vector<std::string>& args) {
  std::string error;
  auto options = Parse(args, error);
  if (!options) return Usage(error.c_str());
  std::string password;
  std::getline(std::cin, password);
  if (!password.empty() && password.back() == '\r') password.pop_back();

  Output out;
  platform::SetMessageBoxHandler([&](const platform::MessageBoxRequest& box) {
    out.Line("message", "[" + box.caption + "] " + box.text);
    if (box.buttons != platform::MbButtons::kYesNo && box.buttons != platform::MbButtons::kYesNoCancel)
      return box.closesItself ? platform::MbAnswer::kYes : platform::MbAnswer::kOk;
    bool yes = options->answer ? *options->answer : AskTerminal(box.text);
    return yes ? platform::MbAnswer::kYes : platform::MbAnswer::kNo;
  });

  platform::StateRoots roots = platform::StateRoots::FromEnvironment();
  auto lock = platform::InstanceLock::Acquire(roots.InstanceLockFile());
  if (!lock) {
    platform::ShowMessageBox("SSL VPN PC客户端已经在运行", "提示");
    return kExitNoConnection;
  }
  if (geteuid() != 0)
    std::fprintf(stderr, "tessaly-cli: not running as root: the tunnel's adapter and routes will not be set up\n");

  // Signals are taken by a thread of their own; every other thread leaves them blocked.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGUSR1}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  app::PlainEventLoop loop;
  CliFrontEnd frontEnd(out, loop);
  frontEnd.SetDuration(options->duration);
  app::ClientEnvironment env{platform::Registry::FromEnvironment(), roots,
                             platform::ClientPaths::Under(platform::ClientRoot()), &platform::DesktopSecretStore(),
                             platform::ExecutablePath(), kClientVersion};
  app::CTessalyDlg dlg(loop, frontEnd, env);
  frontEnd.SetSms(&dlg, options->smsCodeStdin);
  loop.SetTimerHandler([&](int id) {
    if (id != kTimerDuration) return dlg.OnTimer(id);
    loop.KillTimer(kTimerDuration);
    frontEnd.Leaving();
    dlg.OnLogout();
  });

  dlg.RestoreSavedEntries();
  dlg.m_bAccountLogin = true;  // the console front-end logs in with account and password only
  dlg.m_comboAuthMode = 0;
  dlg.m_form = {options->gateway, options->user, password};
  platform::Wipe(password);
  if (options->remember) dlg.m_strRemember = "1";

  if (options->serverCert) {
    // Keyed as the login start splits the typed gateway.
    size_t colon = options->gateway.find(':');
    const bool split = colon != std::string::npos && colon > 0;
    std::string host = split ? options->gateway.substr(0, colon) : options->gateway;
    long port = split ? std::strtol(options->gateway.c_str() + colon + 1, nullptr, 10) : 443;
    gateway::TrustStore::FromEnvironment().Pin(host, static_cast<uint16_t>(port), *options->serverCert);
  }
  gateway::SetTrustRefusedHandler([&] {
    gateway::AbortAllExchanges();  // a gateway that is not trusted gets nothing more
    loop.Post([&] { frontEnd.Finish(kExitNoConnection); });
  });

  std::atomic<bool> signalled{false};
  std::thread signalThread([&] {
    int s = 0;
    while (sigwait(&signals, &s) == 0 && s != SIGUSR1) {
      signalled = true;
      if (frontEnd.state() == ConnectionState::kConnected) {
        loop.Post([&] {
          frontEnd.Leaving();
          dlg.OnLogout();
        });
      } else {
        gateway::AbortAllExchanges();  // the road stops: every exchange under way ends now
        loop.Post([&] { frontEnd.Finish(kExitNoConnection); });
      }
    }
  });

  loop.Post([&] {
    dlg.OnBnClickedLogin();
    if (dlg.loginEnabled() && dlg.state() == ConnectionState::kIdle) frontEnd.Finish(kExitNoConnection);
  });
  loop.Run();

  // Whatever ended the run: no tunnel stays behind unless the user left it connected.
  if (frontEnd.state() != ConnectionState::kConnected || signalled) {
    tunnel::KillTunnelProcesses(dlg.m_piTunnel, dlg.m_piKeySniffer, {"SSLVPN.EXE", "SSLVPNCP.EXE", "KeySniffer.EXE"});
  }
  dlg.OnDestroy();
  dlg.Shutdown();
  pthread_kill(signalThread.native_handle(), SIGUSR1);
  signalThread.join();
  gateway::SetTrustRefusedHandler(nullptr);
  platform::SetMessageBoxHandler(nullptr);
  return frontEnd.exitCode().value_or(kExitNoConnection);
}

}  // namespace tessaly::cli
