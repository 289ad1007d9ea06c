// The tunnel end to end: tessaly-cli logs in to the test gateway, which has a tunnel side (OpenVPN
// servers in a network namespace of their own, behind them a test network), and the stand-in
// package's tunnel carries real packets there. As root, in the test's own network namespace.
#include <arpa/inet.h>
#include <net/if.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include "hostid/md5.h"
#include "platform/adapters.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "road/road_support.h"
#include "support/package_processes.h"
#include "support/tcp_echo.h"

namespace tessaly {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::LoginOk;
using test::RoadScenario;
using test::Eventually;
using test::RunShell;
using test::TcpEcho;

constexpr const char* kAlias = "Virtual Network Adapter V9";
constexpr const char* kHost = "198.51.100.1";  // behind the gateway's tunnel side
constexpr const char* kInternetSettings = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

struct Counters {
  uint64_t in = 0, out = 0;
};
// The byte counters of the tunnel's adapter, found by its name as the status window finds it.
std::optional<Counters> AdapterCounters() {
  auto table = platform::GetIfTable();
  if (!table) return std::nullopt;
  for (const auto& row : *table)
    if (row.description.starts_with(kAlias)) return Counters{row.inOctets, row.outOctets};
  return std::nullopt;
}

// The command lines of every process, by process id.
std::map<pid_t, std::string> CommandLines() {
  std::map<pid_t, std::string> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid > 0) out[pid] = test::ReadFile(e.path() / "cmdline");
  }
  return out;
}

struct Mode {
  const char* name;
  bool tls;           // the gateway's answer to the TLS mode query
  const char* proxy;  // "", "connect" or "socks": the user's web proxy
  const char* proxyKind;  // what the gateway's proxy logs for it
  int endSignal;          // what ends tessaly-cli: Ctrl+C, a kill, the terminal going
};

// tessaly-cli connect in the background, its output in a file; ended by SIGTERM, as a user's
// Ctrl+C would.
class TunnelEndToEnd : public test::RoadTest, public ::testing::WithParamInterface<Mode> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: network namespaces, a tun device, routes";
    RoadTest::SetUp();
  }
  void TearDown() override {
    if (cli_ && cli_->Running()) cli_->Terminate(1, 10s);
    RoadTest::TearDown();
  }

  fs::path PackageDir() const { return test::InstalledPackageDir(home_.path()); }
  fs::path TunnelLog() const { return PackageDir() / "log/client.log"; }
  std::string Output() const { return test::ReadFile(home_ / "cli.out"); }

  void StartCli(const std::string& user = "u1") {
    platform::StartOptions options;
    options.stdinBytes = "pw\n";
    options.environment = {"TESSALY_HOME=" + home_.path().string(), "TESSALY_CLIENT_ROOT=" + client_.path().string()};
    cli_ = platform::Process::Start({"/bin/sh", "-c", "exec \"$0\" \"$@\" >'" + (home_ / "cli.out").string() + "' 2>&1",
                                     TESSALY_CLI, "connect", "--gateway", Gateway(), "--user", user, "--password-stdin",
                                     "--servercert", "sha256:" + gateway_->Fingerprint()},
                                    options);
    ASSERT_TRUE(cli_);
  }
  // Logs out as a signal does; tessaly-cli's exit code.
  int EndCli(int signal = SIGTERM) {
    kill(cli_->pid(), signal);
    return cli_->Wait(60s).value_or(-1);
  }

  bool Completed() const {
    return test::ReadFile(TunnelLog()).find(" Initialization Completed!\n") != std::string::npos;
  }
  std::optional<pid_t> TunnelPid() const {
    for (const auto& [pid, cmdline] : CommandLines())
      if (cmdline.starts_with((PackageDir() / "bin/sslvpn").string() + '\0')) return pid;
    return std::nullopt;
  }
  int KeepaliveCount() const { return Count("/cgi-bin/type.cgi"); }
  uint64_t LogInode() const {
    struct stat st {};
    return stat(TunnelLog().c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
  }

  // A packet answered across the tunnel, and the adapter's counters moved by it.
  void ExpectTraffic(const std::string& when) {
    auto before = AdapterCounters();
    ASSERT_TRUE(before) << when << ": no adapter named " << kAlias;
    const std::string payload = "across the tunnel " + when;
    EXPECT_EQ(TcpEcho(kHost, 7, payload), payload) << when;
    EXPECT_EQ(RunShell(std::string("ping -c1 -W5 ") + kHost + " >/dev/null").exitCode, 0) << when;
    auto after = AdapterCounters();
    ASSERT_TRUE(after);
    EXPECT_GE(after->out, before->out + payload.size()) << when;
    EXPECT_GE(after->in, before->in + payload.size()) << when;
  }

  std::optional<platform::Process> cli_;
};

TEST_P(TunnelEndToEnd, LoginTrafficRelaunchAndLogout) {
  const Mode mode = GetParam();
  RoadScenario s;
  s.login = LoginOk("UserName=u1; Interval=2; Times=3; SessionId=s-1; PassWord=tunnel-pw; Version=1.0.10");
  s.tcpapp = mode.tls ? R"({"body": "1\n"})" : R"({"body": ""})";
  StartGateway(s.Json());
  if (*mode.proxy) {
    platform::Registry registry(home_ / "registry/HKLM.reg", home_ / "registry/HKCU.reg");  // the client's
    const bool socks = std::string(mode.proxy) == "socks";
    const uint16_t port = socks ? gateway_->socksProxyPort() : gateway_->connectProxyPort();
    ASSERT_NE(port, 0);
    registry.SetDword(platform::Hive::kCurrentUser, kInternetSettings, "ProxyEnable", 1);
    registry.SetText(platform::Hive::kCurrentUser, kInternetSettings, "ProxyServer",
                     (socks ? "socks=127.0.0.1:" : "127.0.0.1:") + std::to_string(port));
  }
  StartCli();
  ASSERT_TRUE(Eventually([&] { return Completed(); }, 30s)) << Output() << test::ReadFile(TunnelLog());

  // Over what the mode asks for: the gateway saw the tunnel's user come in, by the way it came.
  const std::string tunnelLog = gateway_->TunnelLog();
  const bool tcp = mode.tls || std::string(mode.proxy) == "connect";
  EXPECT_NE(tunnelLog.find(std::string(R"("server": ")") + (tcp ? "tcp" : "udp") + R"(", "user": "u1", "accepted": true)"),
            std::string::npos)
      << tunnelLog;
  if (*mode.proxy) {
    EXPECT_NE(tunnelLog.find(std::string(R"("kind": ")") + mode.proxyKind + "\""), std::string::npos) << tunnelLog;
  }
  const std::string conf = test::ReadFile(PackageDir() / "config/client.conf");
  EXPECT_EQ(conf.find("proxy") != std::string::npos, *mode.proxy != '\0') << conf;

  ExpectTraffic("after the login");

  // The routes recorded for the clean-up are the tunnel's own: through its adapter.
  const std::string index = std::to_string(if_nametoindex("sslvpn0"));
  const std::string routes = test::ReadFile(home_ / "drive_c/sslvpndr.txt");
  EXPECT_NE(routes.find(index + " 198.51.100.0 255.255.255.0 10.8."), std::string::npos) << routes;
  for (size_t at = 0; at < routes.size(); at = routes.find('\n', at) + 1) {
    EXPECT_EQ(routes.compare(at, index.size() + 1, index + " "), 0) << routes;
  }

  // Nothing secret on a command line or in a file.
  const std::string token = hostid::CMD5::HexDigestOem("tunnel-pw");
  bool openvpnSeen = false;
  for (const auto& [pid, cmdline] : CommandLines()) {
    EXPECT_EQ(cmdline.find(token), std::string::npos) << "process " << pid;
    openvpnSeen = openvpnSeen || (cmdline.find((PackageDir() / "config").string()) != std::string::npos &&
                                  fs::path(cmdline.c_str()).filename() == "openvpn");
  }
  EXPECT_TRUE(openvpnSeen) << "OpenVPN runs with the package's configuration";
  for (const fs::path& tree : {home_.path(), client_.path()}) {
    for (const auto& e : fs::recursive_directory_iterator(tree)) {
      if (e.is_regular_file()) {
        EXPECT_EQ(test::ReadFile(e.path()).find(token), std::string::npos) << e.path();
      }
    }
  }

  // The tunnel vanishes: the next keepalive report brings it back, without a new login.
  if (std::string(mode.name) == "udp") {
    const auto first = TunnelPid();
    ASSERT_TRUE(first);
    const int loginsBefore = Count("oper=encode_utf8");
    const uint64_t firstLog = LogInode();
    ASSERT_EQ(kill(*first, SIGKILL), 0);
    const int cycleAtKill = KeepaliveCount();
    // The new tunnel's own log says it is up, not the last one's.
    ASSERT_TRUE(Eventually([&] { auto now = TunnelPid(); return now && *now != *first && LogInode() != firstLog && Completed(); }, 30s))
        << Output() << test::ReadFile(TunnelLog());
    EXPECT_LE(KeepaliveCount(), cycleAtKill + 2) << "relaunched by the first report after it went";
    EXPECT_EQ(Count("oper=encode_utf8"), loginsBefore) << "no new login";
    EXPECT_NE(Output().find("SSL VPN客户端重新连接成功"), std::string::npos) << Output();
    ExpectTraffic("after the relaunch");
  }

  EXPECT_EQ(EndCli(mode.endSignal), 0) << Output();
  // The logout leaves nothing: processes, adapter, routes; the resolver got its event.
  for (const char* name : {"sslvpn", "SSLVPNCP", "sslvpndns"})
    EXPECT_FALSE(platform::IsProcessRunning(name, PackageDir())) << name;
  for (const auto& [pid, cmdline] : CommandLines())
    EXPECT_EQ(cmdline.find((PackageDir() / "config").string()), std::string::npos) << "process " << pid << " left";
  EXPECT_EQ(RunShell("ip route show 198.51.100.0/24").out, "");
  EXPECT_NE(RunShell("ip link show sslvpn0 2>&1").exitCode, 0);
  EXPECT_NE(test::ReadFile(TunnelLog()).find(" tunnel closed\n"), std::string::npos) << test::ReadFile(TunnelLog());
  EXPECT_EQ(test::ReadFile(TunnelLog()).find("route delete command failed"), std::string::npos)
      << "the tunnel ends before the client deletes what it left: " << test::ReadFile(TunnelLog());
  EXPECT_EQ(Count("oper=logout"), 1);
}

std::string ModeName(const ::testing::TestParamInfo<Mode>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Modes, TunnelEndToEnd,
                         ::testing::Values(Mode{"udp", false, "", "", SIGTERM}, Mode{"tcp", true, "", "", SIGHUP},
                                           Mode{"httpProxy", false, "connect", "http-connect", SIGINT},
                                           Mode{"socksProxyUdp", false, "socks", "socks5-udp", SIGTERM},
                                           Mode{"socksProxyTcp", true, "socks", "socks5-connect", SIGTERM}),
                         ModeName);

// A logout right after the login, while the tunnel is still starting, leaves no resolver waiting
// for an event that came before it, however the two cross.
class QuickLogout : public TunnelEndToEnd {};

TEST_F(QuickLogout, LeavesNothingRunning) {
  RoadScenario s;
  s.login = LoginOk("UserName=u1; Interval=2; Times=3; SessionId=s-1; PassWord=tunnel-pw; Version=1.0.10");
  StartGateway(s.Json());
  for (int round = 0; round < 4; ++round) {
    auto r = Connect("pw\\n", "--gateway " + Gateway() + " --user u1 --password-stdin --duration 0" + Pin());
    EXPECT_EQ(r.exitCode, 0) << r.out;
    for (const char* name : {"sslvpn", "SSLVPNCP", "sslvpndns"})
      EXPECT_FALSE(platform::IsProcessRunning(name, PackageDir())) << name << " after round " << round;
  }
}

// A token the gateway refuses: the tunnel says so in its log and ends; each relaunch counts as a
// failed keepalive, so the connection goes the way of the reconnect policy instead of relaunching
// the tunnel every cycle.
class RefusedTunnel : public TunnelEndToEnd {};

TEST_F(RefusedTunnel, EndsInTheReloginPathWithoutABusyLoop) {
  if (geteuid() != 0) GTEST_SKIP();
  RoadScenario s;
  s.login = LoginOk("UserName=u1; Interval=1; Times=2; SessionId=s-1; PassWord=tunnel-pw; Version=1.0.10");
  s.tcpapp = R"({"body": ""})";
  std::string json = s.Json();
  json.insert(json.rfind('}'), R"(, "tunnel": {"refuse": true})");
  StartGateway(json);
  StartCli();
  // Two relaunches (the threshold), then a new login, then the round again.
  ASSERT_TRUE(Eventually([&] { return Count("oper=encode_utf8") >= 2; }, 60s)) << Output();
  // Each launch starts a fresh log; one of them is read after its tunnel was refused.
  EXPECT_TRUE(Eventually([&] { return test::ReadFile(TunnelLog()).find(" AUTH_FAILED") != std::string::npos; }, 30s))
      << test::ReadFile(TunnelLog());
  EXPECT_EQ(EndCli(), 0) << Output();

  const std::string tunnelLog = gateway_->TunnelLog();
  int attempts = 0;
  for (size_t at = 0; (at = tunnelLog.find(R"("accepted": false)", at)) != std::string::npos; ++at) ++attempts;
  EXPECT_EQ(tunnelLog.find(R"("accepted": true)"), std::string::npos);
  // One tunnel per login and at most one per keepalive report: never more.
  EXPECT_GE(attempts, 2);
  EXPECT_LE(attempts, KeepaliveCount() + Count("oper=encode_utf8")) << tunnelLog;
  EXPECT_NE(Output().find("客户端保活失败,正在尝试重新连接..."), std::string::npos) << Output();
  EXPECT_FALSE(platform::IsProcessRunning("sslvpn", PackageDir()));
}

}  // namespace
}  // namespace tessaly
