// Pictures of the desktop client for the README: the main window idle, during the login and
// connected, the server address window and every information window, driven against the test
// gateway. Run by
// `make screenshots` under Xvfb (as root in a network namespace of its own, like the demo).
//   tessaly_screenshots OUTPUT_DIR
#include <QApplication>
#include <QLineEdit>
#include <QPixmap>
#include <QTest>
#include <QTimer>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "gateway/trust.h"
#include "road/road_support.h"
#include "state/server_list.h"
#include "support/box_watcher.h"
#include "support/memory_secrets.h"
#include "support/package_processes.h"
#include "support/test_gateway.h"
#include "support/tcp_echo.h"
#include "support/test_util.h"
#include "tessaly/version.h"
#include "windows/about_window.h"
#include "windows/resource_window.h"
#include "windows/tessaly_app.h"

using namespace tessaly;

namespace {

// Some bytes echoed across the tunnel by the host behind the gateway's tunnel side.
void SendIntoTheTunnel() { test::TcpEcho("198.51.100.1", 7, std::string(1 << 20, 'x')); }

bool Save(QWidget* widget, const std::filesystem::path& path) {
  QApplication::processEvents();
  const bool saved = widget->grab().save(QString::fromStdString(path.string()), "PNG");
  std::printf("%s %s\n", saved ? "wrote" : "could not write", path.c_str());
  return saved;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tessaly_screenshots OUTPUT_DIR\n");
    return 2;
  }
  const std::filesystem::path out = argv[1];
  std::filesystem::create_directories(out);
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);

  test::TempDir home, client;
  test::ScopedEnv homeEnv("TESSALY_HOME", home.path().string());
  std::filesystem::create_directories(client / "config");
  test::RoadScenario scenario;
  scenario.version = R"({"body": "1.0.4.1\r\n", "delay_ms": 3000})";  // time to see the login under way
  // As root the gateway has its tunnel side, so the tunnel comes up for real.
  test::TestGateway::Options options;
  options.scenarioJson = scenario.Json();
  options.tunnel = geteuid() == 0;
  test::TestGateway gateway(options);
  if (!gateway.running()) return 1;
  const std::string address = "localhost:" + std::to_string(gateway.httpsPort());
  gateway::TrustStore::FromEnvironment().Pin("localhost", gateway.httpsPort(), gateway.Fingerprint());
  state::ConfirmServer(client / "config/server.tmp", {"vpn.example.com"}, address);

  test::MemorySecrets secrets;
  test::BoxWatcher boxes;  // the installation question is answered OK
  windows::CTessalyApp app;
  if (!app.InitInstance({platform::Registry::FromEnvironment(), platform::StateRoots::FromEnvironment(),
                         platform::ClientPaths::Under(client.path()), &secrets, TESSALY_CLI, kClientVersion}))
    return 1;
  windows::MainWindow& w = *app.mainWindow();
  w.accountPage()->account()->setText("demo");
  w.accountPage()->password()->setText("demo-password");
  QTest::qWait(300);
  bool ok = Save(&w, out / "main-idle.png");

  QTest::mouseClick(w.changeServerButton(), Qt::LeftButton);
  QTest::qWait(300);
  if (QWidget* addr = w.window(app::ModelessWindow::kServerAddr)) {
    ok = Save(addr, out / "server-address.png") && ok;
    QMetaObject::invokeMethod(addr, "reject");
  }
  QTest::qWait(300);

  QTest::mouseClick(w.loginButton(), Qt::LeftButton);
  QTest::qWait(1600);  // the status line's dots move on
  ok = Save(&w, out / "main-login.png") && ok;

  const bool connected =
      QTest::qWaitFor([&] { return w.tray().lastBalloonText() == "SSL隧道客户端成功启动！"; }, 30000);
  std::printf("connected: %s\n", connected ? "yes" : "no");
  QTest::qWait(500);
  ok = connected && Save(&w, out / "main-connected.png") && ok;
  if (QWidget* progress = w.window(app::ModelessWindow::kProgbar)) ok = Save(progress, out / "progress.png") && ok;
  if (QWidget* notices = w.window(app::ModelessWindow::kNotify)) {
    QTest::qWait(1000);  // the slide ends
    ok = Save(notices, out / "notices.png") && ok;
  }

  // The progress window goes once the tunnel is up; then the status window's counters have
  // something to count.
  const bool up = QTest::qWaitFor([&] {
    QWidget* progress = w.window(app::ModelessWindow::kProgbar);
    return !progress || !progress->isVisible();
  }, 30000);
  std::printf("tunnel up: %s\n", up ? "yes" : "no");
  SendIntoTheTunnel();
  w.OnTrayCommand(windows::TrayCommand::kConnectionInfo);
  QTest::qWait(2500);  // a refresh after the traffic
  if (QWidget* status = w.window(app::ModelessWindow::kState)) ok = Save(status, out / "status.png") && ok;

  w.OnTrayCommand(windows::TrayCommand::kResources);
  const bool listed = QTest::qWaitFor([&] {
    auto* resources = static_cast<windows::CResourceDlg*>(w.window(app::ModelessWindow::kResource));
    return resources && resources->list(1075)->rowCount() > 0;
  }, 10000);
  if (QWidget* resources = w.window(app::ModelessWindow::kResource)) ok = listed && Save(resources, out / "resources.png") && ok;

  w.OnTrayCommand(windows::TrayCommand::kLogViewer);
  QTest::qWait(500);
  if (QWidget* log = w.window(app::ModelessWindow::kSyslog)) ok = Save(log, out / "log-viewer.png") && ok;

  w.OnTrayCommand(windows::TrayCommand::kSettings);
  QTest::qWait(300);
  if (QWidget* settings = w.window(app::ModelessWindow::kSetting)) ok = Save(settings, out / "settings.png") && ok;

  // The About window is modal: it is drawn and closed from a timer while it runs.
  bool about = false;
  QTimer::singleShot(800, [&] {
    for (QWidget* top : QApplication::topLevelWidgets())
      if (auto* dialog = qobject_cast<windows::CAboutDlg2*>(top); dialog && dialog->isVisible()) {
        about = Save(dialog, out / "about.png");
        dialog->accept();
      }
  });
  w.OnTrayCommand(windows::TrayCommand::kAbout);
  ok = QTest::qWaitFor([&] { return about; }, 5000) && ok;

  w.OnTrayCommand(windows::TrayCommand::kLogout);
  ok = QTest::qWaitFor([&] { return w.state() == app::ConnectionState::kIdle; }, 10000) && ok;
  w.ShowSmsWindow();
  QTest::qWait(300);
  if (QWidget* sms = w.window(app::ModelessWindow::kSmsCheck)) {
    ok = Save(sms, out / "sms.png") && ok;
    sms->hide();
  }
  app.ExitInstance();
  test::EndPackageProcesses(test::InstalledPackageDir(home.path()));
  return ok ? 0 : 1;
}
