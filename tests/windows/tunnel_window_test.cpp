// The desktop client end to end: the main window logs in to the test gateway with its tunnel side
// (OpenVPN servers in a network namespace of their own, a test network behind them), the progress
// window waits for the real tunnel, the status window counts the traffic the test sends across
// it, and the tray's logout takes everything down. As root, in the test's own network namespace.
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include "gateway/trust.h"
#include "platform/process.h"
#include "road/road_support.h"
#include "support/netns.h"
#include "support/tcp_echo.h"
#include "windows/gui_support.h"
#include "windows/information_windows.h"

namespace tessaly::windows {
namespace {

namespace fs = std::filesystem;
using app::ModelessWindow;
using test::TcpEcho;

constexpr const char* kHost = "198.51.100.1";  // behind the gateway's tunnel side

// A counter as the status window shows it ("1,234,567").
uint64_t Counter(const std::string& text) {
  std::string digits;
  for (char c : text)
    if (c != ',') digits += c;
  return digits.empty() ? 0 : std::stoull(digits);
}

class TunnelWindowTest : public GuiTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: network namespaces, a tun device, routes";
    ASSERT_TRUE(test::EnterFreshNetworkNamespace());
    GuiTest::SetUp();
  }

  fs::path PackageDir() const { return test::InstalledPackageDir(home_.path()); }
  std::string TunnelLog() const { return test::ReadFile(PackageDir() / "log/client.log"); }
  // The processes whose command line names the package's configuration (sslvpn's OpenVPN).
  std::vector<pid_t> ProcessesOnTheConfiguration() const {
    const std::string config = (PackageDir() / "config").string();
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
      const pid_t pid = std::atoi(e.path().filename().c_str());
      if (pid > 0 && test::ReadFile(e.path() / "cmdline").find(config) != std::string::npos) out.push_back(pid);
    }
    return out;
  }
  int Requests(const char* what) const {
    int n = 0;
    for (const auto& r : gateway_->RawRequests()) n += r.find(what) != std::string::npos;
    return n;
  }
  QAction* TrayEntry(MainWindow& w, const char* text) {
    return w.tray().menu()->findChild<QAction*>(QString::fromUtf8(text));
  }

  // Runs `traffic` on a thread of its own while the window thread goes on with its events.
  static void AcrossTheTunnel(const std::function<void()>& traffic) {
    std::atomic<bool> done = false;
    std::thread sender([&] {
      traffic();
      done = true;
    });
    const bool finished = WaitFor([&] { return done.load(); }, 60000);
    sender.join();
    EXPECT_TRUE(finished);
  }

  BoxWatcher boxes_;  // the first login's question about installing the tunnel is answered
  std::optional<test::TestGateway> gateway_;
};

TEST_F(TunnelWindowTest, TheTunnelCarriesTrafficTheStatusWindowCountsAndTheLogoutTakesItDown) {
  test::RoadScenario s;
  s.login = test::LoginOk("UserName=u1; Interval=3; Times=3; SessionId=s-1; PassWord=tunnel-pw; Version=1.0.10");
  s.tcpapp = R"({"body": ""})";  // over UDP, as client.conf says
  gateway_.emplace(RoadGateway(s.Json()));
  ASSERT_TRUE(gateway_->running());
  ASSERT_NE(gateway_->TunnelHolderPid(), 0);
  gateway::TrustStore::FromEnvironment().Pin("localhost", gateway_->httpsPort(), gateway_->Fingerprint());

  MainWindow& w = Start();
  ClickLogin(w, *gateway_);
  ASSERT_TRUE(WaitFor([&] { return w.state() == app::ConnectionState::kConnected; }, 60000)) << Describe(boxes_.seen());

  // The progress window goes by itself, once the tunnel program's log says the tunnel is up.
  QWidget* progress = w.window(ModelessWindow::kProgbar);
  ASSERT_NE(progress, nullptr);
  ASSERT_TRUE(WaitFor([&] { return !progress->isVisible(); }, 30000)) << TunnelLog();
  EXPECT_NE(TunnelLog().find(" Initialization Completed!\n"), std::string::npos) << TunnelLog();
  EXPECT_EQ(w.state(), app::ConnectionState::kConnected);
  EXPECT_NE(gateway_->TunnelLog().find(R"("server": "udp", "user": "u1", "accepted": true)"), std::string::npos)
      << gateway_->TunnelLog();

  // The status window: the adapter up, with the address the tunnel side gave it.
  TrayEntry(w, "连接信息")->trigger();
  ASSERT_TRUE(WaitFor([&] { return w.window(ModelessWindow::kState) && w.window(ModelessWindow::kState)->isVisible(); }));
  QWidget* status = w.window(ModelessWindow::kState);
  auto text = [&](const char* name) { return status->findChild<QLabel*>(name)->text().toStdString(); };
  ASSERT_TRUE(WaitFor([&] { return text("static1041") == "连通" && text("static1042") != "0.0.0.0"; }))
      << text("static1041") << " " << text("static1042");
  EXPECT_TRUE(std::regex_match(text("static1042"), std::regex(R"(10\.8\.\d+\.\d+)"))) << text("static1042");
  EXPECT_EQ(text("static1042") + "\n",
            test::RunShell("ip -4 -o addr show dev sslvpn0 | awk '{print $4}' | cut -d/ -f1").out);

  // Traffic across the tunnel moves both counters by at least what it carried.
  const uint64_t sentBefore = Counter(text("static1018")), receivedBefore = Counter(text("static1021"));
  const std::string payload(256 * 1024, 'x');
  std::string echoed;
  int ping = -1;
  AcrossTheTunnel([&] {
    echoed = TcpEcho(kHost, 7, payload);
    ping = test::RunShell(std::string("ping -c2 -i0.2 -W5 ") + kHost + " >/dev/null").exitCode;
  });
  EXPECT_TRUE(echoed == payload) << echoed.size() << " of " << payload.size() << " bytes back";
  EXPECT_EQ(ping, 0);
  EXPECT_TRUE(WaitFor([&] {
    return Counter(text("static1018")) >= sentBefore + payload.size() &&
           Counter(text("static1021")) >= receivedBefore + payload.size();
  })) << sentBefore << " -> " << text("static1018") << ", " << receivedBefore << " -> " << text("static1021");

  // The tray's logout: no tunnel process, no route to the test network, no adapter; the gateway
  // is told once.
  QAction* logout = TrayEntry(w, "注销");
  ASSERT_NE(logout, nullptr);
  logout->trigger();
  ASSERT_TRUE(WaitFor([&] { return w.state() == app::ConnectionState::kIdle; }));
  ASSERT_TRUE(WaitFor([&] { return w.core().CleanedUp(); }, 30000));
  for (const char* name : {"sslvpn", "SSLVPNCP", "sslvpndns"})
    EXPECT_FALSE(platform::IsProcessRunning(name, PackageDir())) << name;
  EXPECT_EQ(ProcessesOnTheConfiguration(), std::vector<pid_t>{}) << "OpenVPN left";
  EXPECT_EQ(test::RunShell("ip route show 198.51.100.0/24").out, "");
  EXPECT_NE(test::RunShell("ip link show sslvpn0 2>&1").exitCode, 0);
  EXPECT_EQ(Requests("oper=logout"), 1);
  // And nothing reaches the test network any more.
  std::string after = "?";
  AcrossTheTunnel([&] { after = TcpEcho(kHost, 7, "after the logout"); });
  EXPECT_EQ(after, "");
}

}  // namespace
}  // namespace tessaly::windows
