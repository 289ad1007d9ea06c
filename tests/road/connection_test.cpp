// The core of the login road: the login start, the event loop, the timers and the re-login.
#include "app/connection.h"

#include <gtest/gtest.h>

#include <future>

#include "gateway/trust.h"
#include "road/core_support.h"
#include "road/road_support.h"
#include "state/login_info.h"
#include "support/netns.h"
#include "support/no_secrets.h"
#include "support/recording_boxes.h"
#include "support/test_gateway.h"
#include "tessaly/version.h"
#include "tunnel/cleanup.h"

namespace tessaly::app {
namespace {

using namespace std::chrono_literals;

using test::RecordingFrontEnd;
using test::NoSecrets;

class CoreTest : public ::testing::Test {
 protected:
  ClientEnvironment Env() {
    return {platform::Registry::FromEnvironment(), platform::StateRoots::FromEnvironment(),
            platform::ClientPaths::Under(client_.path()), &secrets_, TESSALY_CLI, kClientVersion};
  }
  // The loop is stopped before the dialog is destroyed, and dlg_ is reset here as well as by
  // member destruction, so the dialog ends while the loop and the front-end it holds references to
  // still exist.
  void TearDown() override {
    loop_.Quit();  // workers waiting on the bus are let go
    dlg_.reset();
  }
  // Made on first use, so each test can change state before the dialog reads its environment;
  // resetting dlg_ makes the next call build a fresh one.
  CTessalyDlg& Dlg() {
    if (!dlg_) dlg_ = std::make_unique<CTessalyDlg>(loop_, frontEnd_, Env());
    return *dlg_;
  }

  test::TempDir home_, client_;
  // Declared after home_, and members are built in declaration order, so the temporary directory
  // exists before TESSALY_HOME points at it.
  test::ScopedEnv env_{"TESSALY_HOME", home_.path().string()};
  NoSecrets secrets_;
  test::RecordingMessageBoxes boxes_{platform::MbAnswer::kYes};
  PlainEventLoop loop_;
  RecordingFrontEnd frontEnd_;
  // Declared last, so it is also destroyed first, ahead of the front-end and loop it refers to.
  std::unique_ptr<CTessalyDlg> dlg_;
};

TEST(DottedAddress, Table) {
  struct Case {
    const char* text;
    bool dotted;
  };
  const Case cases[] = {{"0.0.0.0", true},          {"10.1.1", false},        {"10.1.1.256", false},
                        {"10.01.1.1", true},        {"a.b.c.d", false},       {"1234567890123456", false},
                        {"192.168.100.200", true},  {"1.2.3.4.5", false},     {"1..2.3.4", true},
                        {"00.1.1.1", false},        {"", false},              {"10.0.0.1:443", true}};  // digits decide
  for (const auto& c : cases) EXPECT_EQ(IsDottedAddress(c.text), c.dotted) << c.text;
  EXPECT_EQ(CanonicalAddress("10.01.1.001"), "10.1.1.1");
  EXPECT_EQ(CanonicalAddress("1..2.3.4"), "1.2.3.4");
}

TEST_F(CoreTest, LoginStartChecksItsEntries) {
  struct Case {
    LoginForm form;
    std::string message;  // empty: the road starts
    std::string ip;
    int port;
  };
  const char* unresolvable = "您输入的网关地址不能解析，请确保您的网络畅通并检查您输入是否有误！";
  const Case cases[] = {
      {{"10.0.0.1", "", "pw"}, "您没有输入用户名，请输入后再登录", "", 0},
      {{"10.0.0.1", "u", ""}, "您没有输入口令，请输入后再登录", "", 0},
      {{"", "u", "pw"}, "您没有输入网关地址，请输入后再登录", "", 0},
      {{":4443", "u", "pw"}, unresolvable, "", 0},
      {{"10.0.0.1:70000", "u", "pw"}, unresolvable, "", 0},
      {{"10.0.0.1:abc", "u", "pw"}, unresolvable, "", 0},
      {{"no-such-host.invalid", "u", "pw"}, unresolvable, "", 0},
      {{"10.0.0.1:4443", "u", "pw"}, "", "10.0.0.1", 4443},
      {{"010.1.0.1", "u", "pw"}, "", "10.1.0.1", 443},
      {{"localhost:8443", "u", "pw"}, "", "127.0.0.1", 8443},
  };
  // Each case has its own loop, front-end and recorder, so one case's boxes and statuses never
  // show up in another's.
  for (const auto& c : cases) {
    PlainEventLoop loop;
    RecordingFrontEnd frontEnd;
    test::RecordingMessageBoxes boxes;
    {
      CTessalyDlg dlg(loop, frontEnd, Env());
      dlg.m_form = c.form;
      dlg.OnBnClickedLogin();
      // A name is resolved on a worker: the window thread goes on meanwhile.
      loop.RunUntil([&] { return !boxes.boxes().empty() || !frontEnd.statuses.empty(); }, 60s);
      // Stopped inside the scope so the dialog, destroyed at the closing brace, finds its loop
      // already quit.
      loop.Quit();
      auto shown = boxes.boxes();
      if (c.message.empty()) {
        EXPECT_TRUE(shown.empty()) << c.form.gateway;
        EXPECT_EQ(dlg.m_strServerIp, c.ip);
        EXPECT_EQ(dlg.m_nServerPort, c.port);
        EXPECT_FALSE(frontEnd.loginEnabled) << "the button waits for the road";
        EXPECT_EQ(frontEnd.statuses.back(), "正在进行更新检查");
        EXPECT_EQ(dlg.m_strUserName, c.form.account);
      } else {
        ASSERT_EQ(shown.size(), 1u) << c.form.gateway;
        EXPECT_EQ(shown[0].text, c.message);
        EXPECT_TRUE(frontEnd.loginEnabled);
      }
    }
  }
}

TEST_F(CoreTest, StatusLineAnimation) {
  CTessalyDlg& dlg = Dlg();
  dlg.m_staticStatus = "正在进行登录认证";
  std::vector<std::string> seen;
  // Eight ticks go past the six-dot limit, so the cut back to the bare text and the restart are
  // both seen.
  for (int i = 0; i < 8; ++i) {
    dlg.OnTimer(kTimerStatus);
    seen.push_back(dlg.m_staticStatus);
  }
  EXPECT_EQ(seen[0], "正在进行登录认证.");
  EXPECT_EQ(seen[5], "正在进行登录认证......");
  // Trace: tick six sees six dots, more than five, so the text is cut at its first dot; tick seven
  // adds one dot again.
  EXPECT_EQ(seen[6], "正在进行登录认证") << "more than five dots: cut before the first";
  EXPECT_EQ(seen[7], "正在进行登录认证.");
}

TEST_F(CoreTest, UnknownCommandsChangeNothing) {
  CTessalyDlg& dlg = Dlg();
  dlg.OnCommandBus("nonsense", "1");
  // A known command name with a value other than the one it expects is ignored like an unknown
  // name.
  dlg.OnCommandBus("LOGINOK", "x");
  EXPECT_TRUE(frontEnd_.statuses.empty());
  EXPECT_TRUE(boxes_.boxes().empty());
  // A failure page without an alert script falls back to the generic failure text, in a box that
  // closes itself.
  dlg.OnCommandBus("login_failed", "<html>no alert</html>");
  ASSERT_EQ(boxes_.boxes().size(), 1u);
  EXPECT_EQ(boxes_.boxes()[0].text, "用户认证失败，未知错误！");
  EXPECT_TRUE(boxes_.boxes()[0].closesItself);
}

TEST(EventLoop, RunSyncRunsOnTheLoopAndReturnsAtOnceWhenItStopped) {
  PlainEventLoop loop;
  std::thread::id loopThread;
  std::promise<std::thread::id> ranOn;
  std::thread worker([&] {
    std::thread::id where;
    // Called from a worker thread while the loop runs, the task runs on the loop's thread and
    // RunSync reports true.
    EXPECT_TRUE(loop.RunSync([&] { where = std::this_thread::get_id(); }));
    ranOn.set_value(where);
    loop.Post([&] { loop.Quit(); });
  });
  loop.Run();
  worker.join();
  EXPECT_EQ(ranOn.get_future().get(), std::this_thread::get_id());
  bool ran = false;
  // After Quit, RunSync returns false at once without running the task, so a late worker cannot
  // block on a stopped loop.
  std::thread late([&] { EXPECT_FALSE(loop.RunSync([&] { ran = true; })); });
  late.join();
  EXPECT_FALSE(ran);
}

TEST(EventLoop, TimersTickUntilKilled) {
  PlainEventLoop loop;
  std::vector<int> ticks;
  loop.SetTimerHandler([&](int id) {
    ticks.push_back(id);
    // Trace: ticks at 10, 20, 25 and 30 ms give 4, 4, 7, 4; the third 4 kills its timer, and the 7
    // at 50 ms is the fifth tick, which quits.
    if (std::count(ticks.begin(), ticks.end(), 4) == 3) loop.KillTimer(4);
    if (ticks.size() == 5) loop.Quit();
  });
  loop.SetTimer(4, 10ms);
  loop.SetTimer(7, 25ms);
  loop.Run();
  EXPECT_EQ(std::count(ticks.begin(), ticks.end(), 4), 3);
  EXPECT_EQ(std::count(ticks.begin(), ticks.end(), 7), 2);
}

// A period beyond what the clock can hold (a huge --duration or --status-interval) never comes due,
// rather than wrapping round into a timer that fires without pause.
TEST(EventLoop, AnEndlessPeriodNeverComesDue) {
  PlainEventLoop loop;
  int ticks = 0;
  // Timer 1 keeps the loop waking every 20 ms but is not counted; only a tick of timer 9 or 3
  // would be.
  loop.SetTimerHandler([&](int id) { ticks += id != 1; });
  loop.SetTimer(9, std::chrono::milliseconds(std::chrono::milliseconds::max()));
  loop.SetTimer(3, std::chrono::seconds(10'000'000'000));
  loop.SetTimer(1, 20ms);
  // RunUntil returns false when the 200 ms bound passes before the condition holds.
  EXPECT_FALSE(loop.RunUntil([&] { return ticks > 0; }, 200ms));
  EXPECT_EQ(ticks, 0);
}

class ReloginTest : public CoreTest {
 protected:
  void SetUp() override {
    // Run as root, each test gets its own network namespace, so the test gateway and tunnel do not
    // touch the host's network.
    if (geteuid() == 0) {
      ASSERT_TRUE(test::EnterFreshNetworkNamespace());
    }
  }
  void TearDown() override {
    CoreTest::TearDown();
    // Any tunnel program started from the installed package under this test's home is ended after
    // the dialog is gone.
    test::EndPackageProcesses(test::InstalledPackageDir(home_.path()));
  }
  // Relogin is called without OnBnClickedLogin, so this pins the gateway's fingerprint for its
  // name and port and fills the server fields the login start would have set.
  void Start(const test::RoadScenario& s) {
    gateway_.emplace(test::TestGateway::Options{s.Json()});
    ASSERT_TRUE(gateway_->running());
    gateway::TrustStore::FromEnvironment().Pin("gateway.test", gateway_->httpsPort(), gateway_->Fingerprint());
    CTessalyDlg& dlg = Dlg();
    dlg.m_form = {"gateway.test", "u1", "pw"};
    dlg.m_strServerName = "gateway.test:" + std::to_string(gateway_->httpsPort());
    // As the login start left it:
    dlg.m_strServerIp = "127.0.0.1";
    dlg.m_nServerPort = gateway_->httpsPort();
  }
  // Optional so each case can replace the gateway with one serving its own scenario.
  std::optional<test::TestGateway> gateway_;
};

TEST_F(ReloginTest, OutcomesOfTheAutomaticLogin) {
  struct Case {
    std::string login;
    int outcome;
    std::string box;
  };
  const Case cases[] = {
      {R"({"stall": true})", -5, ""},
      {R"({"raw": "garbage\r\n\r\n"})", -5, ""},
      {R"({"body": "<html><script>alert('locked');</script>"})", -7, "locked"},
      {R"({"body": "<html>?</html>"})", -8, "用户认证失败，未知错误！"},
  };
  for (const auto& c : cases) {
    test::RoadScenario s;
    s.login = c.login;
    // A fresh dialog per case, so no session state from the previous outcome carries over.
    dlg_.reset();
    Start(s);
    // A recorder local to the case, so only this case's boxes are counted.
    test::RecordingMessageBoxes boxes;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Dlg().Relogin(), c.outcome) << c.login;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s) << "a watched send of 3 s";
    if (c.box.empty()) {
      EXPECT_TRUE(boxes.boxes().empty());
    } else {
      ASSERT_EQ(boxes.boxes().size(), 1u);
      EXPECT_EQ(boxes.boxes()[0].text, c.box);
      EXPECT_EQ(boxes.boxes()[0].caption, "警告");
    }
  }
  std::string body;
  for (const auto& r : gateway_->RawRequests())
    if (r.starts_with("POST ")) body = r.substr(r.find("\r\n\r\n") + 4);
  EXPECT_EQ(body, "oper=encode_utf8&username=u1&passwd=pw&chkCode=5174&strCode=5174");
}

TEST_F(ReloginTest, ASuccessfulReloginLaunchesAndRemembers) {
  // Launching the tunnel program needs root, so elsewhere the test is skipped rather than failed.
  if (geteuid() != 0) GTEST_SKIP() << "the tunnel launch needs root";
  Start({});
  CTessalyDlg& dlg = Dlg();
  dlg.m_strRemember = "1";
  EXPECT_EQ(dlg.Relogin(), 0);
  EXPECT_TRUE(dlg.m_piTunnel);
  EXPECT_EQ(dlg.m_strSessionId, "s-1");
  state::LoginInfoFile file(client_ / "config/logininfo.tmp", secrets_);
  EXPECT_EQ(file.ForAccountPage().account, "u1");
  // With remember set to "1" the file is written; with it cleared, the second re-login removes the
  // file.
  EXPECT_EQ(file.Lines()->size(), 6u) << "the re-login writes the autorun line too";

  dlg.m_strRemember = "";
  EXPECT_EQ(dlg.Relogin(), 0);
  EXPECT_FALSE(std::filesystem::exists(client_ / "config/logininfo.tmp"));
}

}  // namespace
}  // namespace tessaly::app
