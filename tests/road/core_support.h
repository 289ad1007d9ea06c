#pragma once
// The core driven in this process against the test gateway: a front-end that records what it is
// told, and a fixture that logs in through the real road on a clock that runs ahead.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/connection.h"
#include "gateway/trust.h"
#include "road/road_support.h"
#include "support/fast_clock.h"
#include "support/no_secrets.h"
#include "support/package_processes.h"
#include "support/recording_boxes.h"
#include "support/test_util.h"
#include "tessaly/version.h"

namespace tessaly::test {

class RecordingFrontEnd : public app::FrontEnd {
 public:
  std::vector<std::string> statuses, balloons, notices, progress;
  std::vector<app::ResourceLists> resources;
  int progressShown = 0, progressDone = 0;
  std::vector<app::ConnectionState> states;
  std::vector<app::EndReason> ends;
  bool loginEnabled = true;
  int smsWindows = 0;
  void TrayChanged(const app::TrayRecord& t) override { balloons.push_back(t.balloonTitle + "|" + t.balloonText); }
  void StatusChanged(const std::string& text) override { statuses.push_back(text); }
  void LoginEnabled(bool e) override { loginEnabled = e; }
  void MainWindowShown(bool) override {}
  void GatewayFieldChanged(const std::string&) override {}
  void ShowProgress() override { ++progressShown; }
  void ProgressChanged(const std::string& text) override { progress.push_back(text); }
  void ProgressDone() override { ++progressDone; }
  void ResourcesChanged(const app::ResourceLists& lists) override { resources.push_back(lists); }
  void ShowNotice(const std::string& text) override { notices.push_back(text); }
  void ShowSmsWindow() override { ++smsWindows; }
  void CloseInformationWindows() override {}
  void ForgetInformationWindows() override {}
  void StateChanged(app::ConnectionState s) override { states.push_back(s); }
  void EndApplication(app::EndReason reason) override { ends.push_back(reason); }

  app::ConnectionState state() const { return states.empty() ? app::ConnectionState::kIdle : states.back(); }
};

// A login through the core, on the test clock, with this test's state and the gateway pinned.
class CoreRoadTest : public RoadTest {
 protected:
  void TearDown() override {
    loop_.Quit();
    dlg_.reset();  // ends its workers and its clean-ups
    EndPackageProcesses(InstalledPackageDir(home_.path()));
    RoadTest::TearDown();
  }
  app::CTessalyDlg& Dlg() {
    if (!dlg_) {
      app::ClientEnvironment env{platform::Registry::FromEnvironment(), platform::StateRoots::FromEnvironment(),
                                 platform::ClientPaths::Under(client_.path()), &secrets_, TESSALY_CLI, kClientVersion,
                                 &clock_};
      dlg_ = std::make_unique<app::CTessalyDlg>(loop_, frontEnd_, std::move(env));
    }
    return *dlg_;
  }
  // Starts the gateway and the login, as the button does.
  void Login(const RoadScenario& s, const std::string& user = "u1") {
    StartGateway(s.Json());
    gateway::TrustStore(platform::Registry::FromEnvironment()).Pin("localhost", gateway_->httpsPort(), gateway_->Fingerprint());
    app::CTessalyDlg& dlg = Dlg();
    dlg.m_form = {Gateway(), user, "pw"};
    dlg.OnBnClickedLogin();
  }
  // Runs the window thread until `done` holds; a ticker makes sure it is asked at least every
  // few milliseconds, also while nothing else happens on the loop.
  bool RunUntil(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(120)) {
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
      while (!stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        loop_.Post([] {});
      }
    });
    const bool reached = loop_.RunUntil(done, bound);
    stop = true;
    ticker.join();
    return reached;
  }
  bool Requested(const std::string& what) const { return Count(what) > 0; }
  bool PackageRunning() const {
    const auto dir = InstalledPackageDir(home_.path());
    return platform::IsProcessRunning("sslvpn", dir) || platform::IsProcessRunning("SSLVPNCP", dir);
  }

  ScopedEnv homeEnv_{"TESSALY_HOME", home_.path().string()};
  NoSecrets secrets_;
  RecordingMessageBoxes boxes_{platform::MbAnswer::kYes};
  FastClock clock_;
  app::PlainEventLoop loop_;
  RecordingFrontEnd frontEnd_;
  std::unique_ptr<app::CTessalyDlg> dlg_;
};

}  // namespace tessaly::test
