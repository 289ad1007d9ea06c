// The tunnel program of the stand-in tunnel package. It runs OpenVPN 2.6 with the configuration
// directory, client.conf and ca.crt as the client prepared them, and stays with it until it ends:
//
//   sslvpn --cd DIR --config client.conf --auth-user-pass USER - --log LOG [--tlsvpn]
//
// The "-" stands for the token, which comes as one line on standard input: a command line is
// readable by every local user. OpenVPN gets the user name and the token over its management
// interface, on a Unix socket in a directory only this program can enter, so neither ever sits on
// a command line or in a file.
//
// OpenVPN's messages go to LOG as the client reads it: a fresh file, each line a 24-character time
// stamp, a space and the message, in GBK. "Initialization Completed!" is written once the adapter
// carries its name and the routes OpenVPN added are recorded for the client's clean-up. The program
// ends when OpenVPN ends (with a non-zero code unless it was asked to end), and OpenVPN ends when
// this program does.
#include <arpa/inet.h>
#include <net/if.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/named_objects.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/routes.h"
#include "platform/textconv.h"
#include "platform/wipe.h"

namespace fs = std::filesystem;
using tessaly::platform::Process;

namespace {

constexpr const char* kAdapter = "sslvpn0";
constexpr const char* kAlias = "Virtual Network Adapter V9";
constexpr int kExitEnded = 1;       // OpenVPN ended without being asked to
constexpr int kExitUsage = 2;
constexpr int kExitAuthFailed = 3;  // the gateway refused the user name or the token
constexpr int kReconnectsBeforeGivingUp = 2;
constexpr auto kEndGrace = std::chrono::milliseconds(1500);  // within the client's grace for this program

std::FILE* g_log = nullptr;

// One line of the tunnel log: "Sun Dec 13 09:15:02 2026 message", in GBK.
void Log(std::string_view message) {
  if (!g_log) return;
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%a %b %e %H:%M:%S %Y", &tm);
  // OpenVPN speaks UTF-8; the user name (and OpenVPN's echo of it) is GBK already and stays as it is.
  auto gbk = tessaly::platform::Utf8ToGbk(message);
  std::fprintf(g_log, "%s %s\n", stamp, gbk.lossless ? gbk.text.c_str() : std::string(message).c_str());
  std::fflush(g_log);
}

// One line of at most `limit` bytes, without its line end; nothing when the input ends first.
std::optional<std::string> ReadLine(int fd, size_t limit) {
  std::string line;
  char c;
  for (;;) {
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return line.empty() ? std::nullopt : std::optional(line);
    if (c == '\n') return line;
    if (line.size() == limit) return std::nullopt;
    line += c;
  }
}

std::optional<std::string> FindOpenVpn() {
  std::vector<std::string> places = {"/usr/sbin", "/usr/local/sbin"};
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    while (!rest.empty()) {
      size_t colon = rest.find(':');
      places.emplace_back(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  for (const auto& place : places) {
    if (place.empty() || place[0] != '/') continue;  // never a directory relative to wherever we are
    std::string candidate = place + "/openvpn";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// What this program needs to know of client.conf, read line by line as OpenVPN reads it (so a last
// line without a line end counts too).
struct ConfigFacts {
  bool httpProxy = false;
  bool tap = false;
};

ConfigFacts ReadConfigFacts(const std::string& text) {
  ConfigFacts facts;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string_view line(text.data() + at, (end == std::string::npos ? text.size() : end) - at);
    at = end == std::string::npos ? text.size() : end + 1;
    size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos || line[first] == '#' || line[first] == ';') continue;
    line.remove_prefix(first);
    if (line.starts_with("--")) line.remove_prefix(2);
    size_t wordEnd = line.find_first_of(" \t\r");
    std::string_view word = line.substr(0, wordEnd);
    std::string_view value;
    if (wordEnd != std::string_view::npos) {
      value = line.substr(wordEnd);
      value.remove_prefix(std::min(value.size(), value.find_first_not_of(" \t\r")));
    }
    if (word == "http-proxy") facts.httpProxy = true;
    if (word == "dev") facts.tap = value.starts_with("tap");
    if (word == "dev-type") facts.tap = value.starts_with("tap");
  }
  return facts;
}

// A value as the management interface takes it: quoted, with its backslashes and quotes escaped.
std::string Quoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool SameRoute(const tessaly::platform::Ipv4Route& a, const tessaly::platform::Ipv4Route& b) {
  return a.destination == b.destination && a.prefixLength == b.prefixLength && a.gateway == b.gateway &&
         a.interfaceIndex == b.interfaceIndex;
}

std::string Dotted(uint32_t networkOrder) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &networkOrder, text, sizeof text);
  return text;
}

uint32_t MaskOf(int prefixLength) {
  uint32_t host = prefixLength <= 0 ? 0 : prefixLength >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - prefixLength)) - 1);
  return htonl(host);
}

// The route file's lines: "index destination mask next-hop".
std::string RouteFile(const std::vector<tessaly::platform::Ipv4Route>& routes) {
  std::string text;
  for (const auto& r : routes)
    text += std::to_string(r.interfaceIndex) + " " + Dotted(r.destination) + " " + Dotted(MaskOf(r.prefixLength)) +
            " " + Dotted(r.gateway) + "\n";
  return text;
}

// Lines arriving on a descriptor, in pieces.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  int fd() const { return fd_; }
  // Reads what is there; false at the end of the input (or an error).
  bool Fill() {
    char chunk[4096];
    ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false;
    pending_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  std::optional<std::string> Next() {
    size_t end = pending_.find('\n');
    if (end == std::string::npos) return std::nullopt;
    std::string line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  std::string Rest() { return std::exchange(pending_, {}); }

 private:
  int fd_;
  std::string pending_;
};

class Tunnel {
 public:
  Tunnel(std::string user, std::string token, fs::path routeFile)
      : user_(std::move(user)), token_(std::move(token)), routeFile_(std::move(routeFile)) {}
  ~Tunnel() {
    tessaly::platform::Wipe(token_);
    if (!socketDir_.empty()) {
      std::error_code ec;
      fs::remove_all(socketDir_, ec);
    }
  }

  // Starts OpenVPN; false (after a log line) when it could not be.
  bool Start(const std::string& openvpn, const fs::path& configDir, bool tcp, bool tap) {
    char dir[] = "/tmp/sslvpn-mgmt.XXXXXX";  // 0700: the socket in it is ours alone
    if (!mkdtemp(dir)) {
      Log("cannot make a directory for OpenVPN's management socket");
      return false;
    }
    socketDir_ = dir;
    socketPath_ = socketDir_ / "openvpn.sock";
    routesBefore_ = tessaly::platform::MainTableRoutes().value_or(std::vector<tessaly::platform::Ipv4Route>{});
    WriteRouteFile();  // nothing recorded yet: a file an earlier tunnel left is not this one's

    std::vector<std::string> args = {openvpn, "--cd", configDir.string(), "--config", "client.conf",
                                     // after the configuration, so these hold whatever it says
                                     "--dev", kAdapter, "--dev-type", tap ? "tap" : "tun", "--auth-user-pass",
                                     "--auth-nocache", "--auth-retry", "none", "--management", socketPath_.string(),
                                     "unix", "--management-query-passwords", "--management-hold",
                                     "--suppress-timestamps", "--disable-dco", "--connect-retry-max", "2"};
    if (tcp) {
      args.emplace_back("--proto");
      args.emplace_back("tcp-client");
    }
    int output[2];
    if (pipe2(output, O_CLOEXEC) != 0) return false;
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) {
      close(output[0]);
      close(output[1]);
      Log("cannot start OpenVPN");
      return false;
    }
    if (pid_ == 0) {
      // OpenVPN goes when this program goes, however it goes: it takes down its adapter and routes.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
      dup2(null, 0);
      dup2(output[1], 1);
      dup2(output[1], 2);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(output[1]);
    output_.emplace(output[0]);
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    return pidfd_ >= 0;
  }

  // Runs until OpenVPN has ended; the program's exit code.
  int Run(int signals) {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> killAt;
    bool outputOpen = true;
    for (;;) {
      if (!management_) ConnectManagement();
      int timeout = management_ ? -1 : 50;
      if (killAt) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*killAt - Clock::now()).count();
        timeout = timeout < 0 ? static_cast<int>(std::max<long long>(left, 0))
                              : std::min(timeout, static_cast<int>(std::max<long long>(left, 0)));
      }
      pollfd fds[4] = {{signals, POLLIN, 0},
                       {pidfd_, POLLIN, 0},
                       {outputOpen ? output_->fd() : -1, POLLIN, 0},
                       {management_ ? management_->fd() : -1, POLLIN, 0}};
      if (poll(fds, 4, timeout) < 0 && errno != EINTR) break;
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info{};
        if (read(signals, &info, sizeof info) == sizeof info && !asked_) {
          asked_ = true;
          Log("ending on signal " + std::to_string(info.ssi_signo));
          kill(pid_, SIGTERM);
          killAt = Clock::now() + kEndGrace;
        }
      }
      if (outputOpen && (fds[2].revents & (POLLIN | POLLHUP))) {
        outputOpen = output_->Fill();
        while (auto line = output_->Next()) OnOutput(*line);
      }
      if (management_ && (fds[3].revents & (POLLIN | POLLHUP))) {
        if (!management_->Fill()) {
          close(management_->fd());
          management_.reset();
          managementGone_ = true;
        }
        while (management_) {
          auto line = management_->Next();
          if (!line) break;
          OnManagement(*line);
        }
      }
      if (killAt && Clock::now() >= *killAt) {
        kill(pid_, SIGKILL);
        killAt.reset();
      }
      if (fds[1].revents & POLLIN) break;
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    // What OpenVPN wrote last.
    while (outputOpen && output_->Fill()) {
      while (auto line = output_->Next()) OnOutput(*line);
    }
    if (auto rest = output_->Rest(); !rest.empty()) OnOutput(rest);
    KeepRemainingRoutes();
    if (authFailed_) {
      Log("AUTH_FAILED: the gateway refused the user name or the token; the tunnel ends");
      return kExitAuthFailed;
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (asked_) {
      Log("tunnel closed");
      return 0;
    }
    Log("OpenVPN ended (code " + std::to_string(code) + "); the tunnel ends");
    return kExitEnded;
  }

 private:
  void ConnectManagement() {
    if (managementGone_ || socketDir_.empty() || !fs::exists(socketPath_)) return;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::strncpy(at.sun_path, socketPath_.c_str(), sizeof at.sun_path - 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      if (fd >= 0) close(fd);
      return;
    }
    management_.emplace(fd);
    // OpenVPN serves one management client at a time, and this is it: the name goes at once, so
    // nothing else can reach the socket, and nothing is left behind however this program ends.
    std::error_code ec;
    fs::remove_all(socketDir_, ec);
    socketDir_.clear();
    // Released for good: a restart inside OpenVPN then goes on by itself.
    Send("state on");
    Send("hold off");
    Send("hold release");
  }

  void Send(const std::string& command) {
    if (!management_) return;
    std::string line = command + "\n";
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = write(management_->fd(), p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
    tessaly::platform::Wipe(line);
  }

  void OnManagement(const std::string& line) {
    if (line.starts_with(">HOLD:")) {
      Send("hold release");
    } else if (line.starts_with(">PASSWORD:Need 'Auth'")) {
      Send("username \"Auth\" " + Quoted(user_));
      Send("password \"Auth\" " + Quoted(token_));
    } else if (line.starts_with(">PASSWORD:Verification Failed")) {
      OnAuthFailed();
    } else if (line.starts_with(">FATAL:")) {
      Log(line.substr(7));
    } else if (line.starts_with("ERROR:")) {
      // OpenVPN refused what it was given (a user name it cannot take): it would wait for ever.
      Log("OpenVPN management: " + line);
      OnAuthFailed();
    } else if (line.starts_with(">STATE:")) {
      OnState(line);
    }
  }

  void OnOutput(const std::string& line) {
    if (line.starts_with("Initialization Sequence Completed")) {
      if (line != "Initialization Sequence Completed") Log(line);
      FinishAdapter();
      Log("Initialization Completed!");
      return;
    }
    if (line.find("AUTH_FAILED") != std::string::npos) {
      Log(line);
      OnAuthFailed();
      return;
    }
    Log(line);
  }

  // ">STATE:time,NAME,...": a tunnel that keeps reconnecting without getting through has lost its
  // server; it ends, and the client starts it afresh.
  void OnState(const std::string& line) {
    size_t comma = line.find(',');
    if (comma == std::string::npos) return;
    std::string name = line.substr(comma + 1, line.find(',', comma + 1) - comma - 1);
    if (name == "CONNECTED") {
      reconnects_ = 0;
    } else if (name == "RECONNECTING" && ++reconnects_ > kReconnectsBeforeGivingUp && !gaveUp_) {
      gaveUp_ = true;
      Log("the tunnel's server does not answer; the tunnel ends");
      kill(pid_, SIGTERM);
    }
  }

  void OnAuthFailed() {
    if (authFailed_) return;
    authFailed_ = true;
    kill(pid_, SIGTERM);  // it would ask again for nothing
  }

  // The adapter carries the name the client looks for, and every route that came with the tunnel
  // is recorded for the client's clean-up.
  void FinishAdapter() {
    auto alias = Process::Start({"ip", "link", "set", "dev", kAdapter, "alias", kAlias});
    if (!alias || alias->Wait() != 0) Log("cannot name the adapter " + std::string(kAdapter));
    auto now = tessaly::platform::MainTableRoutes();
    if (!now) {
      Log("cannot read the routing table");
      return;
    }
    // Only routes through the adapter are the tunnel's: a route another program adds meanwhile
    // is not this program's to have deleted.
    const int adapter = static_cast<int>(if_nametoindex(kAdapter));
    recorded_.clear();
    for (const auto& r : *now) {
      bool before = std::any_of(routesBefore_.begin(), routesBefore_.end(),
                                [&](const auto& b) { return SameRoute(b, r); });
      if (!before && adapter > 0 && r.interfaceIndex == adapter) recorded_.push_back(r);
    }
    WriteRouteFile();
    for (const auto& r : recorded_)
      Log("route " + Dotted(r.destination) + "/" + std::to_string(r.prefixLength) + " recorded");
  }

  // OpenVPN takes its routes down as it ends; what is left stays recorded for the client.
  void KeepRemainingRoutes() {
    if (recorded_.empty()) return;
    auto now = tessaly::platform::MainTableRoutes();
    if (!now) return;
    std::erase_if(recorded_, [&](const auto& r) {
      return std::none_of(now->begin(), now->end(), [&](const auto& n) { return SameRoute(n, r); });
    });
    WriteRouteFile();
  }

  void WriteRouteFile() {
    std::error_code ec;
    fs::create_directories(routeFile_.parent_path(), ec);
    if (tessaly::platform::WriteFileAtomically(routeFile_, RouteFile(recorded_), 0644) != 0)
      Log("cannot write the route file");
  }

  std::string user_, token_;
  fs::path routeFile_;
  fs::path socketDir_, socketPath_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<LineReader> output_, management_;
  bool managementGone_ = false;
  bool asked_ = false;
  bool authFailed_ = false;
  bool gaveUp_ = false;
  int reconnects_ = 0;
  std::vector<tessaly::platform::Ipv4Route> routesBefore_, recorded_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  const bool shape = (a.size() == 9 || (a.size() == 10 && a[9] == "--tlsvpn")) && a[0] == "--cd" &&
                     a[2] == "--config" && a[3] == "client.conf" && a[4] == "--auth-user-pass" && a[6] == "-" &&
                     a[7] == "--log";
  if (!shape) {
    std::fprintf(stderr, "usage: sslvpn --cd DIR --config client.conf --auth-user-pass USER - --log LOG [--tlsvpn]\n"
                         "       (the token as one line on standard input)\n");
    return kExitUsage;
  }
  auto token = ReadLine(0, 64);
  if (int null = open("/dev/null", O_RDONLY | O_CLOEXEC); null >= 0) {
    dup2(null, 0);  // the pipe is done with; nothing else comes on it
    close(null);
  }
  if (!token || !std::regex_match(*token, std::regex("[0-9a-f]{32}"))) {
    std::fprintf(stderr, "sslvpn: no token on standard input\n");
    return kExitUsage;
  }
  const std::string& user = a[5];
  if (user.empty() || std::any_of(user.begin(), user.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
    std::fprintf(stderr, "sslvpn: the user name is empty or holds a control character\n");
    return kExitUsage;
  }
  const fs::path configDir = a[1], logPath = a[8];
  const bool tls = a.size() == 10;

  // Block the ending signals before anything is set up, so none is lost before the wait.
  sigset_t ending;
  sigemptyset(&ending);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ending, s);
  sigprocmask(SIG_BLOCK, &ending, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::error_code ec;
  fs::create_directories(logPath.parent_path(), ec);
  // A fresh log for every tunnel, in a file of its own made while the last one still exists, so it
  // never has the last one's inode: that is how the client tells them apart.
  fs::path fresh = logPath;
  fresh += ".new";
  unlink(fresh.c_str());
  g_log = std::fopen(fresh.c_str(), "we");
  if (g_log && std::rename(fresh.c_str(), logPath.c_str()) != 0) {
    std::fclose(g_log);
    g_log = nullptr;
  }
  Log("SSL VPN tunnel starting for " + user + (tls ? ", TLS mode" : ""));

  const auto config = tessaly::platform::ReadWholeFile(configDir / "client.conf");
  if (!config) {
    Log("cannot read " + (configDir / "client.conf").string());
    return kExitEnded;
  }
  const ConfigFacts facts = ReadConfigFacts(*config);
  const bool tcp = tls || facts.httpProxy;  // an HTTP proxy carries TCP only
  if (tcp && !tls) Log("client.conf names an HTTP proxy: the tunnel runs over TCP");
  const auto openvpn = FindOpenVpn();
  if (!openvpn) {
    Log("OpenVPN is not installed; the tunnel cannot start");
    return kExitEnded;
  }
  if (geteuid() != 0) Log("not running as root: OpenVPN may not be able to make the adapter");

  const fs::path bin = fs::path(argv[0]).parent_path();
  Tunnel tunnel(user, *token, tessaly::platform::StateRoots::FromEnvironment().DriveC() / "sslvpndr.txt");
  tessaly::platform::Wipe(*token);
  // A signal of an earlier disconnect is not for this tunnel's resolver. The client signals only
  // after it has ended this program, so nothing meant for this tunnel is lost here.
  if (auto event = tessaly::platform::NamedEvent::CreateOrOpen(tessaly::platform::NamedEvent::ExitDnsRecvName()))
    event->Drain();
  if (!tunnel.Start(*openvpn, configDir, tcp, facts.tap)) return kExitEnded;
  // A companion left by a tunnel that was killed goes; one runs beside this tunnel.
  tessaly::platform::KillProcessesByName("SSLVPNCP", bin);
  auto companion = Process::Start({(bin / "SSLVPNCP").string()});
  // One resolver for the package: a tunnel that went without its clean-up left its resolver
  // waiting, and the client's one event at the disconnect ends one resolver.
  std::optional<Process> resolver;
  if (!tessaly::platform::IsProcessRunning("sslvpndns", bin)) resolver = Process::Start({(bin / "sslvpndns").string()});

  const int signals = signalfd(-1, &ending, SFD_CLOEXEC);
  const int code = tunnel.Run(signals);
  if (companion) companion->Terminate(0);
  (void)resolver;  // it ends when the client signals exitdnsrecv@
  return code;
}
