// The desktop client under the offscreen platform: start-up, the pages, the login start's checks,
// message boxes, the single-instance rule, the server address window and a whole login.
#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <csignal>
#include <thread>

#include "gateway/trust.h"
#include "platform/message_box.h"
#include "platform/named_objects.h"
#include "platform/signals.h"
#include "road/road_support.h"
#include "state/login_info.h"
#include "state/server_list.h"
#include "support/box_watcher.h"
#include "support/memory_secrets.h"
#include "support/package_processes.h"
#include "support/test_gateway.h"
#include "support/test_util.h"
#include "tessaly/version.h"
#include "windows/information_windows.h"
#include "windows/server_addr.h"
#include "windows/tessaly_app.h"
#include "windows/gui_support.h"

namespace tessaly::windows {
namespace {

using app::ModelessWindow;
using test::BoxWatcher;

// Nothing is remembered yet, so the start shows the account page with both authentication entries,
// the welcome balloon and the disconnected icon, and also opens the server address window because
// no gateway is marked.
TEST_F(GuiTest, StartsWithoutFilesAndAsksForTheGateway) {
  // The watcher exists before Start, so a box raised during start-up would be counted; the last
  // check expects none.
  BoxWatcher boxes;
  MainWindow& w = Start();
  EXPECT_TRUE(w.isVisible());
  EXPECT_EQ(w.windowTitle(), "SSL VPN PC客户端");
  ASSERT_EQ(w.authMode()->count(), 2);
  EXPECT_EQ(w.authMode()->itemText(0), "账号密码");
  EXPECT_EQ(w.authMode()->itemText(1), "USB-Key");
  EXPECT_EQ(w.authMode()->currentIndex(), 0);
  EXPECT_TRUE(w.accountPage()->isVisible());
  EXPECT_FALSE(w.certificatePage()->isVisible());
  EXPECT_TRUE(w.gatewayField()->text().isEmpty());
  EXPECT_TRUE(w.loginButton()->isEnabled());
  EXPECT_EQ(w.loginButton()->text(), "登录");
  EXPECT_EQ(w.changeServerButton()->text(), "更改服务器");
  // `window` gives nullptr for a modeless window that is not open, which is why the start-up case
  // with a marked gateway expects nullptr.
  QWidget* addr = w.window(ModelessWindow::kServerAddr);
  ASSERT_NE(addr, nullptr) << "no gateway is marked: the server address window opens";
  EXPECT_TRUE(addr->isVisible());
  EXPECT_EQ(addr->windowTitle(), "请输入服务器地址");
  EXPECT_EQ(w.tray().lastBalloonTitle(), "尊敬的用户");
  EXPECT_EQ(w.tray().lastBalloonText(), "欢迎使用SSL VPN");
  EXPECT_EQ(w.tray().iconId(), app::kIconDisconnected);
  EXPECT_EQ(boxes.count(), 0u);
}

// Each case writes both files, starts a fresh client and reads back what it shows; the client is
// ended at the end of each pass so that the next case starts again from the files.
TEST_F(GuiTest, StartsFromWhatTheFilesRemember) {
  // `entry` is the authentication list's expected index: 0 for the account page, 1 for the
  // certificate page.
  struct Case {
    state::RememberedLogin login;
    int entry;
  };
  // The first case remembers an account login with its account and password; the second remembers
  // a key type and certificate with the account flag false, so it must open on the certificate
  // page.
  const Case cases[] = {
      {{"vpn.example.com:4433", true, "张三", "s3cret", "", ""}, 0},
      {{"vpn.example.com:4433", false, "", "", "ePass1000 Private", "张三@Example CA"}, 1},
  };
  for (const auto& c : cases) {
    // "1" is written as the remember value, and `m_strRemember` is expected to hold it after the
    // start.
    state::LoginInfoFile(LoginInfo(), secrets_).WriteFromLoginWorker(c.login, "1");
    // Confirming the gateway marks it in the server list, so the server address window must stay
    // closed.
    state::ConfirmServer(ServerList(), {"b.example", "A.example"}, c.login.gateway);
    MainWindow& w = Start();
    EXPECT_EQ(w.gatewayField()->text().toStdString(), c.login.gateway);
    EXPECT_EQ(w.authMode()->currentIndex(), c.entry);
    EXPECT_EQ(w.accountPage()->isVisible(), c.entry == 0);
    EXPECT_EQ(w.certificatePage()->isVisible(), c.entry == 1);
    EXPECT_EQ(w.core().m_bAccountLogin, c.entry == 0);
    EXPECT_EQ(w.core().m_strRemember, "1");
    if (c.entry == 0) {
      EXPECT_EQ(w.accountPage()->account()->text(), "张三");
      EXPECT_EQ(w.accountPage()->password()->text(), "s3cret");
    }
    EXPECT_EQ(w.window(ModelessWindow::kServerAddr), nullptr) << "a gateway is marked";
    EXPECT_EQ(w.core().m_strTimes, "3") << "the start values stay under what the files gave";
    // Without ending and resetting here, the next pass's Start would meet a running copy, which
    // ASecondCopyIsRefused shows is refused; TearDown then finds `app_` empty and skips its
    // ExitInstance.
    app_->ExitInstance();
    app_.reset();
  }
}

// Changing the index switches the pages and `m_bAccountLogin` at once, with no wait between the
// change and the checks.
TEST_F(GuiTest, TheAuthenticationListSwitchesThePages) {
  MainWindow& w = Start();
  w.authMode()->setCurrentIndex(1);
  EXPECT_FALSE(w.accountPage()->isVisible());
  EXPECT_TRUE(w.certificatePage()->isVisible());
  EXPECT_FALSE(w.core().m_bAccountLogin);
  w.authMode()->setCurrentIndex(0);
  EXPECT_TRUE(w.accountPage()->isVisible());
  EXPECT_FALSE(w.certificatePage()->isVisible());
  EXPECT_TRUE(w.core().m_bAccountLogin);
}

// Each case leaves one entry empty and starts the login one of three ways; exactly one box must
// name that entry, and the button and status line show the login never began. For example, the
// last case has no account or password either, but the certificate page is shown, so only the
// certificate is asked for.
TEST_F(GuiTest, TheLoginStartRefusesEmptyEntries) {
  enum class Trigger { kButton, kEnterInPage, kEnterInWindow };
  struct Case {
    const char* gateway;
    const char* account;
    const char* password;
    int entry;
    Trigger trigger;
    const char* message;
  };
  const Case cases[] = {
      {"10.0.0.1", "", "pw", 0, Trigger::kButton, "您没有输入用户名，请输入后再登录"},
      {"10.0.0.1", "u", "", 0, Trigger::kEnterInPage, "您没有输入口令，请输入后再登录"},
      {"", "u", "pw", 0, Trigger::kEnterInWindow, "您没有输入网关地址，请输入后再登录"},
      {"10.0.0.1", "", "", 1, Trigger::kButton, "没有选中用于登录的证书，请选择后再登录"},
  };
  // The first key type is one of the store, which holds no certificate here (the fixed key type
  // would need none).
  std::ofstream(client_ / "config/usbkey_csp.conf") << "ePass1000#(FTSafe ePass1000 RSA Cryptographic Service Provider)#\n";
  BoxWatcher boxes;
  MainWindow& w = Start();
  for (const auto& c : cases) {
    // `before` is taken per case so the wait counts only the box this case raises.
    const size_t before = boxes.count();
    w.authMode()->setCurrentIndex(c.entry);
    w.gatewayField()->setText(QString::fromUtf8(c.gateway));
    w.accountPage()->account()->setText(QString::fromUtf8(c.account));
    w.accountPage()->password()->setText(QString::fromUtf8(c.password));
    // The three triggers are a button click, Return in the password field, and Return on the
    // window itself.
    switch (c.trigger) {
      case Trigger::kButton: QTest::mouseClick(w.loginButton(), Qt::LeftButton); break;
      case Trigger::kEnterInPage: QTest::keyClick(w.accountPage()->password(), Qt::Key_Return); break;
      case Trigger::kEnterInWindow: QTest::keyClick(&w, Qt::Key_Return); break;
    }
    // The assertion ends the test at the first case whose box never comes, reporting the message
    // expected.
    ASSERT_TRUE(WaitFor([&] { return boxes.count() == before + 1; })) << c.message;
    EXPECT_EQ(boxes.seen().back().title, "提示");
    EXPECT_EQ(boxes.seen().back().text, c.message);
    EXPECT_TRUE(w.loginButton()->isEnabled());
    EXPECT_TRUE(w.statusLine()->text().isEmpty());
  }
  // Escape in the account page neither closes anything nor starts anything.
  w.authMode()->setCurrentIndex(0);
  // Escape goes to the account field and then to the window; the short wait lets any event it
  // caused run before the window and box count are checked.
  QTest::keyClick(w.accountPage()->account(), Qt::Key_Escape);
  QTest::keyClick(&w, Qt::Key_Escape);
  QTest::qWait(100);
  EXPECT_TRUE(w.isVisible());
  // The count stays at the number of cases (four), so Escape added no box.
  EXPECT_EQ(boxes.count(), std::size(cases));
}

// The box is shown from a worker thread and closes itself; while it is open, a command posted to
// the client's loop must be held back and run only after the box's handler returns.
TEST_F(GuiTest, WarningBoxesCloseThemselvesAndHoldBackWhatArrivesMeanwhile) {
  MainWindow& w = Start();
  BoxWatcher boxes(QMessageBox::Ok, true);  // nobody answers the boxes that close themselves
  bool ran = false, ranWhileOpen = false, checked = false;
  boxes.onSeen = [&](const BoxWatcher::Seen& seen) {
    // Only the "提示!" box posts; the later "警告" box passes through this hook without effect.
    if (seen.title != "提示!") return;
    app_->loop().Post([&] { ran = true; });  // a command arriving while the box's handler runs
    // 300 ms later, `ranWhileOpen` records whether the posted command ran while the box was still
    // showing; `checked` proves this timer fired at all.
    QTimer::singleShot(300, [&] {
      ranWhileOpen = ran && BoxWatcher::open();
      checked = true;
    });
  };
  // -1 means no answer yet; the worker stores the answer in an atomic so the waiting GUI thread
  // can read it.
  std::atomic<int> answer{-1};
  std::thread worker([&] { answer = static_cast<int>(platform::ShowClosingMessageBox("隧道已断开", "提示!")); });
  // 8000 ms bounds how long the self-closing box may stay open.
  ASSERT_TRUE(WaitFor([&] { return answer != -1; }, 8000)) << "the box closes itself";
  // The thread is joined before `worker` is destroyed, since destroying a joinable std::thread
  // calls std::terminate.
  worker.join();
  EXPECT_EQ(answer, static_cast<int>(platform::MbAnswer::kYes));
  ASSERT_TRUE(checked);
  EXPECT_FALSE(ranWhileOpen) << "it waits until the handler with the box has returned";
  // Once the box is gone, the held command must still run.
  EXPECT_TRUE(WaitFor([&] { return ran; }));
  ASSERT_EQ(boxes.count(), 1u);
  EXPECT_EQ(boxes.seen()[0].title, "提示!");

  // The connection handler's "警告" after a failed login: the gateway's text shown as text.
  app_->loop().Post([&] { w.core().OnCommandBus("loginfailed", "<b>认证失败</b>"); });
  // The failure box also closes itself, so the wait covers both its appearance and its closing.
  ASSERT_TRUE(WaitFor([&] { return boxes.count() == 2 && !BoxWatcher::open(); }, 8000));
  EXPECT_EQ(boxes.seen()[1].title, "警告");
  EXPECT_EQ(boxes.seen()[1].text, "<b>认证失败</b>");
  // `plainText` means the gateway's markup is shown literally, not rendered.
  EXPECT_TRUE(boxes.seen()[1].plainText);
  EXPECT_TRUE(w.loginButton()->isEnabled());
}

// A second instance in the same process while the first runs must fail, make no window and raise
// the single-instance box.
TEST_F(GuiTest, ASecondCopyIsRefused) {
  MainWindow& first = Start();
  BoxWatcher boxes;
  {
    // `second` is destroyed at the closing brace, before the checks, so the last check also covers
    // its destruction leaving the first copy shown.
    CTessalyApp second;
    EXPECT_FALSE(second.InitInstance(Env()));
    EXPECT_EQ(second.mainWindow(), nullptr);
  }
  ASSERT_EQ(boxes.count(), 1u);
  EXPECT_EQ(boxes.seen()[0].title, "提示");
  EXPECT_EQ(boxes.seen()[0].text, "SSL VPN PC客户端已经在运行");
  EXPECT_TRUE(first.isVisible()) << "the first copy is untouched";
}

TEST_F(GuiTest, TheServerAddressWindowConfirmsOrCancels) {
  // The list is given as vpn.example, b.example and the marked A.example; the combo must list them
  // as A.example, b.example, vpn.example.
  state::ConfirmServer(ServerList(), {"vpn.example", "b.example"}, "A.example");
  MainWindow& w = Start();
  ASSERT_EQ(w.gatewayField()->text(), "A.example");
  QTest::mouseClick(w.changeServerButton(), Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return w.window(ModelessWindow::kServerAddr) != nullptr; }));
  // The cast relies on the kServerAddr window being a CServerAddr.
  auto* addr = static_cast<CServerAddr*>(w.window(ModelessWindow::kServerAddr));
  EXPECT_TRUE(addr->isVisible());
  EXPECT_FALSE(w.isVisible()) << "the main window makes way";
  ASSERT_EQ(addr->combo()->count(), 3);
  EXPECT_EQ(addr->combo()->itemText(0), "A.example");
  EXPECT_EQ(addr->combo()->itemText(1), "b.example");
  EXPECT_EQ(addr->combo()->itemText(2), "vpn.example");
  EXPECT_EQ(addr->combo()->currentText(), "A.example") << "the marked entry is chosen";

  // OK: the address as typed goes to the file and to the main window.
  addr->combo()->setEditText(" new.example ");
  QTest::mouseClick(addr->findChild<QAbstractButton*>("button1"), Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return w.isVisible(); }));
  EXPECT_EQ(w.gatewayField()->text(), " new.example ");
  EXPECT_FALSE(addr->isVisible());
  EXPECT_EQ(state::CurrentServer(ServerList()), " new.example ");

  // Cancel: the trimmed text goes to the main window only.
  QTest::mouseClick(w.changeServerButton(), Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return addr->isVisible(); }));
  // The confirmed " new.example " joined the list, so three entries became four.
  EXPECT_EQ(addr->combo()->count(), 4);
  addr->combo()->setEditText("  other.example  ");
  // Cancel trims the text for the field but leaves the file as it was.
  QTest::mouseClick(addr->findChild<QAbstractButton*>("button2"), Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return w.isVisible(); }));
  EXPECT_EQ(w.gatewayField()->text(), "other.example");
  EXPECT_EQ(state::CurrentServer(ServerList()), " new.example ") << "cancel writes nothing";
}

// A whole login: the gateway's certificate is pinned so no trust question comes, the client
// installs and starts the tunnel, then a tray logout returns it to idle and tells the gateway
// exactly once.
TEST_F(GuiTest, LogsInThroughTheGatewayAndOut) {
  // Only root enters its own network namespace, which matches RoadGateway enabling the tunnel side
  // only for root.
  if (geteuid() == 0) {
    ASSERT_TRUE(test::EnterFreshNetworkNamespace());
  }
  test::TestGateway gateway(RoadGateway(test::RoadScenario().Json()));
  ASSERT_TRUE(gateway.running());
  gateway::TrustStore::FromEnvironment().Pin("localhost", gateway.httpsPort(), gateway.Fingerprint());
  BoxWatcher boxes;
  MainWindow& w = Start();
  ClickLogin(w, gateway);
  // The login button turning disabled shows the login has started before the long wait for the
  // success balloon.
  ASSERT_TRUE(WaitFor([&] { return !w.loginButton()->isEnabled(); }));
  ASSERT_TRUE(WaitFor([&] { return w.tray().lastBalloonText() == "SSL隧道客户端成功启动！"; }, 60000))
      << "last balloon: " << w.tray().lastBalloonText().toStdString();
  EXPECT_EQ(w.tray().iconId(), app::kIconConnected);
  EXPECT_EQ(w.state(), app::ConnectionState::kConnected);
  EXPECT_TRUE(w.isMinimized() || !w.isVisible()) << "the main window makes way for the tunnel";
  QWidget* progress = w.window(ModelessWindow::kProgbar);
  ASSERT_NE(progress, nullptr);
  EXPECT_TRUE(progress->isVisible());
  ASSERT_TRUE(WaitFor([&] { return w.window(ModelessWindow::kNotify) != nullptr; }));
  EXPECT_TRUE(static_cast<CNotifyDlg*>(w.window(ModelessWindow::kNotify))->notice().contains("维护通知"));
  // With the gateway pinned, the only box expected is the installation question; Describe lists
  // every box seen when the count differs.
  ASSERT_EQ(boxes.count(), 1u) << Describe(boxes.seen());
  EXPECT_EQ(boxes.seen()[0].text, "您还没有安装SSL VPN 插件，点击确定开始安装!") << "the first login installs the tunnel";

  // The state turns idle on the window thread; clean-up and the logout request run on a worker,
  // hence the separate wait for CleanedUp.
  w.OnTrayCommand(TrayCommand::kLogout);
  ASSERT_TRUE(WaitFor([&] { return w.state() == app::ConnectionState::kIdle; }));
  EXPECT_EQ(w.tray().lastBalloonText(), "成功注销...");
  EXPECT_EQ(w.tray().iconId(), app::kIconDisconnected);
  EXPECT_TRUE(w.isVisible() && !w.isMinimized());
  EXPECT_TRUE(w.loginButton()->isEnabled());
  EXPECT_EQ(w.window(ModelessWindow::kProgbar), nullptr) << "forgotten at logout";
  ASSERT_TRUE(WaitFor([&] { return w.core().CleanedUp(); })) << "the clean-up and the logout follow on a worker";
  int logouts = 0;
  // Each raw request containing "oper=logout" counts once; exactly one proves the logout is sent
  // once.
  for (const auto& request : gateway.RawRequests()) logouts += request.find("oper=logout") != std::string::npos;
  EXPECT_EQ(logouts, 1);
}

TEST_F(GuiTest, AGatewayThatStallsNeverHoldsTheWindow) {
  if (geteuid() == 0) {
    ASSERT_TRUE(test::EnterFreshNetworkNamespace());
  }
  // Connected, and then the notices exchange (which follows the tunnel launch) never answers.
  test::RoadScenario s;
  // The notices exchange is the one that stalls; the login and tunnel start proceed normally.
  s.notice = R"({"stall": true})";
  test::TestGateway gateway(RoadGateway(s.Json()));
  ASSERT_TRUE(gateway.running());
  gateway::TrustStore::FromEnvironment().Pin("localhost", gateway.httpsPort(), gateway.Fingerprint());
  BoxWatcher boxes;
  MainWindow& w = Start();
  ClickLogin(w, gateway);
  // `asked` scans every request the gateway has recorded so far for a substring.
  auto asked = [&](const char* what) {
    for (const auto& r : gateway.RawRequests())
      if (r.find(what) != std::string::npos) return true;
    return false;
  };
  // A recorded getnoti request shows the client has reached the stalled exchange.
  ASSERT_TRUE(WaitFor([&] { return asked("oper=getnoti"); }, 60000)) << Describe(boxes.seen());

  // While the exchange stalls, the window thread goes on: a timer fires, typing reaches a field.
  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  // Ten ticks at 20 ms need at least 200 ms of the window thread's loop running during the stall.
  timer.start(20);
  EXPECT_TRUE(WaitFor([&] { return ticks >= 10; }, 10000));
  QTest::keyClicks(w.accountPage()->account(), "x");
  // "u1" comes from ClickLogin, and the typed "x" is appended after it.
  EXPECT_EQ(w.accountPage()->account()->text(), "u1x");
  EXPECT_EQ(w.state(), app::ConnectionState::kConnected);

  // The tray's logout is taken at once, and the stalled exchange ends with the road.
  w.OnTrayCommand(TrayCommand::kLogout);
  // Idle is reached even though the notices exchange never answered.
  ASSERT_TRUE(WaitFor([&] { return w.state() == app::ConnectionState::kIdle; }));
  EXPECT_TRUE(w.loginButton()->isEnabled());
  // The stalled exchange no longer holds the worker: clean-up finishes and the logout request
  // reaches the gateway.
  ASSERT_TRUE(WaitFor([&] { return w.core().CleanedUp() && asked("oper=logout"); }));
}

// Each case logs in, waits for a stage, then signals this process; the client must end as closed
// only after clean-up, leaving no tunnel processes, no installer and, once connected, one logout
// request.
TEST_F(GuiTest, ASignalClosesTheClientAfterItsConnectionIsCleanedUp) {
  if (geteuid() == 0) {
    ASSERT_TRUE(test::EnterFreshNetworkNamespace());
  }
  // The tunnel processes are looked for under this test's installed package directory.
  const auto packageDir = test::InstalledPackageDir(home_.path());
  // `where` names the trace and, by its "connected" prefix, turns on the logout count; `pinned`
  // false lets the trust question appear; a null `reached` means the signal is sent from the box
  // hook.
  struct Case {
    const char* where;
    int signal;
    bool pinned;
    std::function<void(test::RoadScenario&)> scenario;
    std::function<bool(MainWindow&, const BoxWatcher&)> reached;
  };
  const Case cases[] = {
      // The package is not installed yet: the first case installs it.
      {"an installer that sleeps", SIGTERM, true,
       [](test::RoadScenario& s) {
         // The installer sleeps, so the signal arrives while installation is still running; its
         // pid is read from a file under the test home.
         s.package = test::kSleepingInstaller;
       },
       [this](MainWindow&, const BoxWatcher&) { return test::SleepingInstallerPid(home_.path()) > 0; }},
      {"the SMS window", SIGINT, true,
       [](test::RoadScenario& s) {
         // The login reply sets the CheckSMS cookie, which leads the client to its SMS window.
         s.login = R"({"headers": [["Set-Cookie", "UserName=u1; path=/"], ["Set-Cookie", "CheckSMS=1; path=/"]],
                       "body": "<html>VPN开启了短信校验<br>短信校验码已经发往您的手机</html>"})";
       },
       [](MainWindow& w, const BoxWatcher&) {
         QWidget* sms = w.window(ModelessWindow::kSmsCheck);
         return sms && sms->isVisible();
       }},
      // The question is a modal box: the signal comes while it is open.
      {"the certificate question", SIGINT, false, [](test::RoadScenario&) {}, nullptr},
      {"connected", SIGTERM, true, [](test::RoadScenario&) {},
       [](MainWindow& w, const BoxWatcher&) { return w.state() == app::ConnectionState::kConnected; }},
      // The desktop session went.
      {"connected, then a hang-up", SIGHUP, true, [](test::RoadScenario&) {},
       [](MainWindow& w, const BoxWatcher&) { return w.state() == app::ConnectionState::kConnected; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    test::RoadScenario s;
    c.scenario(s);
    // The pid file from an earlier case is removed, so a pid found later belongs to this case's
    // installer.
    std::filesystem::remove(test::SleepingInstallerPidFile(home_.path()));
    test::TestGateway gateway(RoadGateway(s.Json()));
    ASSERT_TRUE(gateway.running());
    if (c.pinned) gateway::TrustStore::FromEnvironment().Pin("localhost", gateway.httpsPort(), gateway.Fingerprint());
    // The previous case's client is ended before Start replaces `app_`.
    if (app_) app_->ExitInstance();
    BoxWatcher boxes;  // the first login's question about installing the tunnel is answered
    MainWindow& w = Start();
    if (!c.reached) {
      boxes.onSeen = [&](const BoxWatcher::Seen& seen) {
        // The hook fires on the box showing "SHA-256", the trust question, and signals the process
        // while that box is open.
        if (seen.text.find("SHA-256") != std::string::npos) kill(getpid(), c.signal);
      };
    }
    ClickLogin(w, gateway);
    if (c.reached) {
      ASSERT_TRUE(WaitFor([&] { return c.reached(w, boxes); }, 60000));
      // The signal goes to this process and is received by the TerminationSignals object made in
      // main.
      kill(getpid(), c.signal);
    }
    // `endReason` is set once the client decides to end; 30 s covers the clean-up before it.
    ASSERT_TRUE(WaitFor([&] { return w.endReason().has_value(); }, 30000));
    EXPECT_EQ(w.endReason(), app::EndReason::kClosed);
    EXPECT_TRUE(w.core().CleanedUp()) << "the client ends after the clean-up";
    EXPECT_FALSE(platform::IsProcessRunning("sslvpn", packageDir)) << "no tunnel left";
    EXPECT_FALSE(platform::IsProcessRunning("SSLVPNCP", packageDir));
    // A zero pid means no installer was recorded in this case, so the check is skipped.
    if (const pid_t installer = test::SleepingInstallerPid(home_.path())) {
      EXPECT_TRUE(test::ProcessGone(installer)) << "the installer was ended";
    }
    if (std::string(c.where).starts_with("connected")) {
      int logouts = 0;
      for (const auto& request : gateway.RawRequests()) logouts += request.find("oper=logout") != std::string::npos;
      EXPECT_EQ(logouts, 1) << "the gateway is told";
    }
    // The application's end reached the loops; the next test's loops run again.
    QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
  }
}

TEST_F(GuiTest, TheServerAddressWindowOffersTheFirstAddressWhenNoneIsMarked) {
  // No marked line: the window opens at start-up with the first address of its sorted list.
  test::WriteFile(ServerList(), "vpn.example\r\r\nb.example\r\r\nA.example\r\r\n");
  MainWindow& w = Start();
  ASSERT_TRUE(WaitFor([&] { return w.window(ModelessWindow::kServerAddr) != nullptr; }));
  auto* addr = static_cast<CServerAddr*>(w.window(ModelessWindow::kServerAddr));
  ASSERT_TRUE(WaitFor([&] { return addr->isVisible(); }));
  ASSERT_EQ(addr->combo()->count(), 3);
  EXPECT_EQ(addr->combo()->currentIndex(), 0);
  EXPECT_EQ(addr->combo()->currentText(), "A.example");

  // Confirmed as offered, it becomes the marked address.
  QTest::mouseClick(addr->findChild<QAbstractButton*>("button1"), Qt::LeftButton);
  EXPECT_TRUE(WaitFor([&] { return w.gatewayField()->text() == "A.example"; }))
      << w.gatewayField()->text().toStdString();
  EXPECT_FALSE(addr->isVisible());
  EXPECT_EQ(state::CurrentServer(ServerList()), "A.example");

  // An empty list leaves nothing in the field.
  test::WriteFile(ServerList(), "");
  QTest::mouseClick(w.changeServerButton(), Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return addr->isVisible(); }));
  EXPECT_EQ(addr->combo()->count(), 0);
  EXPECT_EQ(addr->combo()->currentText(), "");
}

}  // namespace
}  // namespace tessaly::windows

int main(int argc, char** argv) {
  // The function's static object is built on its first call; calling it here builds it ahead of
  // every Qt or test thread.
  tessaly::windows::TerminationSignals();  // before any thread exists
  // The offscreen platform is only a default; a platform already set in the environment is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  qunsetenv("DBUS_SESSION_BUS_ADDRESS");  // balloons stay in the test, not on a desktop
  tessaly::test::EnsureRuntimeDirectory("/tmp/tessaly-gui-test-runtime");
  QApplication application(argc, argv);
  // The tests hide the main window while other windows show, so closing the last window must not
  // end the application.
  QApplication::setQuitOnLastWindowClosed(false);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// The trust question: a reflex refuses. Enter, Escape and closing the box say No; only a click on
// Yes trusts. The fingerprint is shown in groups.
#include "windows/message_boxes.h"

namespace tessaly::windows {
namespace {

// For each reflex a 10 ms timer finds the visible QMessageBox, records its text and acts on it,
// while RunTrustQuestion blocks until the box ends and reports whether the certificate was
// trusted.
TEST(TrustQuestionBox, EnterEscapeAndClosingRefuseOnlyYesTrusts) {
  // With 64 'c' characters, the grouped fingerprint must contain "CC:CC:CC": upper case, joined
  // with colons.
  const std::string fingerprint(64, 'c');
  auto cert = gateway::CertificateInfo{fingerprint, "CN=gateway.test", "CN=gateway.test", "", ""};
  const gateway::TrustQuestion question{"gateway.test:443", cert,
                                        "指纹 (SHA-256)：" + gateway::GroupedFingerprint(fingerprint), "SSL VPN"};
  // Enter is the keypad key and Return the main one, so both are tried.
  enum class Reflex { kEnter, kReturn, kEscape, kClose, kClickYes };
  const struct {
    Reflex reflex;
    bool trusted;
  } cases[] = {{Reflex::kEnter, false}, {Reflex::kReturn, false}, {Reflex::kEscape, false},
               {Reflex::kClose, false}, {Reflex::kClickYes, true}};
  for (const auto& c : cases) {
    std::string shown;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box || !box->isVisible()) continue;
        // The timer stops before acting, so the same box is not handled twice while the question
        // is still open.
        timer.stop();
        shown = box->text().toStdString();
        switch (c.reflex) {
          case Reflex::kEnter: QTest::keyClick(box, Qt::Key_Enter); break;
          case Reflex::kReturn: QTest::keyClick(box, Qt::Key_Return); break;
          case Reflex::kEscape: QTest::keyClick(box, Qt::Key_Escape); break;
          case Reflex::kClose: box->close(); break;
          case Reflex::kClickYes: box->button(QMessageBox::Yes)->click(); break;
        }
      }
    });
    timer.start(10);
    // Each reflex except a click on Yes must return false; a failure reports the reflex's index.
    EXPECT_EQ(RunTrustQuestion(question, nullptr), c.trusted) << static_cast<int>(c.reflex);
    EXPECT_NE(shown.find("CC:CC:CC"), std::string::npos) << shown;
  }
}

}  // namespace
}  // namespace tessaly::windows
