// Driver installs with the stand-in installers the test gateway serves: what runs, how often, what
// the user is told, and that no installer copy stays behind.
#include "app/key_driver.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "gateway/trust.h"
#include "support/fast_clock.h"
#include "support/recording_boxes.h"
#include "support/scoped_user.h"
#include "support/test_gateway.h"

namespace tessaly::app {
namespace {

// The cases pass these CSP names to EnsureKeyDriver. Appended to kProvider, the same names give
// the key whose "Image Path" value a finished install leaves behind.
constexpr const char* kEpassCsp = "FTSafe ePass1000 RSA Cryptographic Service Provider";
constexpr const char* kGeaCsp = "General Cryptographic Service Provider 23208";
// The trailing backslash lets a plain concatenation such as std::string(kProvider) + kGeaCsp form
// the full provider key path.
constexpr const char* kProvider = "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\";

using Box = std::pair<std::string, std::string>;  // text, caption

// Real waits for the installers, pauses that cost nothing and are remembered.
class PauseClock final : public platform::Clock {
 public:
  // Now and WallNow run ahead of the real clocks by the total of every pause taken. Code that
  // pauses and then looks at the time sees the pause as passed, while real waits for installer
  // processes still take real time.
  TimePoint Now() override { return std::chrono::steady_clock::now() + std::chrono::milliseconds(aheadMs_.load()); }
  std::chrono::system_clock::time_point WallNow() override {
    return std::chrono::system_clock::now() + std::chrono::milliseconds(aheadMs_.load());
  }
  bool Sleep(std::chrono::milliseconds duration, platform::CancelToken* cancel) override {
    // Only a cancel already set at the call returns true, and that pause is not recorded.
    // Otherwise the pause is logged, the offset grows, and the call returns false at once.
    if (cancel && cancel->cancelled()) return true;
    // pauses_ is read through pauses() and may be written from another thread, so it is locked.
    // aheadMs_ is atomic so Now can read it without the lock.
    std::lock_guard lock(mutex_);
    pauses_.push_back(duration);
    aheadMs_ += duration.count();
    return false;
  }
  void WaitForEvents(std::chrono::milliseconds slice,
                     const std::function<bool(std::chrono::milliseconds)>& wait) override {
    // One call with the whole slice and no pausing, so waiting for events still takes real time.
    wait(slice);
  }
  std::vector<std::chrono::milliseconds> pauses() const {
    // Returns a copy taken under the lock, so a test can compare counts from before and after a
    // call.
    std::lock_guard lock(mutex_);
    return pauses_;
  }

 private:
  std::atomic<int64_t> aheadMs_{0};
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> pauses_;
};

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  // The next search starts just past the inserted text, so a replacement that contains `from` is
  // not replaced again. For example, Replace("aa", "a", "aa") finds 0 and gives "aaa", then finds
  // 2 and gives "aaaa", then searches from 4 and stops.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A stand-in installer made for this test, from its template.
std::string Installer(const std::string& name, const std::string& libraryDir, const std::string& module,
                      const std::string& csp = kGeaCsp) {
  // Reads the template from TESSALY_INSTALLERS_DIR and fills its four placeholders. The result is
  // the script the gateway serves.
  std::string script = test::ReadFile(std::filesystem::path(TESSALY_INSTALLERS_DIR) / name);
  script = Replace(script, "@TESSALY_CLI@", TESSALY_CLI);
  script = Replace(script, "@KEY_LIBRARY_DIR@", libraryDir);
  script = Replace(script, "@PKCS11_MODULE@", module);
  return Replace(script, "@CSP_NAME@", csp);
}

class KeyDriverTest : public ::testing::Test {
 protected:
  // The gateway serves both installers from files the test writes (a path it does not serve: 404).
  void Start(bool serveEpass = true, bool serveGea = true) {
    // A comma goes in only when the gea route follows the epass route, so either route alone still
    // forms a valid JSON list.
    std::string routes;
    if (serveEpass)
      routes += R"({"path": "/software/epass1000_windows_x86.exe", "response": {"body_file": ")" +
                (served_ / "epass").string() + R"("}})";
    if (serveGea)
      routes += std::string(routes.empty() ? "" : ", ") + R"({"path": "/sm1key.exe", "response": {"body_file": ")" +
                (served_ / "gea").string() + R"("}})";
    // emplace destroys any gateway from an earlier Start before it builds the new one.
    gateway_.emplace(test::TestGateway::Options{R"({"routes": [)" + routes + "]}"});
    ASSERT_TRUE(gateway_->running());
    // The fingerprint is pinned for gateway.test on this gateway's HTTPS port, in the same
    // registry that Ensure later passes to EnsureKeyDriver.
    gateway::TrustStore(registry_).Pin("gateway.test", gateway_->httpsPort(), gateway_->Fingerprint());
  }
  // The routes name these files as bodies, and the tests write them after Start. So what is served
  // can change between cases without a new gateway.
  void Serve(const std::string& which, const std::string& script) { test::WriteFile(served_ / which, script); }
  // Installers that only count their runs (in runs.txt), and exit with `code`.
  std::string Counting(int code) const {
    // Each run appends one "run" line to runs.txt under home_, which is what Runs() counts.
    return "#!/bin/sh\necho run >> '" + (home_ / "runs.txt").string() + "'\nexit " + std::to_string(code) + "\n";
  }
  size_t Runs() const {
    // When runs.txt is missing the stream yields no lines, so Runs() reports zero.
    std::ifstream in(home_ / "runs.txt");
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  int Ensure(const std::string& csp, platform::CancelToken* cancel = nullptr) {
    // Passes the fixture's registry, appdata directory and PauseClock, so the tests can inspect
    // registry writes, the downloaded copy and the pauses.
    return EnsureKeyDriver(gateway_->Address(), csp, registry_, appdata_, clock_, cancel);
  }
  std::vector<Box> Boxes() const {
    std::vector<Box> out;
    for (const auto& b : boxes_.boxes()) out.emplace_back(b.text, b.caption);
    return out;
  }
  size_t Downloads() const {
    size_t n = 0;
    // Only requests that start with "GET " count as downloads.
    for (const auto& r : gateway_->RawRequests()) n += r.starts_with("GET ");
    return n;
  }
  // std::filesystem::is_empty throws when appdata_ does not exist, so the tests call exists first
  // where that is in doubt.
  bool AppdataEmpty() const { return std::filesystem::is_empty(appdata_); }
  std::optional<std::string> Text(const std::string& key, const std::string& name) const {
    // Gives nullopt both for a missing key and for a missing value, so "not installed" compares
    // equal to nullopt either way.
    auto k = registry_.OpenKey(platform::Hive::kLocalMachine, key);
    return k ? k->ReadText(name) : std::nullopt;
  }

  test::TempDir home_;
  // Members initialize in declaration order. TESSALY_HOME is therefore set before served_,
  // appdata_ and registry_ are built from home_ and the environment.
  test::ScopedEnv env_{"TESSALY_HOME", home_.path().string()};
  // served_ is created at once so Serve can write before any gateway starts. appdata_ is not
  // created here.
  std::filesystem::path served_ = [this] {
    std::filesystem::create_directories(home_ / "served");
    return home_ / "served";
  }();
  std::filesystem::path appdata_ = home_ / "appdata";
  platform::Registry registry_ = platform::Registry::FromEnvironment();
  test::RecordingMessageBoxes boxes_;
  PauseClock clock_;
  std::optional<test::TestGateway> gateway_;
};

TEST_F(KeyDriverTest, AMissingDriverIsInstalledByOneRun) {
  struct Case {
    std::string csp;
    std::string served;  // which installer the gateway is asked for
    std::string target;
    std::string key, name, value;  // what the installer registered
  };
  // The third case spells the CSP name in lower case and still gets the second installer. The
  // first case installs through the "Path" value under the "USB Token 1000" key rather than a
  // provider key.
  const Case cases[] = {
      {"ePass1000 Private", "epass", "/software/epass1000_windows_x86.exe", "SOFTWARE\\USB Token 1000", "Path",
       "/opt/epass/lib"},
      {kEpassCsp, "epass", "/software/epass1000_windows_x86.exe", std::string(kProvider) + kEpassCsp, "Image Path",
       "/opt/epass/pkcs11.so"},
      {"general cryptographic service provider 23208", "gea", "/sm1key.exe", std::string(kProvider) + kGeaCsp,
       "Image Path", "/opt/gea/pkcs11.so"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.csp);
    // Removes what the previous case's installer registered, so each case starts with no driver.
    registry_.DeleteKey(platform::Hive::kLocalMachine, "SOFTWARE");  // what the case before installed
    Start();
    Serve("epass", Installer("epass1000_windows_x86.exe", "/opt/epass/lib", "/opt/epass/pkcs11.so"));
    Serve("gea", Installer("sm1key.exe", "", "/opt/gea/pkcs11.so"));
    // The clock keeps its pauses across cases, so counts are taken as differences.
    const size_t pausesBefore = clock_.pauses().size();

    EXPECT_EQ(Ensure(c.csp), 0);
    EXPECT_EQ(Text(c.key, c.name), c.value);
    EXPECT_EQ(Boxes(), std::vector<Box>{});
    ASSERT_EQ(gateway_->RawRequests().size(), 1u);
    EXPECT_TRUE(gateway_->RawRequests()[0].starts_with("GET " + c.target + " HTTP/1.1\r\n"));
    EXPECT_EQ(clock_.pauses().size() - pausesBefore, 1u) << "one pause after the run, then the driver is there";
    EXPECT_EQ(clock_.pauses().back(), std::chrono::milliseconds(3000));
    EXPECT_TRUE(AppdataEmpty()) << "the installer is deleted";

    // Now installed: nothing is fetched or run again.
    EXPECT_EQ(Ensure(c.csp), 0);
    EXPECT_EQ(gateway_->RawRequests().size(), 1u);
    // The next iteration's Start builds its own gateway.
    gateway_.reset();
  }
  // Only the first case writes this entry, and the second case's DeleteKey removes it. The last
  // installer, filled with an empty library directory, writes none.
  EXPECT_EQ(Text("SOFTWARE\\USB Token 1000", "Path"), std::nullopt) << "the last case's installer made no key-file entry";
}

TEST_F(KeyDriverTest, DriversItCannotInstallOrNeedNotInstall) {
  Start();
  Serve("epass", Counting(0));
  Serve("gea", Counting(0));
  // An entry under Wow6432Node already counts as installed for "ePass1000 Private". The other
  // names match no installer, including the second provider's name without its number, so every
  // case returns 0 with no download or run.
  ASSERT_EQ(registry_.SetText(platform::Hive::kLocalMachine, "SOFTWARE\\Wow6432Node\\USB Token 1000", "Path", "/x"),
            platform::kRegOk);
  for (const std::string csp : {"ePass1000 Private", "SoftHSM", "", "General Cryptographic Service Provider"})
    EXPECT_EQ(Ensure(csp), 0) << csp;
  EXPECT_EQ(gateway_->RawRequests().size(), 0u);
  EXPECT_EQ(Runs(), 0u);
  EXPECT_EQ(Boxes(), std::vector<Box>{});
  // Here the address's second field is empty. That gives -1, unlike the unreachable port in
  // AnUnreachableGatewayIsANetworkFailure, which still gives 0.
  EXPECT_EQ(EnsureKeyDriver({"gateway.test", "", gateway_->httpsPort()}, kGeaCsp, registry_, appdata_, clock_, nullptr),
            -1)
      << "a gateway whose name did not resolve";
  EXPECT_EQ(gateway_->RawRequests().size(), 0u);
}

TEST_F(KeyDriverTest, FailedInstalls) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    size_t downloads, runs;
    std::string message;
  };
  // Exit 0 without registering runs three times. Exit 3 stops after one run. A 404 or a body
  // shorter than its Content-Length downloads but never runs. A file that cannot run as a script
  // shows the same message as a failing installer.
  const Case cases[] = {
      {"an installer that never registers runs three times",
       [this] { Serve("gea", Counting(0)); }, 1, 3,
       "安装驱动失败，请与管理员联系检查驱动程序的完整性！"},
      {"an installer that fails runs once", [this] { Serve("gea", Counting(3)); }, 1, 1,
       "安装驱动失败！"},
      {"an installer the gateway does not have", [this] { Start(true, false); },
       1, 0, "USBKEY驱动文件下载失败，文件不存在，请与管理员联系！"},
      {"an installer cut short",
       [this] {
         gateway_.emplace(test::TestGateway::Options{
             R"({"routes": [{"path": "/sm1key.exe", "response": {"body": "#!/bin/sh\n", "content_length": 500}}]})"});
         gateway::TrustStore(registry_).Pin("gateway.test", gateway_->httpsPort(), gateway_->Fingerprint());
       },
       1, 0, "USBKEY驱动文件下载失败，请检查网络连接！"},
      {"a program that is no installer", [this] { Serve("gea", "MZ\x90\x00 not a program"); }, 1, 0,
       "安装驱动失败！"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Boxes are read from this recorder made for the case, not from boxes_, so boxes shown in
    // earlier cases are not counted.
    test::RecordingMessageBoxes boxes;
    std::filesystem::remove(home_ / "runs.txt");
    // Start comes first with both routes; arrange may then replace the gateway or the served file.
    Start();
    c.arrange();
    const size_t pausesBefore = clock_.pauses().size();
    EXPECT_EQ(Ensure(kGeaCsp), 0);
    EXPECT_EQ(Downloads(), c.downloads);
    EXPECT_EQ(Runs(), c.runs);
    // Only the never-registering installer pauses: once after each of its three runs, as the
    // single successful run also paused once.
    EXPECT_EQ(clock_.pauses().size() - pausesBefore, c.message.starts_with("安装驱动失败，") ? 3u : 0u);
    std::vector<Box> shown;
    for (const auto& b : boxes.boxes()) shown.emplace_back(b.text, b.caption);
    EXPECT_EQ(shown, (std::vector<Box>{{c.message, "SSL VPN"}}));
    // The directory must exist and be empty: the download happened and the copy was removed.
    EXPECT_TRUE(std::filesystem::exists(appdata_) && AppdataEmpty()) << "the local copy is gone";
    EXPECT_EQ(Text(std::string(kProvider) + kGeaCsp, "Image Path"), std::nullopt);
  }
}

TEST_F(KeyDriverTest, AnUnreachableGatewayIsANetworkFailure) {
  Start();
  // Nothing listens on port 1, so the download fails. The result is still 0, with the same message
  // as a truncated download.
  EXPECT_EQ(EnsureKeyDriver({"gateway.test", "127.0.0.1", 1}, kGeaCsp, registry_, appdata_, clock_, nullptr), 0);
  EXPECT_EQ(Boxes(), (std::vector<Box>{{"USBKEY驱动文件下载失败，请检查网络连接！", "SSL VPN"}}));
}

TEST_F(KeyDriverTest, ACopyLeftFromBeforeIsNeverRun) {
  Start();
  Serve("gea", Installer("sm1key.exe", "", "/opt/gea/pkcs11.so"));
  std::filesystem::create_directories(appdata_);
  // The directory is made private to this user, so it passes the checks
  // OnlyAPrivateDirectoryOfThisUserTakesTheInstaller exercises and the download goes ahead.
  ASSERT_EQ(chmod(appdata_.c_str(), 0700), 0);
  const auto planted = home_ / "planted-ran";
  test::WriteFile(appdata_ / "sm1key.exe", "#!/bin/sh\ntouch '" + planted.string() + "'\n");
  ASSERT_EQ(chmod((appdata_ / "sm1key.exe").c_str(), 0700), 0);
  EXPECT_EQ(Ensure(kGeaCsp), 0);
  // The planted script never ran; the copy fetched from the gateway ran and registered its module.
  EXPECT_FALSE(std::filesystem::exists(planted));
  EXPECT_EQ(Downloads(), 1u);
  EXPECT_EQ(Text(std::string(kProvider) + kGeaCsp, "Image Path"), "/opt/gea/pkcs11.so");
  EXPECT_TRUE(AppdataEmpty());
}

TEST_F(KeyDriverTest, OnlyAPrivateDirectoryOfThisUserTakesTheInstaller) {
  Start();
  Serve("gea", Counting(0));
  // A second account that chown can give the directory to.
  test::ScopedUser other("tsdrv");
  ASSERT_TRUE(other.created());
  const auto elsewhere = home_ / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  ASSERT_EQ(chmod(elsewhere.c_str(), 0700), 0);
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"a link", [&] { std::filesystem::create_directory_symlink(elsewhere, appdata_); }},
      {"another user's",
       [&] {
         std::filesystem::create_directories(appdata_);
         ASSERT_EQ(chown(appdata_.c_str(), other.uid(), other.gid()), 0);
       }},
      {"one others may write",
       [&] {
         std::filesystem::create_directories(appdata_);
         ASSERT_EQ(chmod(appdata_.c_str(), 0777), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::RecordingMessageBoxes boxes;
    // remove_all deletes a symlink itself, not its target, so elsewhere stays in place between
    // cases.
    std::filesystem::remove_all(appdata_);
    c.arrange();
    EXPECT_EQ(Ensure(kGeaCsp), 0);
    ASSERT_EQ(boxes.boxes().size(), 1u);
    // The single box names the rejected directory.
    EXPECT_NE(boxes.boxes()[0].text.find(appdata_.string()), std::string::npos) << boxes.boxes()[0].text;
    EXPECT_EQ(boxes.boxes()[0].caption, "SSL VPN");
    EXPECT_EQ(Downloads(), 0u);
    EXPECT_EQ(Runs(), 0u);
    // Nothing was written through the link into its target.
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  }
  std::filesystem::remove_all(appdata_);
}

// The process id an installer wrote before it became a long sleep.
pid_t WaitForPid(const std::filesystem::path& file) {
  // Polls for up to about ten seconds, then gives 0. Since the script execs sleep, the pid it
  // wrote is the sleeping process itself.
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

class InstallerRun : public ::testing::Test {
 protected:
  std::filesystem::path Script(const std::string& body) {
    const auto path = dir_ / "installer";
    // Every call writes the same path, so each case replaces the previous script. Mode 0700 makes
    // it executable.
    test::WriteFile(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0700);
    return path;
  }
  test::TempDir dir_;
};

TEST_F(InstallerRun, ExitCodes) {
  struct Case {
    std::string body;
    int code;
  };
  // The shell kills itself with a signal, and that case only needs a nonzero result.
  const Case cases[] = {{"exit 0\n", 0}, {"exit 7\n", 7}, {"true\n", 0}, {"kill -9 $$\n", -1}};
  for (const auto& c : cases) {
    PauseClock clock;
    const int code = RunDriverInstaller(Script(c.body), nullptr, clock);
    if (c.code >= 0) {
      EXPECT_EQ(code, c.code) << c.body;
    } else {
      EXPECT_NE(code, 0) << c.body;
    }
  }
  PauseClock clock;
  // Both a missing file and a file without execute permission give -1.
  EXPECT_EQ(RunDriverInstaller(dir_ / "missing", nullptr, clock), -1);
  test::WriteFile(dir_ / "not-executable", "#!/bin/sh\n");
  EXPECT_EQ(RunDriverInstaller(dir_ / "not-executable", nullptr, clock), -1);
  // The installer gets no shell: its path is one argument, whatever it holds.
  const auto odd = dir_ / "a b;touch pwned";
  test::WriteFile(odd, "#!/bin/sh\nexit 4\n");
  chmod(odd.c_str(), 0700);
  // Exit code 4 shows the odd path itself ran. The absence of "pwned" in the working directory
  // shows no shell split it at the semicolon.
  EXPECT_EQ(RunDriverInstaller(odd, nullptr, clock), 4);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "pwned"));
}

TEST_F(InstallerRun, AnInstallerPastItsLimitIsEnded) {
  const auto pidFile = dir_ / "pid";
  const auto path = Script("echo $$ > '" + pidFile.string() + "'\nexec sleep 3600\n");
  test::FastClock clock;  // ten minutes pass at once
  const int code = RunDriverInstaller(path, nullptr, clock);
  EXPECT_EQ(code, -1);
  const pid_t pid = WaitForPid(pidFile);
  ASSERT_GT(pid, 0);
  // kill with signal 0 only probes for the process. An ended but unreaped child still answers, so
  // -1 means the installer was both ended and reaped.
  EXPECT_EQ(kill(pid, 0), -1) << "the installer is gone";
}

TEST_F(InstallerRun, ACallOffEndsTheInstaller) {
  const auto pidFile = dir_ / "pid";
  const auto path = Script("echo $$ > '" + pidFile.string() + "'\nexec sleep 3600\n");
  platform::CancelToken cancel;
  pid_t pid = 0;
  std::thread caller([&] {
    // Cancels only once the installer has written its pid, so the cancel lands during the run and
    // not before it starts.
    pid = WaitForPid(pidFile);
    cancel.Cancel();
  });
  PauseClock clock;
  EXPECT_EQ(RunDriverInstaller(path, &cancel, clock), -1);
  caller.join();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(kill(pid, 0), -1) << "the installer is gone";
}

}  // namespace
}  // namespace tessaly::app
