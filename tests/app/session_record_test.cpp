/*
 * Checks a new session record's defaults and keepalive flags, which fields ResetAtLogout clears
 * and which it keeps, and which modeless windows are forgotten at logout. It also checks how tray
 * balloon texts are cut to a width that never splits a UTF-8 character.
 */
#include "app/keepalive.h"
#include "app/session_record.h"

#include <gtest/gtest.h>

namespace tessaly::app {
namespace {

TEST(SessionRecord, StartsWithTheDefaults) {
  SessionRecord r;
  EXPECT_EQ(r.m_nid.iconId, kIconDisconnected);
  EXPECT_EQ(r.m_nid.tip, "SSL VPN客户端");
  EXPECT_EQ(r.m_nid.balloonTitle, "尊敬的用户");
  EXPECT_EQ(r.m_nid.balloonText, "欢迎使用SSL VPN");
  EXPECT_EQ(r.m_strTimes, "3");
  EXPECT_EQ(r.m_strInterval, "10");
  EXPECT_EQ(r.m_strLoginMode, "0");
  EXPECT_EQ(r.m_strCodeType, "0");
  EXPECT_TRUE(r.m_bAccountLogin);
  EXPECT_EQ(r.m_nTrayMenuId, 143);
  EXPECT_FALSE(r.m_piTunnel);
  KeepaliveFlags flags;
  EXPECT_TRUE(flags.m_bKeepaliveContinue);
  EXPECT_FALSE(flags.m_bKeepaliveRunning);
}

TEST(SessionRecord, ResetAtLogoutKeepsTheGatewayAndCookies) {
  SessionRecord r;
  r.m_strServerIp = "192.0.2.1";
  r.m_nServerPort = 4433;
  r.m_strSessionId = "S1";
  r.m_strUserName = "张三";
  r.m_strTimes = "5";
  r.m_nKeepaliveFailures = 2;
  r.m_bCertChosen = r.m_bKeyOpened = r.m_bKeyLibLoaded = true;
  // A real child is started and then terminated, so the reset meets a handle whose process has
  // already ended, and it must still drop it.
  r.m_piTunnel = platform::Process::Start({"/bin/sleep", "30"});
  ASSERT_TRUE(r.m_piTunnel);
  r.m_piTunnel->Terminate(0);

  r.ResetAtLogout();
  EXPECT_EQ(r.m_nKeepaliveFailures, 0);
  EXPECT_FALSE(r.m_bCertChosen || r.m_bKeyOpened || r.m_bKeyLibLoaded);
  EXPECT_FALSE(r.m_piTunnel) << "a process handle is never kept past the reset";
  EXPECT_EQ(r.m_strServerIp, "192.0.2.1");
  EXPECT_EQ(r.m_nServerPort, 4433);
  EXPECT_EQ(r.m_strSessionId, "S1");
  EXPECT_EQ(r.m_strUserName, "张三");
  EXPECT_EQ(r.m_strTimes, "5");
}

TEST(SessionRecord, LogoutForgetsTheInformationWindowsOnly) {
  std::vector<std::string> forgotten;
  // The expected names follow kModelessWindows' own order, so reordering the table changes this
  // expectation too.
  for (const auto& w : kModelessWindows)
    if (w.forgottenAtLogout) forgotten.push_back(w.member);
  EXPECT_EQ(forgotten, (std::vector<std::string>{"m_pSyslogDlg", "m_pStateDlg", "m_pProgbarDlg", "m_pResourceDlg",
                                                 "m_pNotifyDlg", "m_pSettingDlg"}));
}

TEST(TrayRecord, BalloonTextsAreCutToWhatTheTrayHolds) {
  TrayRecord t;
  // A 70-byte ASCII title is cut to 63, while the short text stays as it is.
  t.SetBalloon(std::string(70, 'x'), "ok");
  EXPECT_EQ(t.balloonTitle.size(), 63u);
  EXPECT_EQ(t.balloonText, "ok");
  std::string chinese;
  for (int i = 0; i < 40; ++i) chinese += "中";
  t.SetBalloon(chinese, chinese);
  // Width counts 1 per ASCII byte and 2 per Chinese character, which is 3 UTF-8 bytes. Thirty-one
  // characters take width 62, and a 32nd would make 64, so 93 bytes remain. The 40-character text,
  // width 80, is kept whole.
  EXPECT_EQ(t.balloonTitle, chinese.substr(0, 31 * 3)) << "31 two-byte characters fit in 63 bytes, never half of one";
  EXPECT_EQ(t.balloonText, chinese);
  // In "a中b", width 2 ends inside 中 and keeps only "a"; width 3 fits a plus 中.
  EXPECT_EQ(CutToWidth("a中b", 2), "a");
  EXPECT_EQ(CutToWidth("a中b", 3), "a中");
  // These two bytes begin a three-byte UTF-8 sequence that never ends, so nothing of it is kept.
  EXPECT_EQ(CutToWidth("\xE4\xB8", 10), "") << "a cut character is dropped";
}

}  // namespace
}  // namespace tessaly::app
