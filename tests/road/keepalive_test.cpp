// The keepalive and the reconnect policy: through the core on the test clock, and a few short runs
// of tessaly-cli in real time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <thread>

#include "platform/process.h"
#include "road/core_support.h"
#include "road/road_support.h"
#include "support/netns.h"
#include "support/test_gateway.h"

namespace tessaly {
namespace {

using test::LoginOk;
using test::RoadScenario;

// A keepalive answer of "00" counts as alive; kBad's "01" counts as a failed report.
constexpr const char* kAlive = R"({"body": "00\r\n\r\n"})";
constexpr const char* kBad = R"({"body": "01\r\n\r\n"})";

struct Logged {
  double time;
  std::string target;
  std::string body;
  std::string cookie;
  // Index of the response the gateway chose, or -1 when the log holds null.
  int answer;
};

std::string Base64Decode(const std::string& in) {
  std::string out;
  // Bits starts at -8 so a byte is emitted only once eight bits are pending: for "QQ==", the first
  // Q leaves bits at -2, the second brings value to 1040 and bits to 4, giving (1040 >> 4) & 0xFF
  // = 65, 'A'; then '=' is not in the alphabet and ends the loop.
  int value = 0, bits = -8;
  for (char c : in) {
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char* p = std::strchr(alphabet, c);
    // strchr also matches the terminating NUL, so a NUL in the input is stopped explicitly.
    if (!p || c == '\0') break;
    value = (value << 6) + static_cast<int>(p - alphabet);
    bits += 6;
    if (bits >= 0) {
      out += static_cast<char>((value >> bits) & 0xFF);
      bits -= 8;
    }
  }
  return out;
}

// The gateway's request log, parsed enough for these tests.
std::vector<Logged> ParseLog(const std::string& log) {
  std::vector<Logged> out;
  // One log line per request; the lazy gaps skip the other fields, and an answer of null marks a
  // request with no chosen response.
  std::regex entry(R"re("time": ([0-9.]+), .*?"target": "([^"]*)".*?"body_b64": "([^"]*)".*?"answer": (null|[0-9]+)\})re");
  std::regex cookie(R"re(\["Cookie", "([^"]*)"\])re");
  // A last line without a newline is still read: find gives npos, substr takes the rest and at
  // jumps to the end.
  for (size_t at = 0; at < log.size();) {
    size_t nl = log.find('\n', at);
    std::string line = log.substr(at, nl - at);
    at = nl == std::string::npos ? log.size() : nl + 1;
    std::smatch m, c;
    // Lines that are not request entries are skipped.
    if (!std::regex_search(line, m, entry)) continue;
    Logged l{std::stod(m[1]), m[2], Base64Decode(m[3]), "", m[4] == "null" ? -1 : std::stoi(m[4])};
    // The cookie is optional; without a Cookie header it stays empty.
    if (std::regex_search(line, c, cookie)) l.cookie = c[1];
    out.push_back(l);
  }
  return out;
}

std::vector<Logged> KeepalivesIn(const std::string& log) {
  std::vector<Logged> out;
  for (auto& l : ParseLog(log))
    if (l.target == "/cgi-bin/type.cgi") out.push_back(l);
  return out;
}

// Through tessaly-cli, in real time.
class KeepaliveTest : public test::RoadTest {
 protected:
  void Start(const RoadScenario& s) { StartGateway(s.Json()); }
  test::CommandResult Connect(const std::string& args, const std::string& user = "u1") {
    // The password goes in on stdin, and the user name is single-quoted so names with spaces stay
    // one argument.
    return RoadTest::Connect("pw\\n", "--gateway " + Gateway() + " --user '" + user + "' --password-stdin" + Pin() + " " + args);
  }
  std::vector<Logged> Keepalives() const { return KeepalivesIn(gateway_->Log()); }
  std::filesystem::path PackageDir() const { return test::InstalledPackageDir(home_.path()); }
};

// Through the core in this process, on the test clock: the pauses cost nothing.
class KeepaliveCoreTest : public test::CoreRoadTest {
 protected:
  std::vector<Logged> Keepalives() const { return KeepalivesIn(gateway_->Log()); }
  // Connected, then `cycles` keepalive exchanges, then the logout and its clean-up.
  void RunCycles(const RoadScenario& s, size_t cycles, const std::string& user = "u1") {
    Login(s, user);
    ASSERT_TRUE(RunUntil([&] { return frontEnd_.state() == app::ConnectionState::kConnected; })) << Boxes();
    // Waits until at least `cycles` keepalives reached the gateway; the bound is longer because
    // the test clock runs the pauses ahead.
    ASSERT_TRUE(RunUntil([&] { return static_cast<size_t>(Count("/cgi-bin/type.cgi")) >= cycles; }, std::chrono::seconds(300)));
    Dlg().OnLogout();
    ASSERT_TRUE(RunUntil([&] { return Dlg().CleanedUp(); }));
  }
  bool Shown(const std::string& caption, const std::string& text) const {
    for (const auto& b : boxes_.boxes())
      if (b.caption == caption && b.text == text) return true;
    return false;
  }
  bool Ballooned(const std::string& balloon) const {
    return std::find(frontEnd_.balloons.begin(), frontEnd_.balloons.end(), balloon) != frontEnd_.balloons.end();
  }
  std::string Boxes() const {
    std::string all;
    for (const auto& b : boxes_.boxes()) all += "[" + b.caption + "] " + b.text + "\n";
    return all;
  }
};

TEST_F(KeepaliveCoreTest, ThreeFailuresThenAnyReportReconnectsWithTheNewSession) {
  RoadScenario s;
  s.login = std::string(R"("responses": [)") +
            test::LoginOk("UserName=u1; Interval=1; Times=3; SessionId=s-1; PassWord=t1; Version=1.0.10") + ", " +
            test::LoginOk("SessionId=s-2; PassWord=t2") + "]";
  // Three failed reports reach the limit, so the fourth report, alive or not, triggers the
  // reconnect.
  s.keepalive = std::string(R"("responses": [)") + kBad + "," + kBad + "," + kBad + "," + kAlive + "]";
  RunCycles(s, 8);
  EXPECT_TRUE(Shown("提示!", "隧道已断开或未成功建立，正在尝试重新连接，请稍侯！")) << Boxes();
  EXPECT_TRUE(Ballooned("SSL VPN客户端|客户端保活失败,正在尝试重新连接..."));
  EXPECT_TRUE(Ballooned("SSL VPN客户端|SSL隧道客户端成功启动！"));
  EXPECT_EQ(Count("oper=encode_utf8&username=u1&passwd=pw"), 1) << "one reconnect";
  auto cycles = Keepalives();
  ASSERT_GE(cycles.size(), 8u);
  // The first four reports carry s-1; every report after the reconnect carries s-2.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(cycles[i].cookie, "SessionId=s-1") << i;
  for (size_t i = 4; i < cycles.size(); ++i) EXPECT_EQ(cycles[i].cookie, "SessionId=s-2") << "fresh values each cycle";
  EXPECT_FALSE(PackageRunning());
}

TEST_F(KeepaliveTest, AnSmsLoginIsLoggedOutInstead) {
  RoadScenario s;
  // CheckSMS=1 with Times=1 turns the first failure into a logout instead of a new login.
  s.login = LoginOk("UserName=u1; CheckSMS=1; Interval=1; Times=1; SessionId=s-1; Version=1.0.10");
  s.keepalive = std::string(R"("responses": [)") + kBad + "]";
  Start(s);
  auto r = Connect("--duration 20");
  // Exit code 3 is the one the CLI gives here when the connection is ended.
  EXPECT_EQ(r.exitCode, 3) << r.out;
  EXPECT_NE(r.out.find("balloon [SSL VPN客户端] 您已经与VPN断开连接！\n"), std::string::npos) << r.out;
  EXPECT_EQ(Count("oper=encode_utf8"), 0);
  EXPECT_EQ(Count("oper=logout"), 1);
  EXPECT_EQ(Keepalives().size(), 2u);
}

TEST_F(KeepaliveCoreTest, TimesZeroOrNotANumberReconnectsOnEveryFailure) {
  for (const char* times : {"0", "x"}) {
    RoadScenario s;
    s.login = test::LoginOk(std::string("UserName=u1; Interval=1; SessionId=s-1; Version=1.0.10; Times=") + times);
    // With a limit of 0 or a limit that is not a number, each bad report reconnects: bad, alive,
    // bad, alive gives two logins beyond the first.
    s.keepalive = std::string(R"("responses": [)") + kBad + "," + kAlive + "," + kBad + "," + kAlive + "]";
    // A fresh dialog for the second run, so the failure count does not carry over.
    dlg_.reset();
    RunCycles(s, 4);
    EXPECT_EQ(Count("oper=encode_utf8"), 2) << "Times " << times << ": each failed report, not the good ones";
  }
}

TEST_F(KeepaliveTest, KickOutsEndTheConnection) {
  struct Case {
    const char* answer;
    const char* message;
    const char* balloon;
  };
  const Case cases[] = {
      {R"({"body": "-1150\r\n\r\n"})", "message [SSL VPN] 您的账户在另一个地点登录，如需继续使用，请重新登录！",
       "balloon [SSL VPN客户端] 您的账户在另一个地点登录，如需继续使用，请重新登录！"},
      {R"({"body": "-1160\r\n\r\n"})", "message [SSL VPN] 您已被管理员踢下线！",
       "balloon [SSL VPN客户端] 您已被管理员踢下线，如需继续使用，请重新登录！"},
  };
  for (const auto& c : cases) {
    RoadScenario s;
    s.login = LoginOk("UserName=u1; Interval=1; SessionId=s-1; Version=1.0.10");
    s.keepalive = std::string(R"("responses": [)") + c.answer + "]";
    Start(s);
    auto r = Connect("--duration 20");
    EXPECT_EQ(r.exitCode, 3) << r.out;
    EXPECT_NE(r.out.find(std::string(c.message) + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::string(c.balloon) + "\n"), std::string::npos);
    // One keepalive only: the kick-out answer ends the worker without another report and without a
    // logout request.
    EXPECT_EQ(Keepalives().size(), 1u) << "the worker ends at once";
    EXPECT_EQ(Count("oper=logout"), 0) << "the gateway ended it: no logout exchange";
    EXPECT_FALSE(platform::IsProcessRunning("sslvpn", PackageDir()));
  }
}

TEST_F(KeepaliveTest, AVanishedTunnelIsRelaunchedWithoutANewLogin) {
  RoadScenario s;
  s.login = LoginOk("UserName=u1; Interval=1; SessionId=s-1; PassWord=t1; Version=1.0.10");
  Start(s);
  test::CommandResult r;
  std::thread run([&] { r = Connect("--duration 6"); });
  bool killed = false;
  // Polls every 50 ms for up to 10 s until a keepalive has been seen and the tunnel program runs,
  // then kills it.
  for (int i = 0; i < 200 && !killed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!Keepalives().empty() && platform::IsProcessRunning("sslvpn", PackageDir()))
      killed = platform::KillProcessesByName("sslvpn", PackageDir());
  }
  run.join();
  EXPECT_TRUE(killed);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find("balloon [SSL VPN客户端] SSL VPN客户端正在进行重新连接！\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("message [提示!] SSL VPN客户端重新连接成功！\n"), std::string::npos);
  // The relaunch reuses the current session, so no new login request reaches the gateway.
  EXPECT_EQ(Count("oper=encode_utf8"), 0) << "no new login";
}

TEST_F(KeepaliveCoreTest, AStalledCycleShortensThePauseAndChineseNamesGoAsUtf8) {
  RoadScenario s;
  // Interval=4, with a stalled first report and then alive ones.
  s.login = test::LoginOk("UserName=张三; Interval=4; SessionId=s-1; Version=1.0.10");  // the gateway sends it in GBK
  s.keepalive = std::string(R"("responses": [{"stall": true}, )") + kAlive + "]";
  RunCycles(s, 3, "张三");
  auto pauses = clock_.pauses();
  ASSERT_GE(pauses.size(), 2u);
  // Trace: the stalled report spent 3 s of the 4 s interval waiting, so the pause after it is 4 -
  // 3 = 1 s; the next, normal cycle pauses the full 4 s.
  EXPECT_EQ(pauses[0], std::chrono::seconds(1)) << "after the stalled cycle: 3 s of it were spent waiting";
  EXPECT_EQ(pauses[1], std::chrono::seconds(4));
  auto cycles = Keepalives();
  ASSERT_GE(cycles.size(), 2u);
  // The name the gateway gave comes back in the report body in UTF-8, with a Flag of at least ten
  // digits.
  EXPECT_TRUE(std::regex_match(cycles[0].body, std::regex("UserName=张三&Flag=[0-9]{10,}&Version=1000"))) << cycles[0].body;
}

TEST_F(KeepaliveCoreTest, ChaosFollowsThePolicyExactly) {
  // Answers at random from a fixed seed: alive, failed, stalled, closed.
  RoadScenario s;
  // Times=2: two failed reports in a row reach the limit.
  s.login = test::LoginOk("UserName=u1; Interval=1; Times=2; SessionId=s-1; PassWord=t1; Version=1.0.10");
  s.keepalive = std::string(R"("chaos_seed": 20261213, "responses": [)") + kAlive + "," + kBad +
                R"(, {"stall": true}, {"raw": ""}, )" + kAlive + "," + kAlive + "]";
  RunCycles(s, 250);  // a couple of hundred cycles at the one-second pause
  auto cycles = Keepalives();
  ASSERT_GE(cycles.size(), 250u);
  // The policy for the answers the gateway gave; the last report may have come after the logout.
  auto reconnects = [&](size_t n) {
    int failures = 0, count = 0;
    for (size_t i = 0; i < n; ++i) {
      // Response positions 0, 4 and 5 are the kAlive entries; positions 1 to 3 (failed, stalled,
      // closed) and a missing answer (-1) count as failures.
      const bool alive = cycles[i].answer == 0 || cycles[i].answer >= 4;
      // Once two failures have built up, the next report reconnects whatever it says and starts
      // the count again; trace: bad, stall, alive gives one reconnect at the third report.
      if (failures >= 2 && (failures > 0 || !alive)) {
        failures = 0;
        ++count;
      } else if (alive) {
        failures = 0;
      } else {
        ++failures;
      }
    }
    return count;
  };
  const int actual = Count("oper=encode_utf8");
  EXPECT_GT(actual, 10);
  // The last report may have been answered after the logout, so a count that leaves it out also
  // matches.
  EXPECT_TRUE(actual == reconnects(cycles.size()) || actual == reconnects(cycles.size() - 1))
      << actual << " reconnects for " << cycles.size() << " cycles";
  EXPECT_FALSE(PackageRunning()) << "nothing left running";
}

}  // namespace
}  // namespace tessaly
