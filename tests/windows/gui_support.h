#pragma once
// The desktop client in a test: its own state, the test's secrets, and the waits the GUI tests
// share. The test binary's main makes the QApplication under the offscreen platform.
#include <QTest>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/signals.h"
#include "support/box_watcher.h"
#include "support/memory_secrets.h"
#include "support/package_processes.h"
#include "support/test_gateway.h"
#include "support/test_util.h"
#include "tessaly/version.h"
#include "windows/tessaly_app.h"

namespace tessaly::windows {

using test::BoxWatcher;

inline std::string Describe(const std::vector<BoxWatcher::Seen>& seen) {
  std::string out;
  for (const auto& s : seen) out += "[" + s.title + "] " + s.text + "\n";
  return out;
}

inline bool WaitFor(const std::function<bool()>& condition, int ms = 15000) { return QTest::qWaitFor(condition, ms); }

// SIGINT and SIGTERM of this process, as the desktop client takes them.
inline platform::TerminationSignals& TerminationSignals() {
  static platform::TerminationSignals termination;
  return termination;
}

class GuiTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(client_ / "config"); }
  void TearDown() override {
    if (app_) app_->ExitInstance();
    app_.reset();
    test::EndPackageProcesses(test::InstalledPackageDir(home_.path()));  // only what this test installed
  }
  app::ClientEnvironment Env() {
    return {platform::Registry::FromEnvironment(), platform::StateRoots::FromEnvironment(),
            platform::ClientPaths::Under(client_.path()), &secrets_, TESSALY_CLI, kClientVersion};
  }
  MainWindow& Start() {
    app_ = std::make_unique<CTessalyApp>();
    EXPECT_TRUE(app_->InitInstance(Env(), &TerminationSignals()));
    return *app_->mainWindow();
  }
  // The account u1 with password pw at the test gateway, and a click on the login button.
  static void ClickLogin(MainWindow& w, const test::TestGateway& gateway) {
    w.gatewayField()->setText(QString("localhost:%1").arg(gateway.httpsPort()));
    w.accountPage()->account()->setText("u1");
    w.accountPage()->password()->setText("pw");
    QTest::mouseClick(w.loginButton(), Qt::LeftButton);
  }
  // The test gateway for a login's whole road: as root with its tunnel side, so that the tunnel
  // comes up for real (the test then runs in a network namespace of its own).
  static test::TestGateway::Options RoadGateway(const std::string& scenarioJson) {
    test::TestGateway::Options options;
    options.scenarioJson = scenarioJson;
    options.tunnel = geteuid() == 0;
    return options;
  }
  std::filesystem::path ServerList() const { return client_ / "config/server.tmp"; }
  std::filesystem::path LoginInfo() const { return client_ / "config/logininfo.tmp"; }

  test::TempDir home_, client_;
  test::ScopedEnv homeEnv_{"TESSALY_HOME", home_.path().string()};
  test::MemorySecrets secrets_;
  std::unique_ptr<CTessalyApp> app_;
};

}  // namespace tessaly::windows
