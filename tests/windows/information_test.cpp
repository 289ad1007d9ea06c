// The information windows as the desktop client opens them after a login to the test gateway:
// the progress window until the tunnel is ready, the status and resource windows from the tray,
// the notices window in its corner, and where new windows open.
#include <QAction>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <gtest/gtest.h>
#include <unistd.h>

#include "gateway/trust.h"
#include "road/road_support.h"
#include "support/netns.h"
#include "windows/gui_support.h"
#include "windows/information_windows.h"
#include "windows/progress_window.h"
#include "windows/resource_window.h"
#include "windows/state_window.h"

namespace tessaly::windows {
namespace {

using app::ModelessWindow;

class InformationWindowsTest : public GuiTest {
 protected:
  // Logged in and connected; as root in a network namespace of the test's own, so that the
  // stand-in tunnel's adapter is real.
  MainWindow& Connect(const test::RoadScenario& s = {}) {
    if (geteuid() == 0) {
      EXPECT_TRUE(test::EnterFreshNetworkNamespace());
    }
    gateway_.emplace(RoadGateway(s.Json()));
    EXPECT_TRUE(gateway_->running());
    gateway::TrustStore::FromEnvironment().Pin("localhost", gateway_->httpsPort(), gateway_->Fingerprint());
    MainWindow& w = Start();
    ClickLogin(w, *gateway_);
    EXPECT_TRUE(WaitFor([&] { return w.state() == app::ConnectionState::kConnected; }, 60000)) << Describe(boxes_.seen());
    return w;
  }
  QAction* TrayEntry(MainWindow& w, const char* text) {
    return w.tray().menu()->findChild<QAction*>(QString::fromUtf8(text));
  }

  BoxWatcher boxes_;
  std::optional<test::TestGateway> gateway_;
};

TEST_F(InformationWindowsTest, TheProgressWindowGoesWhenTheTunnelIsReady) {
  MainWindow& w = Connect();
  auto* progress = static_cast<CProgbarDlg*>(w.window(ModelessWindow::kProgbar));
  ASSERT_NE(progress, nullptr);
  EXPECT_TRUE(progress->isVisible());
  EXPECT_EQ(progress->windowTitle(), "SSL VPN客户端隧道状态");
  EXPECT_FALSE(progress->windowFlags() & Qt::WindowCloseButtonHint) << "the user cannot close it";
  EXPECT_EQ(progress->picture()->frameCount(), 1) << "picture 189 is a still image";
  EXPECT_FALSE(progress->picture()->animating());
  EXPECT_TRUE(w.core().m_progbar.polling) << "shown, it polls";
  // The poll that finds the tunnel log's completion line closes it.
  w.core().PollProgress();
  ASSERT_TRUE(WaitFor([&] { return !progress->isVisible(); }, 30000));
  EXPECT_FALSE(w.core().m_progbar.polling);
  EXPECT_EQ(w.state(), app::ConnectionState::kConnected);
  // Shown again, it polls again.
  w.ShowProgress();
  EXPECT_TRUE(w.core().m_progbar.polling);
}

TEST_F(InformationWindowsTest, StatusAndResourcesFromTheTray) {
  MainWindow& w = Connect();
  TrayEntry(w, "连接信息")->trigger();
  ASSERT_TRUE(WaitFor([&] { return w.window(ModelessWindow::kState) && w.window(ModelessWindow::kState)->isVisible(); }));
  QWidget* status = w.window(ModelessWindow::kState);
  auto text = [&](const char* name) { return status->findChild<QLabel*>(name)->text().toStdString(); };
  EXPECT_EQ(text("static1065"), "u1");
  EXPECT_EQ(text("static1066"), "127.0.0.1");
  if (geteuid() == 0) {
    EXPECT_TRUE(WaitFor([&] { return text("static1041") == "连通" && text("static1042") != "0.0.0.0"; }, 30000))
        << text("static1041") << " " << text("static1042");
    // The address the gateway's tunnel side gave the adapter.
    const std::string given = test::RunShell("ip -4 -o addr show dev sslvpn0 | awk '{print $4}' | cut -d/ -f1").out;
    EXPECT_EQ(text("static1042") + "\n", given);
  }

  TrayEntry(w, "资源列表")->trigger();
  ASSERT_TRUE(WaitFor([&] { return w.window(ModelessWindow::kResource) != nullptr; }));
  auto* resources = static_cast<CResourceDlg*>(w.window(ModelessWindow::kResource));
  ASSERT_TRUE(WaitFor([&] { return resources->list(1075)->rowCount() == 1; }));
  EXPECT_EQ(resources->list(1073)->rowCount(), 1);
  EXPECT_EQ(resources->list(1074)->rowCount(), 1);
  EXPECT_EQ(resources->list(1073)->item(0, 0)->text(), "内网");
  EXPECT_EQ(resources->list(1075)->item(0, 1)->text(), "10.20.0.25");

  // Hidden and shown again, it asks the gateway again.
  auto downloads = [&] {
    int n = 0;
    for (const auto& r : gateway_->RawRequests()) n += r.find("oper=getress") != std::string::npos;
    return n;
  };
  const int before = downloads();
  resources->hide();
  EXPECT_EQ(downloads(), before) << "hiding downloads nothing";
  TrayEntry(w, "资源列表")->trigger();
  EXPECT_TRUE(WaitFor([&] { return downloads() == before + 1 && resources->list(1075)->rowCount() == 1; }));

  // The windows opened so far do not sit on one spot.
  EXPECT_NE(status->pos(), resources->pos());
}

TEST_F(InformationWindowsTest, TheNoticeSlidesIntoTheCornerAndComesBackFromTheTray) {
  test::RoadScenario s;
  s.notice = R"({"body": "<b>维护通知</b>\n今晚升级#####"})";
  MainWindow& w = Connect(s);
  ASSERT_TRUE(WaitFor([&] { return w.window(ModelessWindow::kNotify) != nullptr; }));
  auto* notice = static_cast<CNotifyDlg*>(w.window(ModelessWindow::kNotify));
  EXPECT_EQ(notice->notice(), "<b>维护通知</b>\n今晚升级") << "plain text, as sent";
  EXPECT_TRUE(notice->text()->isReadOnly());
  EXPECT_TRUE(notice->windowFlags() & Qt::Tool) << "no task-bar entry";
  EXPECT_TRUE(notice->windowFlags() & Qt::FramelessWindowHint) << "no caption";

  const QRect area = notice->screen()->availableGeometry();
  EXPECT_EQ(notice->RestingPlace(), QPoint(area.right() + 1 - notice->width() - 20, area.bottom() + 1 - notice->height()));
  EXPECT_EQ(notice->slide()->duration(), 800);
  EXPECT_EQ(notice->slide()->startValue().toPoint(), QPoint(notice->RestingPlace().x(), area.bottom() + 1))
      << "it rises from the bottom edge";
  EXPECT_EQ(notice->slide()->endValue().toPoint(), notice->RestingPlace());
  ASSERT_TRUE(WaitFor([&] { return notice->pos() == notice->RestingPlace(); }, 5000)) << "the slide ends in the corner";
  EXPECT_EQ(notice->focusWidget(), notice->closeButton());

  // "关闭" hides it; the tray's "公告" shows it again.
  QAction* again = TrayEntry(w, "公告");
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->isVisible());
  QTest::mouseClick(notice->closeButton(), Qt::LeftButton);
  EXPECT_FALSE(notice->isVisible());
  again->trigger();
  EXPECT_TRUE(WaitFor([&] { return notice->isVisible(); }));

  // At logout it goes with the other windows, and so does the tray's entry.
  w.OnTrayCommand(TrayCommand::kLogout);
  ASSERT_TRUE(WaitFor([&] { return w.state() == app::ConnectionState::kIdle; }));
  EXPECT_EQ(w.window(ModelessWindow::kNotify), nullptr);
  EXPECT_FALSE(again->isVisible());
  ASSERT_TRUE(WaitFor([&] { return w.core().CleanedUp(); }));
}

TEST_F(InformationWindowsTest, TheMainWindowKeepsItsSizeAndItsReadingOrder) {
  MainWindow& w = Start();
  const QSize size = w.size();
  w.resize(size.width() + 200, size.height() + 200);
  QApplication::processEvents();
  EXPECT_EQ(w.size(), size) << "a fixed size";
  w.resize(size.width() / 2, size.height() / 2);
  QApplication::processEvents();
  EXPECT_EQ(w.size(), size);

  // The labels of the main window and of both pages share their left edge, and the fields theirs.
  QWidget* fields[] = {w.gatewayField(), w.authMode(), w.accountPage()->account(), w.accountPage()->password()};
  const int left = fields[0]->mapTo(&w, QPoint(0, 0)).x();
  for (QWidget* field : fields) EXPECT_EQ(field->mapTo(&w, QPoint(0, 0)).x(), left) << field->objectName().toStdString();
  const int right = w.authMode()->mapTo(&w, QPoint(w.authMode()->width(), 0)).x();
  for (QWidget* field : {static_cast<QWidget*>(w.accountPage()->account()), static_cast<QWidget*>(w.accountPage()->password())})
    EXPECT_EQ(field->mapTo(&w, QPoint(field->width(), 0)).x(), right) << field->objectName().toStdString();

  // Tab goes gateway, authentication, account, password, login.
  w.activateWindow();
  w.gatewayField()->setFocus();
  const QWidget* order[] = {w.authMode(), w.accountPage()->account(), w.accountPage()->password(), w.loginButton()};
  QWidget* at = w.gatewayField();
  for (const QWidget* next : order) {
    at = at->nextInFocusChain();
    while (at && !(at->focusPolicy() & Qt::TabFocus)) at = at->nextInFocusChain();
    EXPECT_EQ(at, next) << (at ? at->objectName().toStdString() : "none");
  }
}

}  // namespace
}  // namespace tessaly::windows
