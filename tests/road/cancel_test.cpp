// Leaving in the middle of the road: a logout or an exit in each of its states ends it there.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "road/core_support.h"

namespace tessaly {
namespace {

using app::ConnectionState;
using test::RoadScenario;

struct RoadState {
  const char* name;
  std::function<void(RoadScenario&)> scenario;
  // True once the road is in that state (asked on the window thread).
  std::function<bool(test::CoreRoadTest&)> reached;
};

class CancelTest : public test::CoreRoadTest {
 public:
  bool Reached(const std::string& what) const { return Requested(what); }
  int smsWindows() const { return frontEnd_.smsWindows; }
  ConnectionState state() const { return frontEnd_.state(); }
  bool InstallerStarted() const { return test::SleepingInstallerPid(home_.path()) > 0; }

 protected:
  // What must hold after the road was left and its clean-up is done. `toldGateway`: the logout
  // exchange goes out (and nothing after it); otherwise no request at all follows the road's own.
  void ExpectNothingLeft(const std::string& where, bool toldGateway = true) {
    EXPECT_FALSE(PackageRunning()) << where;
    if (const pid_t installer = test::SleepingInstallerPid(home_.path())) {
      EXPECT_TRUE(test::ProcessGone(installer)) << where << ": the installer was ended";
    }
    auto requests = gateway_->RawRequests();
    ASSERT_FALSE(requests.empty()) << where;
    size_t logout = requests.size();
    for (size_t i = 0; i < requests.size(); ++i)
      if (requests[i].find("oper=logout") != std::string::npos) logout = i;
    if (toldGateway) {
      ASSERT_LT(logout, requests.size()) << where << ": the gateway is told";
      EXPECT_EQ(logout, requests.size() - 1) << where << ": nothing follows the logout\n" << requests.back();
    } else {
      EXPECT_EQ(logout, requests.size()) << where << ": no session was opened, so there is none to end";
    }
    EXPECT_FALSE(std::filesystem::exists(client_ / "config/logininfo.tmp") && !connectedBefore_)
        << where << ": a called-off road writes no file";
    if (!connectedBefore_) {
      for (const auto& b : frontEnd_.balloons) EXPECT_NE(b, "SSL VPN客户端|SSL隧道客户端成功启动！") << where;
    }
  }
  // A fresh client logs in (remembering the login) until the road is in `state`.
  bool Reach(const RoadState& state) {
    RoadScenario s;
    state.scenario(s);
    dlg_.reset();
    std::filesystem::remove(test::SleepingInstallerPidFile(home_.path()));
    frontEnd_ = {};
    Dlg().m_strRemember = "1";
    Login(s);
    connectedBefore_ = state.name == std::string("connected");
    return RunUntil([&] { return state.reached(*this); });
  }
  bool connectedBefore_ = false;
};

const char* kStall = R"({"stall": true})";

std::vector<RoadState> States() {
  auto reached = [](const char* what) {
    return [what](test::CoreRoadTest& t) { return static_cast<CancelTest&>(t).Reached(what); };
  };
  return {
      {"version check", [](RoadScenario& s) { s.version = kStall; }, reached("sslclient_windows_x86.ver")},
      {"code type", [](RoadScenario& s) { s.codeType = kStall; }, reached("oper=getctype")},
      {"login", [](RoadScenario& s) { s.login = kStall; }, reached("oper=login2")},
      {"SMS prompt",
       [](RoadScenario& s) {
         s.login = R"({"headers": [["Set-Cookie", "UserName=u1; path=/"], ["Set-Cookie", "CheckSMS=1; path=/"]],
                       "body": "<html>VPN开启了短信校验<br>短信校验码已经发往您的手机</html>"})";
       },
       [](test::CoreRoadTest& t) { return static_cast<CancelTest&>(t).smsWindows() > 0; }},
      {"install", [](RoadScenario& s) { s.package = test::kSleepingInstaller; },
       [](test::CoreRoadTest& t) { return static_cast<CancelTest&>(t).InstallerStarted(); }},
      {"launch", [](RoadScenario& s) { s.clientConf = kStall; }, reached("/client.conf")},
      {"connected", [](RoadScenario&) {},
       [](test::CoreRoadTest& t) {
         auto& c = static_cast<CancelTest&>(t);
         return c.state() == ConnectionState::kConnected && c.Reached("/cgi-bin/type.cgi");
       }},
  };
}

TEST_F(CancelTest, ALogoutInEachStateOfTheRoadEndsItThere) {
  for (const auto& state : States()) {
    SCOPED_TRACE(state.name);
    ASSERT_TRUE(Reach(state));
    Dlg().OnLogout();
    // At once: the window is Idle and the button usable, whatever still winds down.
    EXPECT_EQ(frontEnd_.state(), ConnectionState::kIdle);
    EXPECT_TRUE(frontEnd_.loginEnabled);
    EXPECT_TRUE(Dlg().loginEnabled());
    EXPECT_EQ(Dlg().m_staticStatus, "");
    ASSERT_TRUE(RunUntil([&] { return Dlg().CleanedUp(); }));
    EXPECT_EQ(frontEnd_.state(), ConnectionState::kIdle);
    ExpectNothingLeft(state.name);
  }
}

TEST_F(CancelTest, AnExitInEachStateOfTheRoadEndsItAndThenTheApplication) {
  for (const auto& state : States()) {
    SCOPED_TRACE(state.name);
    ASSERT_TRUE(Reach(state));
    Dlg().OnExit();  // the question is answered Yes
    ASSERT_TRUE(RunUntil([&] { return !frontEnd_.ends.empty(); }));
    EXPECT_TRUE(Dlg().CleanedUp()) << "the application ends after the clean-up";
    EXPECT_EQ(frontEnd_.ends.front(), app::EndReason::kExit);
    // An exit tells the gateway only about a session the login opened.
    const bool beforeTheLogin = state.name == std::string("version check") || state.name == std::string("code type");
    ExpectNothingLeft(state.name, !beforeTheLogin);
  }
}

}  // namespace
}  // namespace tessaly
