// What the information windows ask of the core, against the test gateway: the progress window's
// poll over the tunnel program's log and the gateway's answer, and the resource list's download.
#include <gtest/gtest.h>

#include "app/commands.h"
#include "platform/paths.h"
#include "state/autorun.h"
#include "road/core_support.h"

namespace tessaly::test {
namespace {

using app::ConnectionState;

constexpr const char* kStamp = "Sun Dec 13 09:15:02 2026";

class InformationCoreTest : public CoreRoadTest {
 protected:
  void Connect(const RoadScenario& s) {
    Login(s);
    ASSERT_TRUE(RunUntil([&] { return frontEnd_.state() == ConnectionState::kConnected; })) << boxes_.boxes().size() << " boxes";
    // The tunnel program starts its own log afresh: the test's logs come after that.
    auto package = platform::FindTunnelPackage(platform::Registry::FromEnvironment());
    ASSERT_TRUE(package);
    ASSERT_TRUE(RunUntil([&] {
      return std::filesystem::exists(package->logFile) &&
             ReadFile(package->logFile).find("Initialization Completed!") != std::string::npos;
    }));
  }
  // The tunnel program's log replaced by these lines (it writes on into the file it opened).
  void WriteLog(const std::string& lines) {
    auto package = platform::FindTunnelPackage(platform::Registry::FromEnvironment());
    ASSERT_TRUE(package);
    WriteFile(package->logFile.string() + ".new", lines);
    std::filesystem::rename(package->logFile.string() + ".new", package->logFile);
  }
  // One poll, run to its end.
  void Poll() {
    ASSERT_TRUE(RunUntil([&] { return !Dlg().progressPollRunning(); })) << "a timer's poll is under way";
    const int before = Count("oper=prog");
    Dlg().PollProgress();
    ASSERT_TRUE(RunUntil([&] { return !Dlg().progressPollRunning(); }));
    EXPECT_GT(Count("oper=prog"), before);
  }
  static std::string Line(const std::string& message) { return std::string(kStamp) + " " + message + "\n"; }
};

TEST_F(InformationCoreTest, ProgressFollowsTheLogUntilItCompletes) {
  RoadScenario s;
  s.progress = R"({"body": "获取虚拟IP失败"})";  // at position 0: not a refusal
  Connect(s);
  EXPECT_EQ(frontEnd_.progressShown, 1);
  Dlg().OnProgressShow();

  WriteLog("short\n");
  Poll();
  ASSERT_FALSE(frontEnd_.progress.empty());
  EXPECT_EQ(frontEnd_.progress.back(), app::kProgressConnecting);

  WriteLog(Line("starting") + Line("virtual adapter sslvpn0 up: 10.8.0.6"));
  Poll();
  EXPECT_EQ(frontEnd_.progress.back(), app::kProgressAssigning);
  EXPECT_EQ(frontEnd_.progressDone, 0);

  WriteLog(Line("starting") + Line("Initialization Completed! but more") + Line("Initialization Completed!"));
  Poll();
  EXPECT_EQ(frontEnd_.progressDone, 0) << "the first marker line decides";

  WriteLog(Line("starting") + Line("Initialization Completed!"));
  Poll();
  EXPECT_EQ(frontEnd_.progressDone, 1);
  EXPECT_FALSE(Dlg().m_progbar.polling);
  EXPECT_TRUE(Dlg().keepaliveContinues());

  // Shown again, it polls again.
  Dlg().OnProgressShow();
  EXPECT_TRUE(Dlg().m_progbar.polling);
  Poll();
  EXPECT_EQ(frontEnd_.progressDone, 2);

  // The request names the user and asks for the progress.
  bool asked = false;
  for (const auto& r : gateway_->RawRequests())
    asked |= r.starts_with("GET /cgi-bin/main.cgi?oper=prog ") && r.find("Cookie: UserName=u1\r\n") != std::string::npos;
  EXPECT_TRUE(asked);
}

TEST_F(InformationCoreTest, NoFreeAddressStopsThePollAndTheKeepalive) {
  RoadScenario s;
  s.progress = R"({"body": "<script>alert('获取虚拟IP失败');</script>"})";
  Connect(s);
  Dlg().OnProgressShow();
  WriteLog(Line("Initialization Completed!"));  // the gateway's refusal comes first
  Poll();
  ASSERT_FALSE(frontEnd_.progress.empty());
  EXPECT_EQ(frontEnd_.progress.back(), app::kProgressNoFreeAddress);
  EXPECT_EQ(frontEnd_.progressDone, 0);
  EXPECT_FALSE(Dlg().m_progbar.polling);
  EXPECT_TRUE(RunUntil([&] { return !Dlg().keepaliveContinues(); })) << "stopkeepalive 1";
  EXPECT_EQ(frontEnd_.state(), ConnectionState::kConnected) << "the window stays; the connection is not ended by it";
}

TEST_F(InformationCoreTest, TheResourceListComesFromTheGateway) {
  RoadScenario s;
  Connect(s);
  Dlg().OnResourceShow();
  ASSERT_TRUE(RunUntil([&] { return !frontEnd_.resources.empty(); }));
  const app::ResourceLists& lists = frontEnd_.resources.back();
  ASSERT_EQ(lists.hosts.size(), 1u);
  EXPECT_EQ(lists.hosts[0][0], "内网");
  EXPECT_EQ(lists.hosts[0][2], "255.255.0.0");
  ASSERT_EQ(lists.services.size(), 1u);
  EXPECT_EQ(lists.services[0][1], "oa.example.com");
  ASSERT_EQ(lists.proxies.size(), 1u);
  EXPECT_EQ(lists.proxies[0][1], "10.20.0.25") << "no URL: the server's address";
  EXPECT_EQ(lists.proxies[0][4], "10025");
  EXPECT_TRUE(Requested("GET /cgi-bin/main.cgi?oper=getress&username=u1 "));
  const auto document = platform::StateRoots::FromEnvironment().Cache() / app::kResourceDocumentName;
  EXPECT_TRUE(std::filesystem::exists(document));
  EXPECT_EQ(std::filesystem::status(document).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A download that fails leaves the lists empty, and the last document as it was.
  gateway_.reset();
  const std::string before = ReadFile(document);
  Dlg().OnResourceShow();
  ASSERT_TRUE(RunUntil([&] { return frontEnd_.resources.size() == 2; }));
  EXPECT_TRUE(frontEnd_.resources.back().empty());
  EXPECT_EQ(ReadFile(document), before);
}

// Shown twice in a row, the window gets the lists of its latest show, even when the download of
// the first show ends last.
TEST_F(InformationCoreTest, OnlyTheLatestShowFillsTheResourceLists) {
  RoadScenario s;
  s.resources = R"("responses": [{"status": 500, "body": "busy", "delay_ms": 1500}, )" + s.resources + "]";
  Connect(s);
  Dlg().OnResourceShow();
  ASSERT_TRUE(RunUntil([&] { return Count("oper=getress") == 1; }));
  Dlg().OnResourceShow();
  ASSERT_TRUE(RunUntil([&] { return !frontEnd_.resources.empty(); }));
  EXPECT_EQ(frontEnd_.resources.front().hosts.size(), 1u);
  RunUntil([] { return false; }, std::chrono::seconds(3));  // the first show's download ends meanwhile
  EXPECT_EQ(frontEnd_.resources.size(), 1u) << "the first show's failure came too late to count";
}

// Confirming the settings writes the login info file and the autostart entry off the window thread.
TEST_F(InformationCoreTest, ConfirmingTheSettingsWritesTheFiles) {
  const auto info = client_ / "config/logininfo.tmp";
  const auto autostart = state::AutorunEntryPath();
  Dlg().m_settings.fields = {"vpn.example.com", "1", "u1", "", ""};
  Dlg().OnSettingOk(true, true);
  EXPECT_EQ(Dlg().m_strRemember, "1");
  EXPECT_TRUE(RunUntil([&] { return std::filesystem::exists(info) && std::filesystem::exists(autostart); }));
  bool autorun = false, remember = false;
  Dlg().OnSettingShow(autorun, remember);
  EXPECT_TRUE(autorun && remember);
  Dlg().OnSettingOk(false, false);
  EXPECT_EQ(Dlg().m_strRemember, "");
  EXPECT_TRUE(RunUntil([&] { return !std::filesystem::exists(info) && !std::filesystem::exists(autostart); }));
}

TEST_F(InformationCoreTest, TheWindowsLearnTheGatewayAndTheUser) {
  RoadScenario s;
  s.login = LoginOk("UserName=gateway-name PassWord=tunnel-pw SessionId=s-1 Version=1.0.10");
  Connect(s);
  const std::string port = std::to_string(gateway_->httpsPort());
  EXPECT_EQ(Dlg().m_progbar.serverIp, "127.0.0.1");
  EXPECT_EQ(Dlg().m_progbar.port, port);
  EXPECT_EQ(Dlg().m_progbar.userName, "gateway-name") << "the name the gateway gave";
  EXPECT_EQ(Dlg().m_resourceFields.userName, "gateway-name");
  EXPECT_EQ(Dlg().m_resourceFields.port, port);
  EXPECT_EQ(Dlg().m_stateWindow.gateway, "127.0.0.1");
  EXPECT_EQ(Dlg().m_stateWindow.user, "gateway-name");
  Dlg().OnProgressShow();
  Dlg().OnLogout();
  EXPECT_FALSE(Dlg().m_progbar.polling) << "the poll ends with its window";
  EXPECT_TRUE(Dlg().m_progbar.serverIp.empty() && Dlg().m_stateWindow.user.empty());
  ASSERT_TRUE(RunUntil([&] { return Dlg().CleanedUp(); }));
}

}  // namespace
}  // namespace tessaly::test
