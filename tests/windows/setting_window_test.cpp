// The settings window: what every show puts in its boxes, what "确定" and "取消" hand over, and,
// over the real files, what confirming writes.
#include "windows/setting_window.h"

#include <QAbstractButton>
#include <QGroupBox>
#include <QTest>
#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "app/settings_model.h"
#include "state/autorun.h"
#include "support/memory_secrets.h"
#include "support/test_util.h"

namespace tessaly::windows {
namespace {

// The window gets two callbacks. The first fills the boxes from `coreAutorun` and `coreRemember`
// on each show and counts the shows in `shown`; the second records the two values it was handed on
// confirm.
class SettingTest : public ::testing::Test {
 protected:
  // The window is hidden after each test, including one that stopped on a failed assertion.
  void TearDown() override { window.hide(); }
  // Waits until the window is exposed, so that clicks and keys reach it.
  void Show() {
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  }
  // A click on a box's indicator, as the user ticks it.
  static void Tick(QCheckBox* box) { QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2)); }
  // An `ASSERT` inside a helper returns only from the helper; the test goes on after a missing
  // button, and the checks that follow fail instead.
  void Click(const char* name) {
    auto* button = window.findChild<QAbstractButton*>(name);
    ASSERT_TRUE(button) << name;
    QTest::mouseClick(button, Qt::LeftButton);
  }

  // What the core says the boxes hold, and what it was told on confirm.
  bool coreAutorun = false;
  bool coreRemember = false;
  int shown = 0;
  // Stays empty until the confirm callback runs; it then holds autorun and remember, in that
  // order.
  std::optional<std::pair<bool, bool>> confirmed;
  // The window is declared after the fields its callbacks use, so those fields are already
  // constructed when the window is built.
  CSetting window{{[this](bool& autorun, bool& remember) {
                     ++shown;
                     autorun = coreAutorun;
                     remember = coreRemember;
                   },
                   [this](bool autorun, bool remember) { confirmed = std::pair(autorun, remember); }},
                  nullptr};
};

TEST_F(SettingTest, HasTheTwoBoxesInTheirGroupsAndTheButtons) {
  EXPECT_EQ(window.windowTitle(), "SSL VPN系统设置");
  EXPECT_EQ(window.objectName(), "dialog167");
  EXPECT_EQ(window.palette().color(QPalette::Window), QColor(Qt::white));
  EXPECT_EQ(window.autorun()->objectName(), "check1008");
  EXPECT_EQ(window.autorun()->text(), "开机自动启动");
  EXPECT_EQ(window.remember()->objectName(), "check1045");
  EXPECT_EQ(window.remember()->text(), "记住登录信息");
  auto* autorunGroup = qobject_cast<QGroupBox*>(window.autorun()->parentWidget());
  auto* rememberGroup = qobject_cast<QGroupBox*>(window.remember()->parentWidget());
  ASSERT_TRUE(autorunGroup && rememberGroup);
  EXPECT_EQ(autorunGroup->title(), "开机选项");
  EXPECT_EQ(rememberGroup->title(), "登录选项");
  EXPECT_EQ(window.findChild<QAbstractButton*>("button1")->text(), "确定");
  EXPECT_EQ(window.findChild<QAbstractButton*>("button2")->text(), "取消");
}

TEST_F(SettingTest, EveryShowTakesTheBoxesFromTheCoreHidingDoesNot) {
  const std::pair<bool, bool> states[] = {{true, false}, {false, true}, {true, true}, {false, false}};
  int shows = 0;
  for (const auto& [autorun, remember] : states) {
    coreAutorun = autorun;
    coreRemember = remember;
    // What the user left ticked last time does not outlive the show.
    window.autorun()->setChecked(!autorun);
    window.remember()->setChecked(!remember);
    Show();
    EXPECT_EQ(shown, ++shows);
    EXPECT_EQ(window.autorun()->isChecked(), autorun);
    EXPECT_EQ(window.remember()->isChecked(), remember);
    window.hide();
    EXPECT_EQ(shown, shows) << "hiding asks nothing";
  }
  EXPECT_FALSE(confirmed) << "showing confirms nothing";
}

TEST_F(SettingTest, OkHandsOverTheBoxesAndClosesCancelChangesNothing) {
  // The core starts with autorun ticked and remember unticked; the two ticks below flip both, so
  // OK must hand over (false, true).
  coreAutorun = true;
  Show();
  Tick(window.remember());  // the user ticks "记住登录信息"
  Tick(window.autorun());   // and unticks "开机自动启动"
  Click("button1");
  EXPECT_EQ(confirmed, std::pair(false, true));
  EXPECT_FALSE(window.isVisible());

  // Cancelling by the button and by Escape must both close the window without calling the confirm
  // callback.
  for (const char* how : {"button2", "Escape"}) {
    confirmed.reset();
    Show();
    Tick(window.remember());
    ASSERT_TRUE(window.remember()->isChecked());
    if (std::string(how) == "Escape")
      QTest::keyClick(&window, Qt::Key_Escape);
    else
      Click(how);
    EXPECT_FALSE(confirmed) << how;
    EXPECT_FALSE(window.isVisible()) << how;
  }
}

// The window over the core's settings model and the real files: the login info file and the
// autostart entry under a TESSALY_HOME of the test's own.
TEST(SettingWindowFiles, ConfirmWritesOrForgetsTheLoginInfoAndTheAutostartEntry) {
  test::TempDir home;
  // Points `TESSALY_HOME` at the temporary directory, which is where `AutorunEntryPath` resolves,
  // as the next check confirms.
  test::ScopedEnv tessalyHome("TESSALY_HOME", home.path().string());
  const std::filesystem::path entry = state::AutorunEntryPath();
  ASSERT_EQ(entry, home / "autostart/tessaly.desktop");
  test::MemorySecrets secrets;
  const std::filesystem::path loginInfoPath = home / "config/logininfo.tmp";
  std::filesystem::create_directories(loginInfoPath.parent_path());
  state::LoginInfoFile loginInfo(loginInfoPath, secrets);
  // Starts from a written login for "alice" with remember set, so the steps can test that
  // forgetting and remembering again keep or drop it.
  ASSERT_TRUE(loginInfo.WriteFromLoginWorker({"vpn.example.com", true, "alice", "pw", "", ""}, "1"));

  app::CSettingModel model;
  model.fields = loginInfo.SettingsFields();
  std::string rememberFlag = "unset";
  CSetting window({[&](bool& autorun, bool& remember) {
                     model.OnShowWindow(loginInfo, entry);
                     autorun = model.autorun;
                     remember = model.remember;
                   },
                   [&](bool autorun, bool remember) {
                     model.autorun = autorun;
                     model.remember = remember;
                     // `OnOK` returns the remember flag, which is "1" when remembering and empty
                     // otherwise, and writes or removes the files.
                     rememberFlag = model.OnOK(loginInfo, entry, "/opt/tessaly/bin/tessaly");
                   }},
                  nullptr);
  struct Step {
    const char* name;
    bool autorun, remember;
  } steps[] = {
      {"both checked", true, true},
      {"remember unchecked", true, false},
      {"autorun unchecked", false, false},
      {"remember checked again", false, true},
  };
  // The steps change one box at a time through all four combinations, so both writing and removing
  // are covered for each file.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.autorun()->setChecked(step.autorun);
    window.remember()->setChecked(step.remember);
    QTest::mouseClick(window.findChild<QAbstractButton*>("button1"), Qt::LeftButton);
    // The login info file exists only while remember is ticked.
    EXPECT_EQ(std::filesystem::exists(loginInfoPath), step.remember);
    EXPECT_EQ(rememberFlag, step.remember ? "1" : "");
    EXPECT_EQ(std::filesystem::exists(entry), step.autorun);
    EXPECT_EQ(state::AutorunEnabled(entry), step.autorun);
    if (step.remember) {
      EXPECT_EQ(loginInfo.ForAccountPage().account, "alice") << "the remembered login survives";
      EXPECT_EQ(loginInfo.ForMainWindow().remember, "1");
    }
    // The next show reads back what was written.
    window.autorun()->setChecked(!step.autorun);
    window.remember()->setChecked(!step.remember);
    window.hide();
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(window.autorun()->isChecked(), step.autorun);
    EXPECT_EQ(window.remember()->isChecked(), step.remember);
    window.hide();
  }
}

}  // namespace
}  // namespace tessaly::windows
