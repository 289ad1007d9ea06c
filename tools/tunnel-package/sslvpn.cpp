// Stand-in for the tunnel program of the tunnel package. It takes the command line the client
// gives it, brings up a virtual adapter (as root: a tun interface with the configured address and
// routes, which goes with the program however it ends), logs in the client log's shape, records
// the routes it added, starts its companion and the name-resolution helper, and takes everything
// down again when asked to end. Until then it answers what is sent into its adapter as a far end
// would (UDP datagrams and pings come back), so the adapter's counters move both ways.
//
//   sslvpn --cd DIR --config client.conf --auth-user-pass USER - --log LOG [--tlsvpn]
//
// The "-" stands for the token, which comes as one line on standard input: a command line is
// readable by every local user.
//
// client.conf lines it reads: "ifconfig ADDR MASK" and "route NET MASK"; others are logged.
#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/routes.h"

namespace fs = std::filesystem;
using tessaly::platform::Process;

namespace {

constexpr const char* kAdapter = "sslvpn0";
constexpr const char* kAlias = "Virtual Network Adapter V9";

std::FILE* g_log = nullptr;

// "Sun Dec 13 09:15:02 2026 message": a 24-character stamp, a space, the message.
void Log(const std::string& message) {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%a %b %e %H:%M:%S %Y", &tm);
  if (g_log) {
    std::fprintf(g_log, "%s %s\n", stamp, message.c_str());
    std::fflush(g_log);
  }
}

bool Ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto p = Process::Start(argv);
  return p && p->Wait() == 0;
}

// Turns an IPv4 UDP datagram or ping request into the far end's answer, in place: the addresses
// (and ports) swap, which leaves every checksum valid, and a ping request becomes a reply.
bool Echo(unsigned char* p, size_t n) {
  if (n < 20 || (p[0] >> 4) != 4) return false;
  const size_t header = static_cast<size_t>(p[0] & 0x0F) * 4;
  if (header < 20 || n < header + 8) return false;
  unsigned char* l4 = p + header;
  for (int i = 0; i < 4; ++i) std::swap(p[12 + i], p[16 + i]);
  if (p[9] == 17) {  // UDP
    std::swap(l4[0], l4[2]);
    std::swap(l4[1], l4[3]);
    return true;
  }
  if (p[9] == 1 && l4[0] == 8) {  // ICMP echo request: type 8 -> 0, checksum + 0x0800
    l4[0] = 0;
    uint32_t sum = static_cast<uint32_t>((l4[2] << 8) | l4[3]) + 0x0800;
    sum = (sum & 0xFFFF) + (sum >> 16);
    l4[2] = static_cast<unsigned char>(sum >> 8);
    l4[3] = static_cast<unsigned char>(sum);
    return true;
  }
  return false;
}

struct Route {
  std::string network, mask;
};

// A tun interface that lives as long as this process holds the descriptor.
int OpenTun(const char* name) {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &request) != 0) {
    close(fd);
    return -1;
  }
  return fd;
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

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  const bool shape = (a.size() == 9 || (a.size() == 10 && a[9] == "--tlsvpn")) && a[0] == "--cd" &&
                     a[2] == "--config" && a[3] == "client.conf" && a[4] == "--auth-user-pass" && a[6] == "-" &&
                     a[7] == "--log";
  if (!shape) {
    std::fprintf(stderr, "usage: sslvpn --cd DIR --config client.conf --auth-user-pass USER - --log LOG [--tlsvpn]\n"
                         "       (the token as one line on standard input)\n");
    return 2;
  }
  const auto token = ReadLine(0, 64);
  if (int null = open("/dev/null", O_RDONLY | O_CLOEXEC); null >= 0) {
    dup2(null, 0);  // the pipe is done with; nothing else comes on it
    close(null);
  }
  if (!token || !std::regex_match(*token, std::regex("[0-9a-f]{32}"))) {
    std::fprintf(stderr, "sslvpn: no token on standard input\n");
    return 2;
  }
  const fs::path configDir = a[1], logPath = a[8];
  const bool tls = a.size() == 10;

  // Block the ending signals before anything is set up, so none is lost before the wait.
  sigset_t ending;
  sigemptyset(&ending);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ending, s);
  sigprocmask(SIG_BLOCK, &ending, nullptr);

  std::error_code ec;
  fs::create_directories(logPath.parent_path(), ec);
  g_log = std::fopen(logPath.c_str(), "w");  // a fresh log for every tunnel
  {
    // What it was started with, for whoever checks the command line.
    std::ofstream record(logPath.parent_path() / "sslvpn.argv", std::ios::binary);
    for (int i = 0; i < argc; ++i) record << argv[i] << '\0';
  }
  if (const char* home = std::getenv("TESSALY_HOME"); home && *home) {
    // Under a test's (or the demo's) private state root: what came on standard input, for the
    // test to compare; an installed package keeps the token to itself.
    tessaly::platform::WriteFileAtomically(fs::path(home) / "sslvpn.stdin", *token + "\n", 0600);
  }
  Log("SSL VPN tunnel (stand-in) starting for " + a[5] + (tls ? ", TLS mode" : ""));

  std::optional<std::pair<std::string, std::string>> address;
  std::vector<Route> routes;
  std::istringstream conf(tessaly::platform::ReadWholeFile(configDir / "client.conf").value_or(""));
  for (std::string line; std::getline(conf, line);) {
    std::istringstream words(line);
    std::string word, x, y;
    words >> word >> x >> y;
    if (word == "ifconfig")
      address = {x, y};
    else if (word == "route")
      routes.push_back({x, y});
    else if (!word.empty())
      Log("config: " + line);
  }

  const bool root = geteuid() == 0;
  int tun = -1;
  if (root && address) {
    auto prefix = tessaly::platform::MaskPrefixLength(address->second);
    tun = OpenTun(kAdapter);
    bool adapter = tun >= 0 && Ip({"link", "set", "dev", kAdapter, "alias", kAlias}) &&
                   Ip({"addr", "add", address->first + "/" + std::to_string(prefix.value_or(24)), "dev", kAdapter}) &&
                   Ip({"link", "set", kAdapter, "up"});
    if (!adapter) {
      Log("cannot bring up the virtual adapter");
      return 1;
    }
    const std::string index = std::to_string(if_nametoindex(kAdapter));  // of this namespace, unlike /sys
    std::string recorded;
    for (const auto& r : routes) {
      auto p = tessaly::platform::MaskPrefixLength(r.mask);
      if (!p || !Ip({"route", "add", r.network + "/" + std::to_string(*p), "dev", kAdapter})) {
        Log("cannot add route " + r.network + " " + r.mask);
        continue;
      }
      recorded += index + " " + r.network + " " + r.mask + " 0.0.0.0\n";
    }
    auto driveC = tessaly::platform::StateRoots::FromEnvironment().DriveC();
    fs::create_directories(driveC, ec);
    tessaly::platform::WriteFileAtomically(driveC / "sslvpndr.txt", recorded, 0644);
    Log("virtual adapter " + std::string(kAdapter) + " up: " + address->first);
  } else {
    Log(root ? "no ifconfig line in client.conf: no adapter" : "not running as root: no adapter");
  }

  const fs::path bin = fs::path(argv[0]).parent_path();
  auto companion = Process::Start({(bin / "SSLVPNCP").string()});
  auto resolver = Process::Start({(bin / "sslvpndns").string()});
  Log("Initialization Completed!");

  const int signals = signalfd(-1, &ending, SFD_CLOEXEC);
  int signal = 0;
  for (;;) {
    pollfd fds[2] = {{signals, POLLIN, 0}, {tun, POLLIN, 0}};
    if (poll(fds, tun >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (read(signals, &info, sizeof info) == sizeof info) signal = static_cast<int>(info.ssi_signo);
      break;
    }
    if (tun >= 0 && (fds[1].revents & POLLIN)) {
      unsigned char packet[65536];
      const ssize_t n = read(tun, packet, sizeof packet);
      if (n > 0 && Echo(packet, static_cast<size_t>(n))) (void)!write(tun, packet, static_cast<size_t>(n));
    }
  }
  Log("ending on signal " + std::to_string(signal));
  if (companion) companion->Terminate(0);
  if (tun >= 0) close(tun);  // the adapter and its routes go with it
  Log("tunnel closed");
  (void)resolver;  // it ends when the client signals exitdnsrecv@
  return 0;
}
