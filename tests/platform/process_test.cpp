/*
 * Exercises Process, which starts a program from an argument vector, waits for it with or without
 * a time limit, feeds it standard input and terminates it. It also covers the name lookups that
 * scan running processes. The tests show these lookups ignoring ASCII case and a trailing .exe,
 * using the 15-byte comm, skipping zombies, and optionally keeping only processes whose executable
 * lies under a given directory. Tests that search the whole machine use names made unique per test
 * process, or run inside a PID namespace of their own, so they do not reach unrelated processes.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "support/pid_namespace.h"
#include "support/test_util.h"

namespace tessaly::platform {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// A name no other process on the machine has; short enough to fit in comm.
std::string UniqueName(const char* stem) { return stem + std::to_string(getpid() % 100000); }

TEST(Process, ArgumentsReachTheProgramUnparsed) {
  TempDir dir;
  // The string holds spaces, quotes, backticks, $(...) and a glob. It is passed as a single argv
  // element, so sh sees it as $1 and printf writes it unchanged. Any shell parsing on the way
  // would change the output file or create pwned in the working directory.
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
  // Calling Wait after the process has been reaped returns the stored exit code rather than
  // failing.
  EXPECT_EQ(quick->Wait(), 7) << "asking again gives the same code";

  auto slow = Process::Start({"/bin/sleep", "30"});
  ASSERT_TRUE(slow);
  EXPECT_TRUE(slow->Running());
  // A 50 ms limit on a 30 s sleep runs out, so Wait gives nullopt instead of a code.
  EXPECT_EQ(slow->Wait(50ms), std::nullopt);
  // The argument to Terminate becomes the code that Wait reports later.
  EXPECT_TRUE(slow->Terminate(5));
  EXPECT_FALSE(slow->Running());
  EXPECT_EQ(slow->Wait(), 5) << "a terminated process ends with the code it was given";
  // Terminating a process that has already ended still returns true, and the recorded code stays
  // 5, not 9.
  EXPECT_TRUE(slow->Terminate(9)) << "ended already";
  EXPECT_EQ(slow->Wait(), 5);
}

TEST(Process, HiddenProgramsGetNoTerminalAndNoInput) {
  TempDir dir;
  // read sees end of input at once, so x is empty. ps prints the session ID, which equals the
  // shell's own PID only if the shell leads a new session.
  auto p = Process::Start({"/bin/sh", "-c", "read x; echo \"[$x]\" > \"$1\"; ps -o sid= -p $$ > \"$1.sid\"", "sh",
                           (dir / "out").string()});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Wait(10s), 0);
  EXPECT_EQ(test::ReadFile(dir / "out"), "[]\n") << "standard input is empty";
  EXPECT_EQ(std::stoi(test::ReadFile(dir / "out.sid")), p->pid()) << "a session of its own";
}

TEST(Process, StandardInputHoldsTheGivenBytesAndThenEnds) {
  struct Case {
    const char* what;
    std::string bytes;
    bool hidden;
  };
  // Each case must arrive byte for byte: an empty input, embedded NULs and high bytes, exactly
  // kMaxStdinBytes, and a start that is not hidden.
  const Case cases[] = {
      {"one line", "0123456789abcdef0123456789abcdef\n", true},
      {"nothing", "", true},
      {"binary with NULs", std::string("a\0b\r\n\xff", 6), true},
      {"as much as a pipe holds", std::string(kMaxStdinBytes, 'x'), true},
      {"not hidden", "visible\n", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // cat ends only when its input ends, so a write end left open anywhere would hang it.
    StartOptions options{.hidden = c.hidden, .workingDir = {}, .environment = {}, .stdinBytes = c.bytes};
    auto p = Process::Start({"/bin/sh", "-c", "cat > \"$1\"", "sh", (dir / "in").string()}, options);
    ASSERT_TRUE(p) << c.what;
    auto code = p->Wait(10s);
    // If cat hung because its input never ended, end it so the loop can go on; the EXPECTs below
    // report the failure.
    if (!code) p->Terminate(1);
    EXPECT_EQ(code, 0) << c.what;
    EXPECT_EQ(test::ReadFile(dir / "in"), c.bytes) << c.what;
  }
}

TEST(Process, StandardInputThatIsNotReadHoldsNothingUp) {
  // The bytes wait in the pipe: neither a program that never reads nor one that has ended blocks
  // the start, and the client gets no SIGPIPE.
  auto withInput = [](size_t bytes) {
    StartOptions options;
    options.stdinBytes = std::string(bytes, 'x');
    return options;
  };
  // true exits without reading its kMaxStdinBytes bytes. Start can return only because every byte
  // fits in the pipe before any read happens.
  auto p = Process::Start({"/bin/true"}, withInput(kMaxStdinBytes));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Wait(10s), 0);
  // One byte over kMaxStdinBytes makes Start fail, so the limit is inclusive.
  EXPECT_FALSE(Process::Start({"/bin/true"}, withInput(kMaxStdinBytes + 1)))
      << "more than a pipe holds is refused, not half written";
}

TEST(Process, TerminateAsksFirstThenKills) {
  TempDir dir;
  // Cleans up on SIGTERM, as the tunnel program does.
  auto polite = Process::Start({"/bin/sh", "-c", "trap 'echo cleaned > \"$1\"; exit 3' TERM; while :; do sleep 0.05; done",
                                "sh", (dir / "out").string()});
  ASSERT_TRUE(polite);
  std::this_thread::sleep_for(100ms);  // let the shell set its trap
  // 256 lies outside the 0–255 range of a real exit status, yet Wait reports it. The code
  // therefore comes from Terminate, not from the trap's exit 3.
  EXPECT_TRUE(polite->Terminate(256));
  EXPECT_EQ(test::ReadFile(dir / "out"), "cleaned\n");
  EXPECT_EQ(polite->Wait(), 256);

  // This shell ignores SIGTERM, so only the kill that follows the 200 ms grace can end it.
  auto stubborn = Process::Start({"/bin/sh", "-c", "trap '' TERM; while :; do sleep 0.05; done"});
  ASSERT_TRUE(stubborn);
  std::this_thread::sleep_for(100ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(stubborn->Terminate(1, 200ms));
  // Without the kill the loop never ends, so finishing inside this bound shows that the grace ran
  // out and a kill followed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "killed after the grace";
  EXPECT_FALSE(stubborn->Running());
}

TEST(Process, EnvironmentEntriesAreAdded) {
  TempDir dir;
  test::ScopedEnv base("TESSALY_TEST_BASE", "kept");
  StartOptions options;
  // HOME is overridden, a new variable is added, and TESSALY_TEST_BASE is still inherited. The
  // entries extend the inherited environment rather than replace it.
  options.environment = {"TESSALY_TEST_NEW=added", "HOME=/elsewhere"};
  auto p = Process::Start({"/bin/sh", "-c", "echo \"$TESSALY_TEST_BASE $TESSALY_TEST_NEW $HOME\" > \"$1\"", "sh",
                           (dir / "out").string()},
                          options);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_EQ(test::ReadFile(dir / "out"), "kept added /elsewhere\n");
}

TEST(Process, StartFailuresAreReported) {
  // An empty argument vector, a missing absolute path, and a bare name not found on PATH each give
  // an empty result instead of a Process.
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
  // Prefixes, a shortened extension and the empty name all fail to match. The last case shows that
  // a name which itself ends in .exe still matches a candidate with a second .exe added.
  const Case cases[] = {
      {"sslvpn", "sslvpn.exe", true},   {"SSLVPN.EXE", "sslvpn", true}, {"SslVpn", "SSLVPN.EXE", true},
      {"sslvpn.exe", "SSLVPN.exe", true}, {"sslvpnx", "sslvpn", false}, {"sslvpn", "sslvpn.ex", false},
      {"sslvp", "sslvpn", false},        {"", "sslvpn", false},         {"ssl.exe.exe", "ssl.exe", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ProcessNameMatches(c.candidate, c.name), c.match) << c.candidate << " / " << c.name;

  // comm holds at most 15 bytes. A longer asked name matches when its first 15 bytes, without
  // .exe, equal comm in any case; a shorter one like KeySnifferLong does not.
  ProcessInfo longName{1, "", "", "KeySnifferLongN", false, {}};
  EXPECT_TRUE(ProcessHasName(longName, "KEYSNIFFERLONGNAME.exe")) << "comm keeps only 15 bytes";
  EXPECT_FALSE(ProcessHasName(longName, "KeySnifferLong"));
  // The fifth field marks a zombie, and a zombie never counts even when both of its names match.
  ProcessInfo zombie{1, "", "sslvpn", "sslvpn", true, {}};
  EXPECT_FALSE(ProcessHasName(zombie, "sslvpn"));
}

TEST(ProcessNames, FindsAndKillsRealProcessesInMixedCase) {
  // By name on the whole machine: only inside a PID namespace of the test's own, where the whole
  // machine is what the test started.
  TempDir dir;
  const std::string name = "SslVpnT";
  // The copied binary makes the process's comm exactly this mixed-case name.
  std::filesystem::copy_file("/bin/sleep", dir / name);
  // One of the same name outside the namespace, which the kill inside must not reach.
  auto outside = Process::Start({(dir / name).string(), "30"});
  ASSERT_TRUE(outside);
  // The lambda runs in a fresh PID namespace where the only processes are the ones it starts. It
  // returns a transcript that the parent compares; no result at all means the namespace could not
  // be made.
  auto seen = test::InOwnPidNamespace([&] {
    std::string out;
    auto p = Process::Start({(dir / name).string(), "30"});
    if (!p) return std::string("not started");
    std::string upper = name;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The exact name, the name with .EXE added, the name in upper case, and the name with one
    // extra letter; only the last must not match.
    for (const std::string& asked : {name, name + ".EXE", upper, name + "x"})
      out += asked + (IsProcessRunning(asked) ? " runs; " : " does not; ");
    // A kill asking for a lower-case .exe still matches the mixed-case comm.
    out += KillProcessesByName(name + ".exe") ? "killed; " : "kill failed; ";
    // value_or(-1) keeps the transcript readable if the process is not reaped within 5 s.
    out += "exit " + std::to_string(p->Wait(5000ms).value_or(-1)) + "; ";
    out += IsProcessRunning(name) ? "still there; " : "gone; ";
    // The second kill finds nothing and must still report success.
    out += KillProcessesByName(name) ? "nothing to kill is no failure" : "nothing to kill failed";
    return out;
  });
  EXPECT_TRUE(outside->Running()) << "the namespace's kill stayed inside it";
  outside->Terminate(0);
  if (!seen) GTEST_SKIP() << "needs root for a PID namespace";
  // 128 + SIGTERM is the code Wait gives for a process ended by that signal, which sets it apart
  // from a code passed to Terminate.
  EXPECT_EQ(*seen, name + " runs; " + name + ".EXE runs; SSLVPNT runs; " + name + "x does not; killed; exit " +
                       std::to_string(128 + SIGTERM) + "; gone; nothing to kill is no failure");
}

// Started copies of one program under one name, each in a directory of its own.
class NamesWithinADirectory : public ::testing::Test {
 protected:
  // Starts one copy under the same name in each of pkg/bin, pkg2 and elsewhere, so only the
  // directory filter can tell them apart.
  void SetUp() override {
    for (const char* sub : {"pkg/bin", "pkg2", "elsewhere"}) {
      std::filesystem::create_directories(dir_ / sub);
      std::filesystem::copy_file("/bin/sleep", dir_ / sub / name_);
      auto p = Process::Start({(dir_ / sub / name_).string(), "30"});
      ASSERT_TRUE(p);
      started_.push_back(std::move(*p));
    }
    // Wait until each has become the program (the exec is done).
    for (int i = 0; i < 200 && !AllExeced(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(AllExeced());
  }
  void TearDown() override {
    // Terminate succeeds on processes that have already ended, so a test may end some of these
    // itself first.
    for (auto& p : started_) p.Terminate(0);
  }
  // comm changes to the copy's name only at exec; until then the child still has the test binary's
  // name, and lookups would miss it.
  bool AllExeced() const {
    for (const auto& p : started_)
      if (test::ReadFile("/proc/" + std::to_string(p.pid()) + "/comm") != name_ + "\n") return false;
    return true;
  }

  TempDir dir_;
  // Made unique with the PID so that parallel runs cannot see each other's copies. Seven letters
  // plus at most five digits fit in comm's 15 bytes.
  const std::string name_ = UniqueName("sslvpnW");
  std::vector<Process> started_;  // pkg/bin, pkg2, elsewhere
};

TEST_F(NamesWithinADirectory, OnlyProcessesWhoseExecutableLiesThereCount) {
  std::filesystem::create_directory_symlink(dir_ / "pkg", dir_ / "link");
  struct Case {
    std::filesystem::path within;
    bool runs;
  };
  // A directory matches when the executable lies anywhere below it, with the link resolved. A bare
  // prefix, the executable's own path, a missing path and the empty path all fail.
  const Case cases[] = {
      {dir_ / "pkg", true},  // at any depth
      {dir_ / "pkg/bin", true},
      {dir_ / "pkg/", true},
      {dir_ / "link", true},       // the directory as its real path
      {dir_ / "pk", false},        // a name's prefix is no parent
      {dir_ / "pkg/bin/" / name_, false},  // the executable itself is no directory it lies in
      {dir_ / "missing", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsProcessRunning(name_, c.within), c.runs) << c.within;
  EXPECT_FALSE(IsProcessRunning(name_ + "x", dir_ / "pkg"));
}

TEST_F(NamesWithinADirectory, OnlyProcessesThereAreEnded) {
  // Only the copy under pkg/bin lies inside pkg. pkg2 shares the prefix but is a separate
  // directory; 2000 ms is the grace before a kill.
  EXPECT_TRUE(KillProcessesByName(name_ + ".EXE", dir_ / "pkg", 2000ms));
  // 128 + SIGTERM shows that the copy ended on the polite signal within the grace.
  EXPECT_EQ(started_[0].Wait(5000ms), 128 + SIGTERM);
  EXPECT_TRUE(started_[1].Running()) << "pkg2 is not inside pkg";
  EXPECT_TRUE(started_[2].Running());
  EXPECT_FALSE(IsProcessRunning(name_, dir_ / "pkg"));
  EXPECT_TRUE(IsProcessRunning(name_, dir_ / "pkg2"));
  EXPECT_TRUE(KillProcessesByName(name_, dir_ / "missing")) << "nothing there is no failure";
  EXPECT_TRUE(started_[1].Running());
}

TEST_F(NamesWithinADirectory, AReplacedExecutableStillLiesWhereItWas) {
  // A package reinstalled under a running tunnel: /proc shows its executable as deleted.
  std::filesystem::remove(dir_ / "pkg/bin" / name_);
  // The lookup still places the process under pkg, even though its executable's path no longer
  // exists.
  EXPECT_TRUE(IsProcessRunning(name_, dir_ / "pkg"));
  EXPECT_TRUE(KillProcessesByName(name_, dir_ / "pkg", 2000ms));
  EXPECT_FALSE(started_[0].Running());
}

TEST_F(NamesWithinADirectory, AScriptLiesWhereItsInterpreterLies) {
  test::WriteFile(dir_ / "pkg/bin/script", "#!/bin/sh\nwhile :; do sleep 1; done\n");
  std::filesystem::permissions(dir_ / "pkg/bin/script", std::filesystem::perms::owner_all);
  auto p = Process::Start({(dir_ / "pkg/bin/script").string()});
  ASSERT_TRUE(p);
  bool named = false;
  for (int i = 0; i < 200 && !named; ++i) {
    named = test::ReadFile("/proc/" + std::to_string(p->pid()) + "/comm") == "script\n";
    if (!named) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(named);
  // Its comm is the script's name, but its executable is /bin/sh, which lies outside pkg, so a
  // lookup limited to pkg misses it.
  EXPECT_FALSE(IsProcessRunning("script", dir_ / "pkg")) << "its executable is the shell";
  EXPECT_TRUE(p->Terminate(0));
}

// Without a directory the script is found by its comm, which takes the script's file name.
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
  // Polls for up to 2 s until the ended child stops counting. Wait reaps it only after the loop,
  // so the loop sees the zombie and not an absent process.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = !IsProcessRunning(name);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
  EXPECT_EQ(p->Wait(), 0);
}

}  // namespace
}  // namespace tessaly::platform
