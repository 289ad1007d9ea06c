#include "cli/connect.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstdio>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "app/connection.h"
#include "app/road.h"
#include "gateway/address.h"
#include "cli/terminal.h"
#include "gateway/exchanges.h"
#include "gateway/trust.h"
#include "platform/ascii.h"
#include "platform/message_box.h"
#include "platform/named_objects.h"
#include "platform/secret_prompt.h"
#include "platform/secret_store.h"
#include "platform/wakeup.h"
#include "platform/wipe.h"
#include "tessaly/version.h"

namespace tessaly::cli {
namespace {

using app::ConnectionState;

constexpr int kExitOk = 0;
constexpr int kExitConnectedAndLeft = 0;
constexpr int kExitNoConnection = 1;
constexpr int kExitUsage = 2;
constexpr int kExitEndedByGateway = 3;
constexpr int kTimerDuration = 100;
constexpr int kTimerAdapter = 102;

constexpr const char* kConnectUsage =
    "usage: tessaly-cli connect --gateway HOST[:PORT] --user NAME [--password-stdin] [--servercert sha256:HEX]\n"
    "                           [--answer yes|no] [--duration SECONDS] [--remember] [--sms-code-stdin]\n"
    "                           [--resources] [--status-interval SECONDS]\n"
    "       tessaly-cli connect --gateway HOST[:PORT] --key-type LABEL [--cert LABEL] [--pin-stdin]\n"
    "                           [--key-password-stdin] [OPTIONS as above]\n"
    "\n"
    "  --gateway HOST[:PORT]    the gateway (port 443 unless given)\n"
    "  --user NAME              the account\n"
    "  --password-stdin         the password is the first line of standard input; otherwise it is\n"
    "                           asked on the terminal, without echo\n"
    "  --key-type LABEL         a certificate login with this key type (tessaly-cli certs lists them)\n"
    "  --cert LABEL             the certificate (\"subject@issuer\" as tessaly-cli certs lists it);\n"
    "                           not for the key type that reads its key files from the USB key\n"
    "  --pin-stdin              the key's PIN is the first line of standard input; otherwise it is\n"
    "                           asked on the terminal when needed, without echo\n"
    "  --key-password-stdin     the private key's password is the next line of standard input\n"
    "  --servercert sha256:HEX  trust the gateway's certificate with exactly this SHA-256 fingerprint\n"
    "                           (64 hex digits, with or without colons between pairs);\n"
    "                           otherwise a certificate the system cannot verify is asked about on the\n"
    "                           terminal (Enter refuses), and refused without one\n"
    "  --answer yes|no          the answer to the client's Yes/No questions (never to the certificate\n"
    "                           question); otherwise they are asked on the terminal (Enter says No)\n"
    "  --duration SECONDS       log out after this long connected\n"
    "  --remember               keep the account for the next login\n"
    "  --sms-code-stdin         the SMS code (or \"resend\") is a line of standard input, not asked on\n"
    "                           the terminal\n"
    "  --resources              once the tunnel is up, list the resources the gateway grants:\n"
    "                           resource host NAME<TAB>ADDRESS<TAB>MASK\n"
    "                           resource app NAME<TAB>ADDRESS<TAB>PORT<TAB>PROTOCOL\n"
    "                           resource proxy NAME<TAB>ADDRESS<TAB>PORT<TAB>PROXY ADDRESS<TAB>PROXY PORT\n"
    "  --status-interval SECONDS\n"
    "                           while connected, every SECONDS a line\n"
    "                           adapter STATUS<TAB>ADDRESS<TAB>SENT<TAB>RECEIVED\n"
    "  -h, --help               this text\n"
    "\n"
    "output: one line an event, \"KIND TEXT\": status, balloon, message, notice; progress TEXT while the\n"
    "tunnel comes up and progress done once it is ready; resource and adapter as above\n"
    "\n"
    "exit status: 0 connected, then left by the user or --duration (or an update started); 1 no\n"
    "connection (refused, failed, or a signal before connecting); 2 usage error; 3 the connection was\n"
    "ended by the gateway or a failure\n";

struct Options {
  std::string gateway, user;
  bool passwordStdin = false;
  std::optional<std::string> keyType, cert;
  bool pinStdin = false;
  bool keyPasswordStdin = false;
  std::optional<bool> answer;
  std::optional<std::string> serverCert;
  std::optional<long> duration;
  bool remember = false;
  bool smsCodeStdin = false;
  bool resources = false;
  std::optional<long> statusInterval;
};

int Usage(const std::string& why) {
  std::fprintf(stderr, "tessaly-cli connect: %s\n%s", TerminalSafe(why).c_str(), kConnectUsage);
  return kExitUsage;
}

std::optional<Options> Parse(const std::vector<std::string>& args, std::string& error) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> const std::string* { return i + 1 < args.size() ? &args[++i] : nullptr; };
    if (a == "--password-stdin") {
      o.passwordStdin = true;
    } else if (a == "--pin-stdin") {
      o.pinStdin = true;
    } else if (a == "--key-password-stdin") {
      o.keyPasswordStdin = true;
    } else if (a == "--remember") {
      o.remember = true;
    } else if (a == "--sms-code-stdin") {
      o.smsCodeStdin = true;
    } else if (a == "--resources") {
      o.resources = true;
    } else if (a == "--gateway" || a == "--user" || a == "--answer" || a == "--servercert" || a == "--duration" ||
               a == "--status-interval" || a == "--key-type" || a == "--cert") {
      const std::string* v = value();
      if (!v) return error = a + " needs a value", std::nullopt;
      if (a == "--key-type") o.keyType = *v;
      if (a == "--cert") o.cert = *v;
      if (a == "--gateway") o.gateway = *v;
      if (a == "--user") o.user = *v;
      if (a == "--answer") {
        if (*v != "yes" && *v != "no") return error = "--answer takes yes or no", std::nullopt;
        o.answer = *v == "yes";
      }
      if (a == "--servercert") {
        // As openssl prints it (AB:CD:...) or as one run of digits.
        if (!std::regex_match(*v, std::regex("sha256:([0-9a-fA-F]{64}|([0-9a-fA-F]{2}:){31}[0-9a-fA-F]{2})")))
          return error = "--servercert takes sha256: and 64 hexadecimal digits", std::nullopt;
        o.serverCert = v->substr(7);
        std::erase(*o.serverCert, ':');
        for (auto& c : *o.serverCert) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      if (a == "--duration") {
        char* end = nullptr;
        long d = std::strtol(v->c_str(), &end, 10);
        if (*end || v->empty() || d < 0) return error = "--duration takes a number of seconds", std::nullopt;
        o.duration = d;
      }
      if (a == "--status-interval") {
        char* end = nullptr;
        long s = std::strtol(v->c_str(), &end, 10);
        if (*end || v->empty() || s <= 0) return error = "--status-interval takes a number of seconds above 0", std::nullopt;
        o.statusInterval = s;
      }
    } else {
      return error = "unknown argument " + a, std::nullopt;
    }
  }
  if (o.keyType) {
    if (!o.user.empty() || o.passwordStdin)
      return error = "a certificate login (--key-type) takes no --user or --password-stdin", std::nullopt;
    if (o.gateway.empty()) return error = "--gateway is needed", std::nullopt;
    return o;
  }
  if (o.cert || o.pinStdin || o.keyPasswordStdin)
    return error = "--cert, --pin-stdin and --key-password-stdin go with --key-type", std::nullopt;
  if (o.gateway.empty() || o.user.empty()) return error = "--gateway and --user are needed", std::nullopt;
  return o;
}

// SIGINT, SIGTERM and SIGHUP (the terminal went), taken by a thread of their own from the start of
// the run: every other thread leaves them blocked. A signal calls off every prompt at once (the descriptor stays readable) and
// then does what the run has set for it.
class SignalWatch {
 public:
  SignalWatch() {
    sigemptyset(&signals_);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&signals_, s);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    thread_ = std::thread([this] {
      int s = 0;
      while (sigwait(&signals_, &s) == 0 && s != SIGUSR1) {
        signalled_ = true;
        callOff_.Signal();
        std::lock_guard lock(mutex_);  // held while it acts, so OnSignal(nullptr) waits for it
        if (action_) action_();
      }
    });
  }
  ~SignalWatch() {
    pthread_kill(thread_.native_handle(), SIGUSR1);
    thread_.join();
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // What a signal does from now on; done at once if one already came. Returns once an action
  // under way has ended, so what it uses may go after OnSignal(nullptr).
  void OnSignal(std::function<void()> action) {
    std::lock_guard lock(mutex_);
    action_ = std::move(action);
    if (signalled_ && action_) action_();
  }
  bool signalled() const { return signalled_; }
  int callOffFd() const { return callOff_.fd(); }
  void CallOffPrompts() { callOff_.Signal(); }  // the run ends: nobody waits for an answer any more

 private:
  sigset_t signals_;
  platform::WakeupSignal callOff_;
  std::atomic<bool> signalled_{false};
  std::mutex mutex_;
  std::function<void()> action_;
  std::thread thread_;
};

class CliFrontEnd final : public app::FrontEnd {
 public:
  CliFrontEnd(Output& out, Prompts& prompts, app::PlainEventLoop& loop) : out_(out), prompts_(prompts), loop_(loop) {}
  ~CliFrontEnd() override { JoinSmsPrompt(); }

  // An empty balloon only changes the icon, and an empty status line says nothing.
  void TrayChanged(const app::TrayRecord& tray) override {
    if (tray.balloonText.empty()) return;
    out_.Line("balloon", "[" + tray.balloonTitle + "] " + tray.balloonText);
  }
  void StatusChanged(const std::string& text) override {
    if (!text.empty()) out_.Line("status", text);
  }
  // The button back while nothing runs: the login start ended before any road (an address that
  // does not resolve).
  void LoginEnabled(bool enabled) override {
    if (enabled && state_ == ConnectionState::kIdle) Finish(kExitNoConnection);
  }
  void MainWindowShown(bool) override {}
  void GatewayFieldChanged(const std::string&) override {}
  void ShowProgress() override {
    progress_ = dlg_->m_progbar.text;
    out_.Line("progress", progress_);
    dlg_->OnProgressShow();
  }
  void ProgressChanged(const std::string& text) override {
    if (text == progress_) return;
    progress_ = text;
    out_.Line("progress", text);
  }
  void ProgressDone() override {
    out_.Line("progress", "done");
    if (resources_) dlg_->OnResourceShow();
  }
  void ResourcesChanged(const app::ResourceLists& lists) override {
    auto line = [this](const char* kind, const auto& columns) {
      std::string text = kind;
      for (size_t i = 0; i < columns.size(); ++i) {
        std::string column = columns[i];
        std::replace(column.begin(), column.end(), '\t', ' ');  // a tab inside a value would shift the columns
        text += (i == 0 ? " " : "\t") + column;
      }
      out_.Line("resource", text);
    };
    for (const auto& row : lists.hosts) line("host", row);
    for (const auto& row : lists.services) line("app", row);
    for (const auto& row : lists.proxies) line("proxy", row);
  }
  // One line of the connection status window's values.
  void ReportAdapter() {
    app::CStateModel& status = dlg_->m_stateWindow;
    status.RefreshAdapterState();
    out_.Line("adapter", status.status + "\t" + status.address + "\t" + status.sent + "\t" + status.received);
  }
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
  // The SMS window: a line "resend" asks for the code again; any other line is the code. The line
  // is read on a thread of its own, so the window thread (and a signal) never waits for it.
  void ShowSmsWindow() override {
    JoinSmsPrompt();
    smsPrompt_ = std::thread([this] {
      std::optional<std::string> line = smsCodeStdin_ ? prompts_.Stdin("短信校验码: ", true)
                                                      : prompts_.Terminal("短信校验码 (resend: 重新发送): ", true);
      if (prompts_.cancelled()) return;  // a signal or the end of the run: it decides what follows
      if (!line) {
        std::fprintf(stderr, "tessaly-cli: the gateway asks for the SMS code sent to your phone; give it on a "
                             "terminal or with --sms-code-stdin\n");
        loop_.Post([this] { dlg_->OnSmsCancel(); });
      } else if (*line == "resend") {
        loop_.Post([this] {
          dlg_->OnSmsResend();
          ShowSmsWindow();
        });
      } else {
        loop_.Post([this, code = std::move(*line)]() mutable {
          dlg_->OnSmsOk(code);
          platform::Wipe(code);
        });
      }
    });
  }
  void CertificatePageChanged() override {
    if (pageChanged_) pageChanged_();
  }
  void OnCertificatePageChanged(std::function<void()> f) { pageChanged_ = std::move(f); }
  void CloseInformationWindows() override {}
  void ForgetInformationWindows() override {}
  void StateChanged(ConnectionState s) override {
    const ConnectionState before = state_.exchange(s);
    if (s == ConnectionState::kConnected) {
      if (duration_) loop_.SetTimer(kTimerDuration, std::chrono::seconds(std::max<long>(*duration_, 0)) + std::chrono::milliseconds(1));
      if (statusInterval_) loop_.SetTimer(kTimerAdapter, std::chrono::seconds(*statusInterval_));
    } else if (s == ConnectionState::kIdle) {
      loop_.KillTimer(kTimerAdapter);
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
  void SetReports(bool resources, std::optional<long> statusInterval) {
    resources_ = resources;
    statusInterval_ = statusInterval;
  }
  void SetSms(app::CTessalyDlg* dlg, bool fromStdin) {
    dlg_ = dlg;
    smsCodeStdin_ = fromStdin;
  }
  void Leaving() { leaving_ = true; }
  // Once prompts are called off: the SMS prompt has ended, or ends now.
  void JoinSmsPrompt() {
    if (smsPrompt_.joinable()) smsPrompt_.join();
  }

 private:
  Output& out_;
  Prompts& prompts_;
  app::PlainEventLoop& loop_;
  std::atomic<ConnectionState> state_{ConnectionState::kIdle};
  std::optional<long> duration_;
  bool resources_ = false;
  std::optional<long> statusInterval_;
  std::string progress_;
  app::CTessalyDlg* dlg_ = nullptr;
  bool smsCodeStdin_ = false;
  std::optional<int> exitCode_;
  bool leaving_ = false;
  std::thread smsPrompt_;
  std::function<void()> pageChanged_;
};

// The password: standard input's first line with --password-stdin (echo off when that is a
// terminal), otherwise asked on the terminal without echo. Nothing when there is none to be had
// or a signal came.
std::optional<std::string> ReadPassword(const Options& options, Prompts& prompts) {
  if (options.passwordStdin) {
    auto line = prompts.Stdin("Password: ", false);
    if (!line && !prompts.cancelled()) std::fprintf(stderr, "tessaly-cli: no password on standard input\n");
    return line;
  }
  if (!prompts.HasTerminal()) {
    std::fprintf(stderr, "tessaly-cli: no terminal to ask the password on; give it with --password-stdin\n");
    return std::nullopt;
  }
  return prompts.Terminal("Password for " + options.user + ": ", false);
}

}  // namespace

int RunConnectCommand(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") {
      std::fputs(kConnectUsage, stdout);
      return kExitOk;
    }
  }
  std::string error;
  auto options = Parse(args, error);
  if (!options) return Usage(error);

  SignalWatch signals;  // before anything waits, the password prompt included
  Output out;
  Prompts prompts(out, signals.callOffFd());
  std::string password;
  // A certificate login's secrets given on standard input: the PIN's line first, then the password's.
  std::optional<std::string> givenPin, givenKeyPassword;
  if (options->keyType) {
    if (options->pinStdin && !(givenPin = prompts.Stdin("PIN: ", false))) {
      if (!prompts.cancelled()) std::fprintf(stderr, "tessaly-cli: no PIN on standard input\n");
      return kExitNoConnection;
    }
    if (options->keyPasswordStdin && !(givenKeyPassword = prompts.Stdin("Key password: ", false))) {
      if (!prompts.cancelled()) std::fprintf(stderr, "tessaly-cli: no key password on standard input\n");
      return kExitNoConnection;
    }
  } else {
    std::optional<std::string> typed = ReadPassword(*options, prompts);
    if (!typed) return signals.signalled() || options->passwordStdin ? kExitNoConnection : kExitUsage;
    password = std::move(*typed);
  }
  struct WipeGiven {
    std::optional<std::string>& pin;
    std::optional<std::string>& keyPassword;
    ~WipeGiven() {
      if (pin) platform::Wipe(*pin);
      if (keyPassword) platform::Wipe(*keyPassword);
    }
  } wipeGiven{givenPin, givenKeyPassword};

  // Standard output is where the details go; the terminal gets them too when it is not that.
  const bool outputIsTerminal = isatty(STDOUT_FILENO) == 1;
  platform::SetMessageBoxHandler([&](const platform::MessageBoxRequest& box) {
    out.Line("message", "[" + box.caption + "] " + box.text);
    if (box.buttons == platform::MbButtons::kOkCancel)  // "try again?": only the user at a terminal says so
      return prompts.YesNo(outputIsTerminal ? "" : box.text) ? platform::MbAnswer::kOk : platform::MbAnswer::kCancel;
    if (box.buttons != platform::MbButtons::kYesNo && box.buttons != platform::MbButtons::kYesNoCancel)
      return box.closesItself ? platform::MbAnswer::kYes : platform::MbAnswer::kOk;
    bool yes = options->answer ? *options->answer : prompts.YesNo(outputIsTerminal ? "" : box.text);
    return yes ? platform::MbAnswer::kYes : platform::MbAnswer::kNo;
  });
  // Only the user at the terminal, or the exact pin given with --servercert, trusts a certificate.
  gateway::SetTrustQuestionHandler([&](const gateway::TrustQuestion& question) {
    out.Line("message", "[" + question.caption + "] " + question.text);
    if (!prompts.HasTerminal()) {
      std::fprintf(stderr, "tessaly-cli: the certificate of %s cannot be verified and there is no terminal to ask "
                           "on: refused (pin it with --servercert sha256:HEX)\n",
                   TerminalSafe(question.gateway).c_str());
      return false;
    }
    return prompts.YesNo(outputIsTerminal ? "" : question.text);
  });
  // A PIN or key password: as given on standard input, else asked on the terminal without echo.
  platform::SetSecretPromptHandler([&](const platform::SecretRequest& request) -> std::optional<std::string> {
    const auto& given = request.kind == platform::SecretKind::kPin ? givenPin : givenKeyPassword;
    if (given) return *given;
    if (!prompts.HasTerminal()) {
      std::fprintf(stderr, "tessaly-cli: %s, but there is no terminal to ask on; give it with %s\n",
                   request.caption.c_str(),
                   request.kind == platform::SecretKind::kPin ? "--pin-stdin" : "--key-password-stdin");
      return std::nullopt;
    }
    return prompts.Terminal(request.prompt, false);
  });
  struct ResetHandlers {
    ~ResetHandlers() {
      platform::SetSecretPromptHandler(nullptr);
      gateway::SetTrustQuestionHandler(nullptr);
      platform::SetMessageBoxHandler(nullptr);
    }
  } resetHandlers;  // whichever way the run ends, before what they use goes

  platform::StateRoots roots = platform::StateRoots::FromEnvironment();
  auto lock = platform::InstanceLock::Acquire(roots.InstanceLockFile());
  if (!lock) {
    if (lock.heldByAnother)
      platform::ShowMessageBox("SSL VPN PC客户端已经在运行", "提示");
    else
      std::fprintf(stderr, "tessaly-cli: %s\n", lock.error.c_str());
    return kExitNoConnection;
  }
  if (geteuid() != 0)
    std::fprintf(stderr, "tessaly-cli: not running as root: the tunnel's adapter and routes will not be set up\n");

  app::PlainEventLoop loop;
  CliFrontEnd frontEnd(out, prompts, loop);
  frontEnd.SetDuration(options->duration);
  frontEnd.SetReports(options->resources, options->statusInterval);
  app::ClientEnvironment env{platform::Registry::FromEnvironment(), roots,
                             platform::ClientPaths::Under(platform::ClientRoot()), &platform::DesktopSecretStore(),
                             platform::ExecutablePath(), kClientVersion};
  app::CTessalyDlg dlg(loop, frontEnd, env);
  frontEnd.SetSms(&dlg, options->smsCodeStdin);
  loop.SetTimerHandler([&](int id) {
    if (id == kTimerAdapter) return frontEnd.ReportAdapter();
    if (id != kTimerDuration) return dlg.OnTimer(id);
    loop.KillTimer(kTimerDuration);
    frontEnd.Leaving();
    dlg.OnLogout();
  });

  dlg.RestoreSavedEntries();
  dlg.m_bAccountLogin = !options->keyType;
  dlg.m_comboAuthMode = options->keyType ? 1 : 0;
  dlg.m_form = {options->gateway, options->user, password};
  platform::Wipe(password);
  if (options->remember) dlg.m_strRemember = "1";

  if (options->serverCert) {
    // Keyed as the login start splits the typed gateway.
    const auto pinned = gateway::SplitTypedGateway(options->gateway);
    gateway::TrustStore(env.registry).Pin(pinned.host, static_cast<uint16_t>(gateway::ParsePort(pinned.portText)),
                                          *options->serverCert);
  }
  // A gateway that is not trusted gets nothing more: the road that met it ends, and a connection
  // over it ends as a failure.
  gateway::SetTrustRefusedHandler([&] { dlg.OnTrustRefused(app::Roads::RoadOfThisThread()); });

  // A signal leaves a connection as a logout does; a road still on its way ends where it is, and
  // the clean-up below ends whatever it started.
  signals.OnSignal([&] {
    loop.Post([&] {
      if (frontEnd.state() == ConnectionState::kConnected) {
        frontEnd.Leaving();
        dlg.OnLogout();
      } else {
        frontEnd.Finish(kExitNoConnection);
      }
    });
  });

  auto login = [&] {
    dlg.OnBnClickedLogin();
    if (dlg.loginEnabled() && dlg.state() == ConnectionState::kIdle) frontEnd.Finish(kExitNoConnection);
  };
  // The certificate page as a user would work it: the key types (fetched from the gateway), the
  // key type chosen (its driver checked), then the certificate; each step once the page is quiet.
  enum class Step { kKeyType, kCertificate, kDone } step = Step::kKeyType;
  auto known = [](const auto& entries) {
    std::string list;
    for (const auto& e : entries) list += "\n  " + TerminalSafe(e.label);
    return list.empty() ? std::string(" none") : list;
  };
  auto next = [&] {
    if (dlg.certificatePageBusy() || step == Step::kDone) return;
    app::CPage3Model& page = dlg.m_pageCert;
    if (step == Step::kKeyType) {
      auto it = std::find_if(page.keyTypes.begin(), page.keyTypes.end(), [&](const app::KeyTypeEntry& e) {
        return platform::EqualsIgnoreAsciiCase(e.label, *options->keyType);
      });
      if (it == page.keyTypes.end()) {
        std::fprintf(stderr, "tessaly-cli: no key type %s; the key types are:%s\n",
                     TerminalSafe(*options->keyType).c_str(), known(page.keyTypes).c_str());
        step = Step::kDone;
        return frontEnd.Finish(kExitUsage);
      }
      step = Step::kCertificate;
      return dlg.OnKeyTypeChosen(static_cast<int>(it - page.keyTypes.begin()));  // the page says when it is done
    }
    step = Step::kDone;
    if (!page.FixedKeyTypeSelected()) {
      if (!options->cert) {
        std::fprintf(stderr, "tessaly-cli: --cert is needed for this key type; its certificates are:%s\n",
                     known(page.certificates).c_str());
        return frontEnd.Finish(kExitUsage);
      }
      auto it = std::find_if(page.certificates.begin(), page.certificates.end(),
                             [&](const app::CertificateEntry& e) { return e.label == *options->cert; });
      if (it == page.certificates.end()) {
        std::fprintf(stderr, "tessaly-cli: no certificate %s for this key type; its certificates are:%s\n",
                     TerminalSafe(*options->cert).c_str(), known(page.certificates).c_str());
        return frontEnd.Finish(kExitNoConnection);
      }
      dlg.OnCertificateChosen(static_cast<int>(it - page.certificates.begin()));
    }
    frontEnd.OnCertificatePageChanged(nullptr);
    login();
  };
  if (options->keyType) {
    frontEnd.OnCertificatePageChanged([&] { loop.Post(next); });
    loop.Post([&] { dlg.OnCertificatePageInit(); });
  } else {
    loop.Post(login);
  }
  loop.Run();
  frontEnd.OnCertificatePageChanged(nullptr);

  signals.CallOffPrompts();  // an SMS prompt still open has nobody to answer to
  frontEnd.JoinSmsPrompt();

  // Whatever ended the run, no tunnel stays behind: what a road started is ended, the routes go and
  // the gateway is told, within a few seconds.
  dlg.OnDestroy();
  dlg.Shutdown();
  signals.OnSignal(nullptr);
  gateway::SetTrustRefusedHandler(nullptr);
  return frontEnd.exitCode().value_or(kExitNoConnection);
}

}  // namespace tessaly::cli
