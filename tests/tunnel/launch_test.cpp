// LaunchTunnel against the test gateway serving the stand-in package, as root, each test in a
// network namespace of its own.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

#include "gateway/exchanges.h"
#include "gateway/trust.h"
#include "hostid/md5.h"
#include "platform/named_objects.h"
#include "platform/textconv.h"
#include "support/netns.h"
#include "support/package_processes.h"
#include "support/recording_boxes.h"
#include "support/scoped_user.h"
#include "support/test_gateway.h"
#include "tunnel/cleanup.h"
#include "tunnel/launch.h"

namespace tessaly::tunnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Hive;
using test::Eventually;
using test::RunShell;

// Message-box texts compared exactly against what the recording boxes saw. This one is shown first
// when the package is missing.
constexpr const char* kNotInstalled = "您还没有安装SSL VPN 插件，点击确定开始安装!";
// Shown when the installed version is older than the requested one.
constexpr const char* kOlder = "系统上的客户端程序版本较老，需要卸载后更新!";
// Shown when the package is installed but has no file_version.
constexpr const char* kNoVersion = "系统上的客户端程序版本较老，需要卸载后重新安装!";
// Shown after the second failed install attempt ends the launch.
constexpr const char* kGiveUpInstalling = "本次安装可能存在问题，请重新登录再次尝试，若多次安装失败，请手动下载安装VPN插件！";
// Shown after each download that failed.
constexpr const char* kDownloadFailed = "下载安装文件失败，请重新登录！";

// What the scenario gateway serves.
struct Served {
  // An empty path makes the installer route answer 404.
  std::string installer = TESSALY_PACKAGE_INSTALLER;  // a path, or "" for 404
  // The tcpapp answer body: the default "1\n" leads to TLS mode, and an empty body does not.
  std::string tcpapp = "1\n";
  std::string user = "张三";  // whose session the login opens, and so whose tunnel the gateway lets in
};

// Builds the scenario JSON with three routes: the installer, the login POST that sets the UserName
// and PassWord cookies, and the tcpapp answer. The default "1\n" is written escaped, because a raw
// newline cannot sit in a JSON string. Any other tcpapp value, and the user name, are inserted
// unescaped.
std::string Scenario(const Served& s) {
  std::string installer = s.installer.empty() ? R"({"status": 404, "body": "no"})"
                                              : R"({"body_file": ")" + s.installer + R"("})";
  return R"({"routes": [
    {"path": "/sslvpn.exe", "response": )" + installer + R"(},
    {"method": "POST", "path": "/cgi-bin/main.cgi", "response": {"headers": [["Set-Cookie", "UserName=)" + s.user +
         R"(; path=/"], ["Set-Cookie", "PassWord=tunnel-secret; path=/"]], "body": "x main.cgi?oper=tomain"}},
    {"oper": "tcpapp", "response": {"body": ")" + (s.tcpapp == "1\n" ? std::string("1\\n") : s.tcpapp) + R"("}}
  ]})";
}

// Splits at NUL bytes. "a\0b\0" gives {"a","b"}: a trailing NUL adds no element. Two NULs in a row
// give an empty element, and an empty string gives an empty vector.
std::vector<std::string> SplitNul(const std::string& s) {
  std::vector<std::string> out;
  for (size_t at = 0; at < s.size();) {
    size_t nul = s.find('\0', at);
    out.push_back(s.substr(at, nul - at));
    at = nul == std::string::npos ? s.size() : nul + 1;
  }
  return out;
}

// This process's descendants, living ones, by process id, with their command lines.
std::map<pid_t, std::string> DescendantCommandLines() {
  // Maps each live process to its parent, read from /proc/PID/stat.
  std::map<pid_t, pid_t> parents;
  DIR* proc = opendir("/proc");
  while (dirent* e = proc ? readdir(proc) : nullptr) {
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::string stat = test::ReadFile("/proc/" + std::string(e->d_name) + "/stat");
    // The fields after the last ')' are the state and then the parent pid. The name in parentheses
    // may itself hold spaces or ')', hence rfind. Zombies are left out.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int parent = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 && state != 'Z') parents[pid] = parent;
  }
  if (proc) closedir(proc);
  std::map<pid_t, std::string> out;
  for (auto [pid, parent] : parents) {
    // Walks up through ancestors until it reaches this process, pid 1 or a process not in the map.
    // With this test at 100, a child 200 and its child 300, the walk for 300 goes 200, then 100,
    // and matches.
    for (pid_t up = parent; up > 1; up = parents.count(up) ? parents[up] : 0) {
      if (up != getpid()) continue;
      // The raw cmdline keeps its NUL separators; a later fs::path on c_str() sees only argv[0].
      out[pid] = test::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
      break;
    }
  }
  return out;
}

class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and the virtual adapter";
    ASSERT_TRUE(test::EnterFreshNetworkNamespace());
  }
  // Runs even after a failed assertion, so nothing the launch started outlives the test.
  void TearDown() override {
    // Only what this test's launch started: the handles, then the programs in its own package.
    // A resolver that started after the last signal would wait for ever: none is left behind.
    KillTunnelProcesses(launched_.tunnel, launched_.keySniffer, PackageDir(), {});
    test::EndPackageProcesses(PackageDir());
    // Removes the named event, so that the next test's resolver starts without it.
    platform::NamedEvent::Remove(platform::NamedEvent::ExitDnsRecvName());
  }

  std::filesystem::path PackageDir() const { return test::InstalledPackageDir(home_.path()); }

  // The gateway with its tunnel side, and a session of `served.user` open on it, so the tunnel is let in.
  void StartGateway(const Served& served) {
    test::TestGateway::Options options;
    options.scenarioJson = Scenario(served);
    options.tunnel = true;
    // Starts the script; the optional lets each test choose its scenario.
    gateway_.emplace(options);
    ASSERT_TRUE(gateway_->running());
    // The gateway's fingerprint is pinned for gateway.test and its port before the login, so that
    // the login's TLS check accepts it.
    gateway::TrustStore::FromEnvironment().Pin("gateway.test", gateway_->httpsPort(), gateway_->Fingerprint());
    // Outcome 0 means the login went through, so the gateway now holds a session for the served
    // user.
    ASSERT_EQ(gateway::PostLogin(gateway_->Address(), "", "login", 1024, std::nullopt).outcome, 0);
  }

  // The tunnel program's command line, read while it runs.
  std::vector<std::string> TunnelArgv() const {
    if (!launched_.tunnel) return {};
    auto argv = SplitNul(test::ReadFile("/proc/" + std::to_string(launched_.tunnel->pid()) + "/cmdline"));
    // Drops an empty last element.
    if (!argv.empty() && argv.back().empty()) argv.pop_back();
    return argv;
  }

  // Files under this test's state tree that hold `text`.
  std::vector<std::string> FilesHolding(const std::string& text) const {
    std::vector<std::string> out;
    // Reads every regular file under home_ in full.
    for (const auto& e : fs::recursive_directory_iterator(home_.path()))
      if (e.is_regular_file() && test::ReadFile(e.path()).find(text) != std::string::npos) out.push_back(e.path());
    return out;
  }

  TunnelLauncher Launcher() {
    LaunchEnvironment env{platform::Registry::FromEnvironment(), platform::StateRoots::FromEnvironment(), TESSALY_CLI};
    // Sleeps are recorded instead of taken, so waits cost nothing and can be counted afterwards.
    env.sleep = [this](std::chrono::milliseconds d) { slept_.push_back(d); };
    env.programLimit = std::chrono::minutes(1);
    return TunnelLauncher(env);
  }

  LaunchRequest Request(bool accountLogin = true) {
    // Fields in order: address, user, password, requested version "1.0.10", account flag and key
    // type. Without an account login the key type is "ePass1000 Private".
    return {gateway_->Address(), "张三", "tunnel-secret", "1.0.10", accountLogin, accountLogin ? "" : "ePass1000 Private"};
  }

  // The package as an earlier run installed it.
  void PreInstall(const char* version) {
    // Runs the installer directly, then overwrites or deletes file_version, so the launcher sees
    // an older, a missing or a current version.
    ASSERT_EQ(RunShell("TESSALY_CLI='" TESSALY_CLI "' '" TESSALY_PACKAGE_INSTALLER "'").exitCode, 0);
    if (version)
      registry_.SetText(Hive::kLocalMachine, platform::kPackageKey, "file_version", version);
    else
      registry_.DeleteValue(Hive::kLocalMachine, platform::kPackageKey, "file_version");
  }

  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const auto& b : boxes_.boxes()) out.push_back(b.text);
    return out;
  }

  // The tunnel counts as up once its log holds this line.
  bool Completed() const {
    return test::ReadFile(launched_.paths.logFile).find(" Initialization Completed!\n") != std::string::npos;
  }

  // Members are built in declaration order, so env_ points TESSALY_HOME at home_ before registry_
  // and everything after it is made.
  test::TempDir home_;
  test::ScopedEnv env_{"TESSALY_HOME", home_.path().string()};
  platform::Registry registry_ = platform::Registry::FromEnvironment();
  // Every message box is answered "yes".
  test::RecordingMessageBoxes boxes_{platform::MbAnswer::kYes};
  std::optional<test::TestGateway> gateway_;
  std::vector<std::chrono::milliseconds> slept_;
  // Filled by LaunchTunnel, and emptied by the clean-up in TearDown.
  LaunchedTunnel launched_;
};

TEST_F(LaunchTest, AFreshMachineInstallsThePackageAndStartsTheTunnel) {
  StartGateway({});
  ASSERT_EQ(Launcher().LaunchTunnel(Request(), launched_), 0);
  // Exactly one box: the offer to install.
  EXPECT_EQ(Texts(), std::vector<std::string>{kNotInstalled});
  EXPECT_EQ(registry_.OpenKey(Hive::kLocalMachine, platform::kPackageKey)->ReadText("file_version"), "1.0.10");
  EXPECT_FALSE(fs::exists(home_ / "appdata/sslvpn.exe")) << "the installer goes once it has installed";
  const auto& p = launched_.paths;
  const std::string conf = test::ReadFile(p.configDir / "client.conf");
  // The tunnel side's server address and port, taken from the gateway's setup.
  EXPECT_NE(conf.find("remote 192.0.2.1 1194\n"), std::string::npos) << conf;
  EXPECT_EQ(conf.find("proxy"), std::string::npos) << "no proxy line without a proxy";
  EXPECT_TRUE(test::ReadFile(p.configDir / "ca.crt").starts_with("-----BEGIN CERTIFICATE-----"));
  // TLS mode, because tcpapp answered "1\n".
  EXPECT_TRUE(launched_.tlsMode);
  EXPECT_FALSE(fs::exists(home_ / "drive_c/keytype.tmp")) << "account mode writes no key type";
  EXPECT_FALSE(launched_.keySniffer);

  // The argv is read from /proc, so the program must be up and running first.
  ASSERT_TRUE(Eventually([&] { return Completed(); })) << test::ReadFile(p.logFile);
  // Eleven arguments: the user name goes in its GBK form, and "-" after --auth-user-pass means the
  // credentials come on standard input.
  EXPECT_EQ(TunnelArgv(),
            (std::vector<std::string>{p.tunnelProgram.string(), "--cd", p.configDir.string(), "--config", "client.conf",
                                      "--auth-user-pass", platform::Utf8ToGbk("张三").text, "-", "--log",
                                      p.logFile.string(), "--tlsvpn"}));
  EXPECT_NE(gateway_->TunnelLog().find(R"("accepted": true)"), std::string::npos)
      << "the token came on standard input, and the gateway let the tunnel in: " << gateway_->TunnelLog();
  EXPECT_NE(RunShell("ip link show sslvpn0").out.find("alias Virtual Network Adapter V9"), std::string::npos);
  EXPECT_NE(RunShell("ip route show 198.51.100.0/24").out.find("dev sslvpn0"), std::string::npos)
      << "the route the gateway pushed";
  EXPECT_TRUE(TunnelProcessRunning(registry_, "SSLVPNCP.EXE"));
  EXPECT_NE(gateway_->Log().find("oper=tcpapp&user=%D5%C5%C8%FD&time="), std::string::npos)
      << "the user name goes into the URL percent-encoded";
  const std::string routes = test::ReadFile(home_ / "drive_c/sslvpndr.txt");
  // The launch records the pushed route in the same "index network mask gateway" format that the
  // clean-up reads.
  EXPECT_NE(routes.find(" 198.51.100.0 255.255.255.0 10.8.1.1\n"), std::string::npos) << routes;

  // Clean-up by handle and by these names. The resolver is deliberately not in the list.
  KillTunnelProcesses(launched_.tunnel, launched_.keySniffer, registry_, {kTunnelProgramName, kTunnelCompanionName});
  EXPECT_FALSE(launched_.tunnel) << "a handle is not kept past termination";
  EXPECT_FALSE(TunnelProcessRunning(registry_, "SSLVPN.EXE"));
  EXPECT_FALSE(TunnelProcessRunning(registry_, "SSLVPNCP.EXE"));
  EXPECT_NE(RunShell("ip link show sslvpn0 2>&1").exitCode, 0) << "the adapter went with the tunnel";
  EXPECT_EQ(RunShell("ip route show 198.51.100.0/24").out, "") << "and its routes";
  EXPECT_TRUE(TunnelProcessRunning(registry_, "sslvpndns")) << "the resolver waits for exitdnsrecv@";
  SignalExitDnsRecv();
  EXPECT_TRUE(Eventually([&] { return !TunnelProcessRunning(registry_, "sslvpndns"); }, 5s));
}

TEST_F(LaunchTest, TheTokenIsOnNoCommandLine) {
  StartGateway({});
  ASSERT_EQ(Launcher().LaunchTunnel(Request(), launched_), 0);
  ASSERT_TRUE(Eventually([&] { return Completed(); })) << test::ReadFile(launched_.paths.logFile);
  // Everything the launch started that still runs: the tunnel, its companion, the resolver.
  const std::string token = hostid::CMD5::HexDigestOem("tunnel-secret");
  std::set<std::string> programs;
  for (const auto& [pid, cmdline] : DescendantCommandLines()) {
    EXPECT_EQ(cmdline.find(token), std::string::npos) << "process " << pid << ": " << cmdline;
    // fs::path stops at the first NUL, so the filename is argv[0]'s.
    programs.insert(fs::path(cmdline.c_str()).filename());
  }
  for (const char* program : {"sslvpn", "openvpn", "SSLVPNCP", "sslvpndns"}) EXPECT_TRUE(programs.count(program)) << program;
  EXPECT_EQ(FilesHolding(token), std::vector<std::string>{}) << "nor in a file";
  EXPECT_NE(gateway_->TunnelLog().find(R"("accepted": true)"), std::string::npos) << "yet it got through";
}

TEST_F(LaunchTest, AUserNameCookieWithALineBreakStaysOneCleanArgument) {
  // What the gateway hands out, as the session takes it.
  std::string user = "typed", interval, times, password = "tunnel-secret", mode, session, version, pin;
  int sms = 0;
  // This UserName cookie is split by a line break inside the header. The session must keep only
  // "evil", and the rest must never become separate arguments.
  gateway::ParseSessionCookies("HTTP/1.1 200 OK\r\nSet-Cookie: UserName=evil\r\n--log /tmp/elsewhere; path=/\r\n\r\n",
                               true, {user, sms, interval, times, password, mode, session, version, pin});
  // The gateway's session is for "evil", so the tunnel under that name is let in.
  StartGateway({.installer = TESSALY_PACKAGE_INSTALLER, .tcpapp = "1\n", .user = "evil"});
  auto request = Request();
  request.userName = user;
  ASSERT_EQ(Launcher().LaunchTunnel(request, launched_), 0);
  ASSERT_TRUE(Eventually([&] { return Completed(); })) << test::ReadFile(launched_.paths.logFile);
  auto argv = TunnelArgv();
  // program, --cd, dir, --config, client.conf, --auth-user-pass, user, -, --log, log file,
  // --tlsvpn: the user is at index 6 and the log path at index 9.
  ASSERT_EQ(argv.size(), 11u);
  EXPECT_EQ(argv[6], "evil");
  EXPECT_EQ(std::count(argv.begin(), argv.end(), "--log"), 1);
  EXPECT_EQ(argv[9], launched_.paths.logFile.string());
}

TEST_F(LaunchTest, ADecoyOfAnotherUserIsNeitherTheTunnelNorSignalled) {
  test::ScopedUser other("tsdecoy");
  if (!other.created()) GTEST_SKIP() << "cannot create a second user";
  // Another user's program named like the tunnel, started from a directory of its own.
  test::TempDir decoyDir;
  // Others need read and execute on the directory so the second user can run the copy.
  fs::permissions(decoyDir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
  fs::copy_file("/bin/sleep", decoyDir / "sslvpn");
  auto argv = other.RunAs();
  argv.insert(argv.end(), {(decoyDir / "sslvpn").string(), "600"});
  auto decoy = platform::Process::Start(argv);
  ASSERT_TRUE(decoy);
  const std::string decoyComm = "/proc/" + std::to_string(decoy->pid()) + "/comm";
  // Waits until the exec has happened and comm shows the copied name, not the RunAs wrapper.
  ASSERT_TRUE(Eventually([&] { return test::ReadFile(decoyComm) == "sslvpn\n"; }));
  EXPECT_TRUE(platform::IsProcessRunning("sslvpn")) << "by its name alone it would count";

  StartGateway({});
  ASSERT_EQ(Launcher().LaunchTunnel(Request(), launched_), 0);
  ASSERT_TRUE(Eventually([&] { return Completed(); }));
  EXPECT_TRUE(TunnelProcessRunning(registry_, "SSLVPN.EXE"));

  // The tunnel vanishes: neither its handle nor the name check takes the decoy for it.
  kill(launched_.tunnel->pid(), SIGKILL);
  // The handle must see the exit before the name check is tried.
  EXPECT_TRUE(Eventually([&] { return !launched_.tunnel->Running(); }));
  EXPECT_FALSE(TunnelProcessRunning(registry_, "SSLVPN.EXE"));

  KillTunnelProcesses(launched_.tunnel, launched_.keySniffer, registry_,
                      {kTunnelProgramName, kTunnelCompanionName, kKeyMonitorName});
  EXPECT_TRUE(decoy->Running()) << "the clean-up left the decoy alone";
  EXPECT_EQ(test::ReadFile(decoyComm), "sslvpn\n");
  // Runs for 600 s otherwise.
  decoy->Terminate(0);
}

TEST_F(LaunchTest, AnOlderPackageIsReplaced) {
  // An empty tcpapp answer, so this launch is not in TLS mode.
  StartGateway({.installer = TESSALY_PACKAGE_INSTALLER, .tcpapp = "", .user = "张三"});
  PreInstall("1.0.9");
  ASSERT_EQ(Launcher().LaunchTunnel(Request(), launched_), 0);
  // The older package is removed first, then the install offer follows.
  EXPECT_EQ(Texts(), (std::vector<std::string>{kOlder, kNotInstalled}));
  EXPECT_EQ(registry_.OpenKey(Hive::kLocalMachine, platform::kPackageKey)->ReadText("file_version"), "1.0.10");
  EXPECT_FALSE(launched_.tlsMode) << "an empty tcpapp answer";
  ASSERT_TRUE(Eventually([&] { return Completed(); })) << test::ReadFile(launched_.paths.logFile);
  auto argv = TunnelArgv();
  // Ten arguments, the same as the TLS case but without the final --tlsvpn.
  EXPECT_EQ(argv.size(), 10u);
  EXPECT_EQ(argv.back(), launched_.paths.logFile.string()) << "no --tlsvpn";
  EXPECT_NE(RunShell("ip route show 198.51.100.0/24").out.find("via 10.8.0.1 dev sslvpn0"), std::string::npos)
      << "over UDP, as client.conf says";
}

TEST_F(LaunchTest, APackageWithoutVersionIsReplaced) {
  StartGateway({});
  PreInstall(nullptr);
  ASSERT_EQ(Launcher().LaunchTunnel(Request(), launched_), 0);
  EXPECT_EQ(Texts(), (std::vector<std::string>{kNoVersion, kNotInstalled}));
  EXPECT_EQ(registry_.OpenKey(Hive::kLocalMachine, platform::kPackageKey)->ReadText("file_version"), "1.0.10");
}

TEST_F(LaunchTest, ACurrentPackageIsUsedAsItIs) {
  StartGateway({});
  PreInstall("1.0.10");
  ASSERT_EQ(Launcher().LaunchTunnel(Request(), launched_), 0);
  // No box at all when the installed version equals the requested one.
  EXPECT_TRUE(Texts().empty());
  EXPECT_EQ(gateway_->Log().find("/sslvpn.exe"), std::string::npos) << "nothing downloaded";
}

TEST_F(LaunchTest, AnInstallerThatFailsTwiceEndsTheLaunch) {
  test::TempDir dir;
  // A script that always exits 1.
  test::WriteFile(dir / "broken-installer", "#!/bin/sh\nexit 1\n");
  StartGateway({.installer = (dir / "broken-installer").string(), .tcpapp = "1\n", .user = "u1"});
  EXPECT_EQ(Launcher().LaunchTunnel(Request(), launched_), -1);
  EXPECT_EQ(Texts(), (std::vector<std::string>{kNotInstalled, kGiveUpInstalling}));
  size_t downloads = 0;
  for (const auto& r : gateway_->RawRequests()) downloads += r.starts_with("GET /sslvpn.exe ");
  // Two rounds of downloading and installing before the launch gives up.
  EXPECT_EQ(downloads, 2u);
  EXPECT_FALSE(launched_.tunnel);
}

TEST_F(LaunchTest, AnInstallerThatCannotBeDownloaded) {
  StartGateway({.installer = "", .tcpapp = "1\n", .user = "u1"});
  EXPECT_EQ(Launcher().LaunchTunnel(Request(), launched_), -1);
  // Each of the two attempts hits the 404 and shows a box of its own before the final one.
  EXPECT_EQ(Texts(), (std::vector<std::string>{kNotInstalled, kDownloadFailed, kDownloadFailed, kGiveUpInstalling}));
}

TEST_F(LaunchTest, AnUninstallerThatLeavesItsKeyIsGivenUpOn) {
  StartGateway({});
  test::TempDir old;
  // Appends "ran" to a file beside itself, but leaves the registry key in place.
  test::WriteFile(old / "Uninstall", "#!/bin/sh\necho ran >> \"$(dirname \"$0\")/runs\"\n");
  fs::permissions(old / "Uninstall", fs::perms::owner_all);
  // The key's default value names the directory that holds Uninstall.
  registry_.SetText(Hive::kLocalMachine, platform::kPackageKey, "", old.path().string());
  registry_.SetText(Hive::kLocalMachine, platform::kPackageKey, "file_version", "1.0.9");
  EXPECT_EQ(Launcher().LaunchTunnel(Request(), launched_), -1);
  auto texts = Texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], kOlder);
  // Only a fragment of the last box's text is checked.
  EXPECT_NE(texts[1].find("卸载"), std::string::npos) << texts[1];
  // Five runs, each followed by a recorded 5000 ms sleep, and then the launcher gives up.
  EXPECT_EQ(test::ReadFile(old / "runs"), "ran\nran\nran\nran\nran\n") << "a bounded number of rounds";
  EXPECT_EQ(slept_, std::vector<std::chrono::milliseconds>(5, 5000ms));
  EXPECT_EQ(gateway_->Log().find("/sslvpn.exe"), std::string::npos) << "nothing installed over the old package";
}

TEST_F(LaunchTest, UsbKeyModeStartsTheKeyMonitor) {
  StartGateway({});
  ASSERT_EQ(Launcher().LaunchTunnel(Request(false), launched_), 0);
  // Key mode writes the key type where account mode writes nothing.
  EXPECT_EQ(test::ReadFile(home_ / "drive_c/keytype.tmp"), "ePass1000 Private");
  ASSERT_TRUE(launched_.keySniffer);
  const auto keyLog = launched_.paths.logFile.parent_path() / "keysniffer.log";
  EXPECT_TRUE(Eventually([&] { return test::ReadFile(keyLog) == "key type: ePass1000 Private\n"; }));
  ASSERT_TRUE(Eventually([&] { return Completed(); }));

  // The reconnect's kill ends the tunnel and its companion; the key monitor stays.
  KillTunnel(launched_.tunnel, registry_);
  EXPECT_FALSE(launched_.tunnel);
  EXPECT_FALSE(TunnelProcessRunning(registry_, "SSLVPN.EXE"));
  EXPECT_FALSE(TunnelProcessRunning(registry_, "SSLVPNCP.EXE"));
  EXPECT_TRUE(launched_.keySniffer->Running());
  EXPECT_TRUE(TunnelProcessRunning(registry_, "KeySniffer.EXE"));

  // Only the disconnect's clean-up ends it.
  KillTunnelProcesses(launched_.tunnel, launched_.keySniffer, registry_,
                      {kTunnelProgramName, kTunnelCompanionName, kKeyMonitorName});
  EXPECT_FALSE(launched_.keySniffer);
  EXPECT_FALSE(TunnelProcessRunning(registry_, "KeySniffer.EXE"));
}

TEST_F(LaunchTest, AKeyMonitorLeftByAnEarlierLaunchIsReplaced) {
  StartGateway({});
  ASSERT_EQ(Launcher().LaunchTunnel(Request(false), launched_), 0);
  const pid_t first = launched_.keySniffer->pid();
  // The session forgets its handles (a client that ended without its clean-up); the next launch
  // still finds the monitor, in the package's directory, by name.
  LaunchedTunnel earlier = std::move(launched_);
  launched_ = {};
  KillTunnel(earlier.tunnel, registry_);
  ASSERT_EQ(Launcher().LaunchTunnel(Request(false), launched_), 0);
  // The old monitor, found by name, is ended.
  EXPECT_TRUE(Eventually([&] { return !earlier.keySniffer->Running(); }));
  EXPECT_NE(launched_.keySniffer->pid(), first);
  EXPECT_TRUE(launched_.keySniffer->Running());
}

TEST_F(LaunchTest, TheProxyLineGoesIntoTheFreshClientConf) {
  StartGateway({});
  const char* settings = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  registry_.SetDword(Hive::kCurrentUser, settings, "ProxyEnable", 1);
  registry_.SetText(Hive::kCurrentUser, settings, "ProxyServer", "http=10.1.1.1:3128;https=10.1.1.1:3128");
  ASSERT_EQ(Launcher().LaunchTunnel(Request(), launched_), 0);
  const std::string conf = test::ReadFile(launched_.paths.configDir / "client.conf");
  EXPECT_TRUE(conf.ends_with("verb 3\nhttp-proxy 10.1.1.1 3128")) << conf;
}

}  // namespace
}  // namespace tessaly::tunnel
