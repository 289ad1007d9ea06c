#include "platform/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "support/test_util.h"

namespace tessaly::platform {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// A name no other process on the machine has; short enough to fit in comm.
std::string UniqueName(const char* stem) { return stem + std::to_string(getpid() % 100000); }

TEST(Process, ArgumentsReachTheProgramUnparsed) {
  TempDir dir;
  const std::string tricky = "a b; $(touch pwned) 'q' \"d\" `x` *";
  auto p = Process::Start({"/bin/sh", "-c", "printf %s \"$1\" > \"$2\"", "sh", tricky, (dir / "out").string()});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_EQ(test::ReadFile(dir / "out"), tricky);
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST(Process, ExitCodesAndWaitLimits) {
  auto quick = Process::Start({"sh", "-c", "exit 7"});  // found through PATH
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->Wait(5000ms), 7);
  EXPECT_FALSE(quick->Running());
  EXPECT_EQ(quick->Wait(), 7) << "asking again gives the same code";

  auto slow = Process::Start({"/bin/sleep", "30"});
  ASSERT_TRUE(slow);
  EXPECT_TRUE(slow->Running());
  EXPECT_EQ(slow->Wait(50ms), std::nullopt);
  EXPECT_TRUE(slow->Terminate(5));
  EXPECT_FALSE(slow->Running());
  EXPECT_EQ(slow->Wait(), 5) << "a terminated process ends with the code it was given";
  EXPECT_TRUE(slow->Terminate(9)) << "ended already";
  EXPECT_EQ(slow->Wait(), 5);
}

TEST(Process, HiddenProgramsGetNoTerminalAndNoInput) {
  TempDir dir;
  auto p = Process::Start({"/bin/sh", "-c", "read x; echo \"[$x]\" > \"$1\"; ps -o sid= -p $$ > \"$1.sid\"", "sh",
                           (dir / "out").string()});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Wait(10s), 0);
  EXPECT_EQ(test::ReadFile(dir / "out"), "[]\n") << "standard input is empty";
  EXPECT_EQ(std::stoi(test::ReadFile(dir / "out.sid")), p->pid()) << "a session of its own";
}

TEST(Process, TerminateAsksFirstThenKills) {
  TempDir dir;
  // Cleans up on SIGTERM, as the tunnel program does.
  auto polite = Process::Start({"/bin/sh", "-c", "trap 'echo cleaned > \"$1\"; exit 3' TERM; while :; do sleep 0.05; done",
                                "sh", (dir / "out").string()});
  ASSERT_TRUE(polite);
  std::this_thread::sleep_for(100ms);  // let the shell set its trap
  EXPECT_TRUE(polite->Terminate(256));
  EXPECT_EQ(test::ReadFile(dir / "out"), "cleaned\n");
  EXPECT_EQ(polite->Wait(), 256);

  auto stubborn = Process::Start({"/bin/sh", "-c", "trap '' TERM; while :; do sleep 0.05; done"});
  ASSERT_TRUE(stubborn);
  std::this_thread::sleep_for(100ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(stubborn->Terminate(1, 200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "killed after the grace";
  EXPECT_FALSE(stubborn->Running());
}

TEST(Process, EnvironmentEntriesAreAdded) {
  TempDir dir;
  test::ScopedEnv base("TESSALY_TEST_BASE", "kept");
  auto p = Process::Start({"/bin/sh", "-c", "echo \"$TESSALY_TEST_BASE $TESSALY_TEST_NEW $HOME\" > \"$1\"", "sh",
                           (dir / "out").string()},
                          {.hidden = true, .workingDir = {}, .environment = {"TESSALY_TEST_NEW=added", "HOME=/elsewhere"}});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_EQ(test::ReadFile(dir / "out"), "kept added /elsewhere\n");
}

TEST(Process, StartFailuresAreReported) {
  EXPECT_FALSE(Process::Start({}));
  EXPECT_FALSE(Process::Start({"/nonexistent/program"}));
  EXPECT_FALSE(Process::Start({"no-such-program-anywhere"}));
}

TEST(ProcessNames, MatchRule) {
  struct Case {
    const char* candidate;
    const char* name;
    bool match;
  };
  const Case cases[] = {
      {"sslvpn", "sslvpn.exe", true},   {"SSLVPN.EXE", "sslvpn", true}, {"SslVpn", "SSLVPN.EXE", true},
      {"sslvpn.exe", "SSLVPN.exe", true}, {"sslvpnx", "sslvpn", false}, {"sslvpn", "sslvpn.ex", false},
      {"sslvp", "sslvpn", false},        {"", "sslvpn", false},         {"ssl.exe.exe", "ssl.exe", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ProcessNameMatches(c.candidate, c.name), c.match) << c.candidate << " / " << c.name;

  ProcessInfo longName{1, "", "", "KeySnifferLongN", false};
  EXPECT_TRUE(ProcessHasName(longName, "KEYSNIFFERLONGNAME.exe")) << "comm keeps only 15 bytes";
  EXPECT_FALSE(ProcessHasName(longName, "KeySnifferLong"));
  ProcessInfo zombie{1, "", "sslvpn", "sslvpn", true};
  EXPECT_FALSE(ProcessHasName(zombie, "sslvpn"));
}

TEST(ProcessNames, FindsAndKillsRealProcessesInMixedCase) {
  TempDir dir;
  const std::string name = UniqueName("SslVpnT");
  std::filesystem::copy_file("/bin/sleep", dir / name);
  auto p = Process::Start({(dir / name).string(), "30"});
  ASSERT_TRUE(p);

  EXPECT_TRUE(IsProcessRunning(name));
  EXPECT_TRUE(IsProcessRunning(name + ".EXE"));
  for (auto& c : std::string(name)) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(IsProcessRunning(name));
  EXPECT_FALSE(IsProcessRunning(name + "x"));

  EXPECT_TRUE(KillProcessesByName(name + ".exe"));
  EXPECT_EQ(p->Wait(5000ms), 128 + 15) << "asked to end first";
  EXPECT_FALSE(IsProcessRunning(name));
  EXPECT_TRUE(KillProcessesByName(name)) << "nothing to kill is no failure";
}

TEST(ProcessNames, AScriptCountsByItsOwnName) {
  TempDir dir;
  const std::string name = UniqueName("KeySnif");
  test::WriteFile(dir / name, "#!/bin/sh\nwhile :; do sleep 1; done\n");
  std::filesystem::permissions(dir / name, std::filesystem::perms::owner_all);
  auto p = Process::Start({(dir / name).string()});
  ASSERT_TRUE(p);
  // Its interpreter runs it, with the script's name as comm; wait until the exec is done.
  bool seen = false;
  for (int i = 0; i < 100 && !seen; ++i) {
    seen = IsProcessRunning(name);
    if (!seen) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(seen);
  EXPECT_TRUE(p->Terminate(0));
}

TEST(ProcessNames, AnUnreapedChildThatEndedIsNotRunning) {
  TempDir dir;
  const std::string name = UniqueName("Zombie");
  std::filesystem::copy_file("/bin/true", dir / name);
  auto p = Process::Start({(dir / name).string()});
  ASSERT_TRUE(p);
  // Until reaped it is a zombie in /proc; it must not count as running.
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = !IsProcessRunning(name);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
  EXPECT_EQ(p->Wait(), 0);
}

}  // namespace
}  // namespace tessaly::platform
