// tessaly-cli connect as users and scripts run it: its output lines, exit codes and requests.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "gateway/trust.h"
#include "platform/named_objects.h"
#include "platform/process.h"
#include "road/road_support.h"
#include "state/login_info.h"
#include "support/netns.h"
#include "support/test_gateway.h"

namespace tessaly {
namespace {

using test::RoadScenario;

// Fixture for tessaly-cli connect runs: each run gets the same password on standard input and is
// timed, and `Lines` and `Requested` read the output and the gateway's requests.
class ConnectTest : public test::RoadTest {
 protected:
  void Start(const RoadScenario& scenario) { StartGateway(scenario.Json()); }
  // Always feeds the password line "pass word&1" on standard input and stores the wall time of the
  // whole run in took_, which the failed-login and signal tests bound.
  test::CommandResult Connect(const std::string& args, const std::string& prefix = "") {
    auto start = std::chrono::steady_clock::now();
    auto r = RoadTest::Connect("pass word&1\\n", args, prefix);
    took_ = std::chrono::steady_clock::now() - start;
    return r;
  }
  // Splits on '\n' without a trailing empty line: "a\nb\n" and "a\nb" both give {"a", "b"}, "\n\n"
  // gives {"", ""} and empty output gives no lines.
  std::vector<std::string> Lines(const std::string& out) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < out.size();) {
      size_t nl = out.find('\n', at);
      lines.push_back(out.substr(at, nl - at));
      at = nl == std::string::npos ? out.size() : nl + 1;
    }
    return lines;
  }
  // True once Count finds `what` at least once.
  bool Requested(const std::string& what) const { return Count(what) > 0; }

  std::chrono::steady_clock::duration took_{};
};

// Pin() is appended so the gateway's certificate is already trusted and the run goes from update
// check to logout without a trust question.
TEST_F(ConnectTest, TheWholeRoadToATunnelAndBack) {
  Start({});
  auto r = Connect("--gateway " + Gateway() + " --user u1 --password-stdin --duration 1 --remember" + Pin());
  EXPECT_EQ(r.exitCode, 0) << r.out << test::ReadFile(home_ / "stderr");
  const std::vector<std::string> expected = {
      "status 正在进行更新检查",
      "status 正在获取特征码类型",
      "balloon [SSL VPN客户端] 正在进行用户认证...",
      "status 正在进行登录认证",
      "balloon [SSL VPN客户端] 用户认证成功，正在启动SSL隧道...",
      "message [SSL VPN] 您还没有安装SSL VPN 插件，点击确定开始安装!",
      "balloon [SSL VPN客户端] SSL隧道客户端成功启动！",
      "notice 维护通知",
      "notice 今晚升级",
      "balloon [SSL VPN客户端] 成功注销...",
  };
  auto lines = Lines(r.out);
  // A subsequence check: `at` advances only when the next expected line turns up, so other lines
  // may come between them but the expected ones must keep this order.
  size_t at = 0;
  for (const auto& line : lines)
    if (at < expected.size() && line == expected[at]) ++at;
  EXPECT_EQ(at, expected.size()) << "in this order:\n" << r.out;
  // Every output line must start with one of the five kinds, so scripts can dispatch on the first
  // word.
  for (const auto& line : lines)
    EXPECT_TRUE(std::regex_match(line, std::regex("(status|balloon|message|notice|progress) .*"))) << line;

  std::string login;
  // Keeps the last login POST, the one whose headers and body are checked below.
  for (const auto& req : gateway_->RawRequests())
    if (req.starts_with("POST /cgi-bin/main.cgi ")) login = req;
  EXPECT_TRUE(std::regex_search(login, std::regex("\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                                  "Cookie: LoginType=1; mCode=[a-z0-9+/]{22}; codeType=7; cResult=[0-3]\r\n")))
      << login;
  // The password reaches the gateway as typed, spaces and '&' included, and the check code is sent
  // back in both fields.
  EXPECT_TRUE(login.ends_with("\r\n\r\noper=login2&username=u1&passwd=pass word&1&chkCode=5174&strCode=5174")) << login;
  EXPECT_TRUE(Requested("GET /cgi-bin/main.cgi?oper=logout "));
  EXPECT_TRUE(Requested("Cookie: UserName=u1; CharSet=encode_utf8; \r\n"));

  // The login info file keeps the user name followed by "\r\r\n", but never the password.
  const std::string info = test::ReadFile(client_ / "config/logininfo.tmp");
  EXPECT_NE(info.find("u1\r\r\n"), std::string::npos) << "--remember keeps the login";
  EXPECT_EQ(info.find("pass word"), std::string::npos);
  EXPECT_EQ(r.out.find("pass word"), std::string::npos) << "no secret is printed";
  EXPECT_EQ(test::ReadFile(home_ / "stderr").find("pass word"), std::string::npos);
  EXPECT_FALSE(platform::IsProcessRunning("sslvpn", test::InstalledPackageDir(home_.path()))) << "logged out: no tunnel left";
}

// What the information windows show, as lines: the tunnel's progress, the resources once it is up,
// and the adapter's status every few seconds.
TEST_F(ConnectTest, ProgressResourcesAndTheAdapterAsLines) {
  RoadScenario s;
  // The '\t' escapes reach the gateway as JSON and decode to a tab in the name "a\tb"; it is
  // printed as "a b" so the tab stays the field separator. The type 5 resource must not be listed
  // at all, and the proxy resource with an empty serverURL is listed by its serverIP.
  s.resources = R"({"body": "<Resources><Resource name=\"内网\"><resType>3</resType><serverURL>10.20.0.0</serverURL>)"
                R"(<serverMask>255.255.0.0</serverMask></Resource><Resource name=\"a\tb\"><resType>2</resType>)"
                R"(<serverURL>oa</serverURL><serverPort>80</serverPort><protocol>TCP</protocol></Resource>)"
                R"(<Resource name=\"mail\"><resType>4</resType><serverURL></serverURL><serverIP>10.20.0.25</serverIP>)"
                R"(<serverPort>25</serverPort><proxyIP>127.0.0.1</proxyIP><proxyPort>10025</proxyPort></Resource>)"
                R"(<Resource name=\"hidden\"><resType>5</resType></Resource></Resources>"})";
  Start(s);
  auto r = Connect("--gateway " + Gateway() + " --user u1 --password-stdin --duration 7 --resources --status-interval 1" + Pin());
  EXPECT_EQ(r.exitCode, 0) << r.out << test::ReadFile(home_ / "stderr");
  const auto lines = Lines(r.out);
  // Returns lines.size() for a missing line, which the two ASSERT_LT calls turn into a failure
  // before the indexes are compared.
  auto index = [&](const std::string& line) {
    return static_cast<size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
  };
  const size_t first = index("progress 正在建立VPN连接......"), done = index("progress done");
  ASSERT_LT(first, lines.size()) << r.out;
  ASSERT_LT(done, lines.size()) << r.out;
  EXPECT_LT(first, done);
  const std::vector<std::string> resources = {"resource host 内网\t10.20.0.0\t255.255.0.0",
                                              "resource app a b\toa\t80\tTCP",
                                              "resource proxy mail\t10.20.0.25\t25\t127.0.0.1\t10025"};
  std::vector<std::string> listed;
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].starts_with("resource ")) {
      listed.push_back(lines[i]);
      EXPECT_GT(i, done) << "after the tunnel is up";
    }
  EXPECT_EQ(listed, resources) << r.out;
  int adapterLines = 0;
  // Adapter lines are counted only after "progress done"; a 7-second run with a 1-second interval
  // must print at least three of them.
  for (size_t i = done; i < lines.size(); ++i) {
    if (!lines[i].starts_with("adapter ")) continue;
    ++adapterLines;
    // As root the test's namespace holds the tunnel's adapter, with the address the gateway gave it.
    const std::string expected = geteuid() == 0 ? "adapter 连通\t10\\.8\\.[01]\\.[0-9]+\t[0-9,]+\t[0-9,]+" : "adapter .*\t.*\t[0-9,]+\t[0-9,]+";
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(expected))) << lines[i];
  }
  EXPECT_GE(adapterLines, 3) << r.out;
  // Each progress text is told once.
  std::set<std::string> progress;
  for (const auto& line : lines)
    if (line.starts_with("progress ")) {
      EXPECT_TRUE(progress.insert(line).second) << line;
    }
}

TEST_F(ConnectTest, AnUpdateIsOfferedAndDeclinedOrTaken) {
  RoadScenario s;
  // A version the client treats as newer, so the update question is asked.
  s.version = R"({"body": "1.0.4.2\r\n"})";
  test::TempDir dir;
  test::WriteFile(dir / "installer", "#!/bin/sh\ntouch \"$TESSALY_HOME/updated\"\n");
  s.installer = R"({"body_file": ")" + (dir / "installer").string() + R"("})";
  Start(s);
  auto no = Connect("--gateway " + Gateway() + " --user u1 --password-stdin --answer no" + Pin());
  EXPECT_EQ(no.exitCode, 1);
  EXPECT_NE(no.out.find("message [SSL VPN] 检测到有新版本可供更新，现在准备更新!\n"), std::string::npos) << no.out;
  // Declining the update exits with 1 before the code type is requested.
  EXPECT_FALSE(Requested("oper=getctype")) << "declining ends the client";

  auto yes = Connect("--gateway " + Gateway() + " --user u1 --password-stdin --answer yes" + Pin());
  EXPECT_EQ(yes.exitCode, 0) << yes.out;
  EXPECT_NE(yes.out.find("status 正在进行更新包下载"), std::string::npos);
  EXPECT_TRUE(Requested("GET /software/sslclient_windows_x86.exe "));
  bool ran = false;
  // The installer runs apart from the client, so its marker file is polled for up to 100 × 50 ms =
  // 5 s.
  for (int i = 0; i < 100 && !ran; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(50)))
    ran = std::filesystem::exists(home_ / "updated");
  EXPECT_TRUE(ran) << "the downloaded installer was started";
}

TEST_F(ConnectTest, NoNewerVersionGoesOnToTheCodeType) {
  // An older, an equal or shorter version, and a 404 all go on without the update question; the
  // unrecognised login page then ends the run with the unknown-error message.
  for (const char* version : {R"({"body": "1.0.4.1\r\n"})", R"({"body": "1.0.4\r\n"})", R"({"status": 404, "body": "x"})"}) {
    RoadScenario s;
    s.version = version;
    s.login = R"({"body": "<html>who are you</html>"})";
    Start(s);
    auto r = Connect("--gateway " + Gateway() + " --user u1 --password-stdin --answer no" + Pin());
    EXPECT_EQ(r.exitCode, 1) << version;
    EXPECT_EQ(r.out.find("检测到有新版本"), std::string::npos) << version;
    EXPECT_TRUE(Requested("oper=getctype")) << version;
    EXPECT_NE(r.out.find("message [警告] 用户认证失败，未知错误！"), std::string::npos) << r.out;
  }
}

TEST_F(ConnectTest, FailedLoginsEndTheRoadWithTheirMessage) {
  struct Case {
    std::string login;
    std::string message;
  };
  const Case cases[] = {
      {R"({"body": "<html><script>alert('用户名或密码错误');</script></html>"})", "message [警告] 用户名或密码错误"},
      {R"({"raw": "garbage\r\n\r\n"})", "message [警告] 认证失败，连接服务器失败！"},
      {R"({"body": "x", "close_in_headers": true})", "message [警告] 认证失败，连接服务器失败！"},
      {R"({"body": "<html>)" + std::string(10 << 20, 'y') + R"(</html>"})", "message [警告] 用户认证失败，未知错误！"},
  };
  for (const auto& c : cases) {
    RoadScenario s;
    s.login = c.login;
    Start(s);
    auto r = Connect("--gateway " + Gateway() + " --user u1 --password-stdin" + Pin());
    EXPECT_EQ(r.exitCode, 1) << c.message;
    EXPECT_NE(r.out.find(c.message + "\n"), std::string::npos) << r.out;
    EXPECT_LT(took_, std::chrono::seconds(20));
  }
}

TEST_F(ConnectTest, AnUntrustedGatewayGetsNothing) {
  Start({});
  // Without Pin() the gateway's certificate is unknown; answering no ends the run before any
  // request is sent.
  auto r = Connect("--gateway " + Gateway() + " --user u1 --password-stdin --answer no");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find(gateway::GroupedFingerprint(gateway_->Fingerprint())), std::string::npos)
      << "the fingerprint is shown in hex";
  EXPECT_TRUE(gateway_->RawRequests().empty());
  // Searching again past the first occurrence must find nothing: the trust question is shown once.
  EXPECT_EQ(r.out.find("无法验证服务器", r.out.find("无法验证服务器") + 1), std::string::npos) << "asked once";
}

TEST_F(ConnectTest, ASignalStopsTheRoadAtOnce) {
  struct Case {
    const char* where;
    std::function<void(RoadScenario&)> scenario;
    int after;  // seconds before the signal
  };
  const Case cases[] = {
      {"a stalled exchange", [](RoadScenario& s) { s.version = R"({"stall": true})"; }, 1},
      {"a gateway that trickles a byte a second",
       [](RoadScenario& s) {
         // 200 spaces at one byte a second keep the version reply going far longer than the 2 s
         // before the signal.
         s.version = R"({"body": "1.0.4.1\r\n)" + std::string(200, ' ') + R"(", "chunk_bytes": 1, "chunk_delay_ms": 1000})";
       },
       2},
      {"an installer that sleeps",
       [](RoadScenario& s) {
         s.package = test::kSleepingInstaller;
       },
       4},
  };
  for (const auto& c : cases) {
    for (const char* signal : {"TERM", "INT"}) {
      SCOPED_TRACE(std::string(c.where) + " SIG" + signal);
      RoadScenario s;
      c.scenario(s);
      Start(s);
      // Removes the pid file of an earlier iteration so that a stale pid is not checked against
      // this run.
      std::filesystem::remove(test::SleepingInstallerPidFile(home_.path()));
      auto r = Connect("--gateway " + Gateway() + " --user u1 --password-stdin --answer yes" + Pin(),
                       "timeout --preserve-status -s " + std::string(signal) + " " + std::to_string(c.after) + " ");
      EXPECT_EQ(r.exitCode, 1) << r.out;
      EXPECT_LT(took_, std::chrono::seconds(c.after + 10)) << "the program ends within 10 s of the signal";
      const auto packageDir = test::InstalledPackageDir(home_.path());
      EXPECT_FALSE(platform::IsProcessRunning("sslvpn", packageDir));
      EXPECT_FALSE(platform::IsProcessRunning("SSLVPNCP", packageDir));
      // A pid of zero means the installer never started, which is allowed for every case but the
      // sleeping installer.
      if (const pid_t installer = test::SleepingInstallerPid(home_.path())) {
        EXPECT_TRUE(test::ProcessGone(installer)) << "the installer was ended";
      } else {
        EXPECT_STRNE(c.where, "an installer that sleeps") << "the signal came before the installer ran: " << r.out;
      }
    }
  }
}

TEST_F(ConnectTest, UsageErrorsAndASecondCopy) {
  Start({});
  // Exit code 2 for each usage error: no gateway, no --password-stdin, an unknown answer, and a
  // --servercert value that is rejected.
  EXPECT_EQ(Connect("--user u1 --password-stdin").exitCode, 2);
  EXPECT_EQ(Connect("--gateway x --user u1").exitCode, 2);
  EXPECT_EQ(Connect("--gateway x --user u1 --password-stdin --answer maybe").exitCode, 2);
  EXPECT_EQ(Connect("--gateway x --user u1 --password-stdin --servercert md5:00").exitCode, 2);
  // Holding the instance lock makes the client act as a second copy: exit 1 and exactly one
  // message line.
  auto lock = platform::InstanceLock::Acquire(home_ / "CTESSALYBWM.lock");
  ASSERT_TRUE(lock);
  auto r = Connect("--gateway " + Gateway() + " --user u1 --password-stdin" + Pin());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "message [提示] SSL VPN PC客户端已经在运行\n");
}

TEST_F(ConnectTest, AGatewayWhoseCertificateChangesWhileConnectedGetsNothingMore) {
  RoadScenario s;
  s.login = test::LoginOk("UserName=u1; Interval=1; SessionId=s-1; PassWord=t1; Version=1.0.10");
  Start(s);
  const uint16_t port = gateway_->httpsPort();
  const std::string args = "--gateway " + Gateway() + " --user u1 --password-stdin" + Pin() + " --duration 60";
  test::CommandResult r;
  // The connect runs for up to 60 s on its own thread while this thread polls for the tunnel.
  std::thread run([&] { r = Connect(args); });
  bool connected = false;
  // Polls up to 600 × 100 ms = 60 s for the type.cgi request that shows the client is connected.
  for (int i = 0; i < 600 && !connected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    connected = Requested("/cgi-bin/type.cgi");
  }
  // The gateway goes, and another comes back at the same address with a certificate of its own.
  gateway_.reset();
  // The same port with a fresh self-signed certificate, so the pinned fingerprint no longer
  // matches.
  gateway_.emplace(test::TestGateway::Options{s.Json(), "self-signed", false, port});
  ASSERT_TRUE(gateway_->running());
  run.join();
  ASSERT_TRUE(connected) << r.out;
  // Exit code 3 marks the changed certificate, as opposed to the 1 of a failed run.
  EXPECT_EQ(r.exitCode, 3) << r.out;
  EXPECT_NE(r.out.find("的证书与已信任的证书不同，连接已被拒绝。"), std::string::npos) << r.out;
  // RawRequests belongs to the new gateway: the client sent it nothing, not even the logout.
  EXPECT_TRUE(gateway_->RawRequests().empty()) << "a changed certificate gets nothing, not even the logout";
  EXPECT_FALSE(platform::IsProcessRunning("sslvpn", test::InstalledPackageDir(home_.path()))) << "no tunnel left";
  EXPECT_FALSE(platform::IsProcessRunning("SSLVPNCP", test::InstalledPackageDir(home_.path())));
}

}  // namespace
}  // namespace tessaly
