/*
 * Tests the lock that keeps a single client running, and the named events that processes share.
 * InstanceLock::Acquire is tried against a holder in another process, kept alive by ForkHolder
 * until it is killed, and against programs started while the lock is held. It is also tried
 * against links placed at its name and against another local user. SessionLockTest runs the built
 * programs as a newly made user, with only XDG_RUNTIME_DIR set, so the lock lands under that
 * session's runtime directory. The NamedEvent tests check auto-reset signalling in one process and
 * across a fork, and how the event name follows TESSALY_HOME.
 */
#include "platform/named_objects.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "platform/hostile_local.h"
#include "platform/process.h"
#include "support/test_util.h"

namespace tessaly::platform {
namespace {

using namespace std::chrono_literals;

// Runs `body` in a forked child that reports on a pipe when it is ready, then waits to be killed.
pid_t ForkHolder(const std::function<bool()>& body) {
  // The child writes y or n once body has run, then pauses forever, so whatever body acquired
  // stays held until the parent kills it.
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    char ok = body() ? 'y' : 'n';
    (void)!write(fds[1], &ok, 1);
    for (;;) pause();
  }
  close(fds[1]);
  char ok = 0;
  // A short read, a pipe closed by a dead child, or an n all give -1.
  bool ready = read(fds[0], &ok, 1) == 1 && ok == 'y';
  close(fds[0]);
  return ready ? pid : -1;
}

TEST(InstanceLock, SecondHolderRefusedUntilTheFirstIsKilled) {
  test::TempDir dir;
  const auto file = dir / "state/CTESSALYBWM.lock";
  pid_t holder = ForkHolder([&] {
    // Kept for as long as the child lives.
    static auto* lock = new InstanceLockResult(InstanceLock::Acquire(file));
    return static_cast<bool>(*lock);
  });
  ASSERT_GT(holder, 0);

  // The parent's attempt collides with the child's hold; heldByAnother marks this as a conflict
  // rather than an error, and error stays empty.
  auto second = InstanceLock::Acquire(file);
  EXPECT_FALSE(second) << "another process holds it";
  EXPECT_TRUE(second.heldByAnother);
  EXPECT_EQ(second.error, "");
  // SIGKILL runs no cleanup in the holder, so the later Acquire succeeds only if the process
  // ending releases the lock on its own.
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_TRUE(InstanceLock::Acquire(file)) << "a killed holder frees it";
}

TEST(InstanceLock, StartedProgramsDoNotKeepIt) {
  test::TempDir dir;
  const auto file = dir / "CTESSALYBWM.lock";
  auto lock = InstanceLock::Acquire(file);
  ASSERT_TRUE(lock);
  EXPECT_FALSE(InstanceLock::Acquire(file)) << "refused within one process too";
  // The child starts while the lock is held; if it had inherited the lock, the reset below would
  // not free it and Acquire would still fail.
  auto child = Process::Start({"/bin/sleep", "30"});
  ASSERT_TRUE(child);
  // Resetting the result's lock member is how the hold is ended.
  lock.lock.reset();
  EXPECT_TRUE(InstanceLock::Acquire(file)) << "the child did not inherit the lock";
  child->Terminate(0);
}

TEST(InstanceLock, PrivateToItsUserAndNeverThroughALink) {
  test::TempDir dir;
  test::ScopedUmask loose(0);
  const auto file = dir / "run/CTESSALYBWM.lock";
  {
    auto lock = InstanceLock::Acquire(file);
    // The scope ends the hold, so the modes are checked after release.
    ASSERT_TRUE(lock) << lock.error;
  }
  EXPECT_EQ(test::ModeOf(dir / "run"), 0700u);
  EXPECT_EQ(test::ModeOf(file), 0600u) << "no other user may open it to hold it";

  // The file is removed first so that a symbolic link can take its name.
  std::filesystem::remove(file);
  test::WriteFile(dir / "victim", "keep");
  std::filesystem::create_symlink(dir / "victim", file);
  auto planted = InstanceLock::Acquire(file);
  EXPECT_FALSE(planted);
  EXPECT_FALSE(planted.heldByAnother) << "nothing runs: a link is not a copy of the client";
  EXPECT_NE(planted.error.find(file.string()), std::string::npos) << planted.error;
  EXPECT_EQ(test::ReadFile(dir / "victim"), "keep");
}

// Another local user can neither hold the client's lock nor open its file to hold it.
TEST(InstanceLock, AnotherUserCannotTakeIt) {
  test::SecondUser user;
  ASSERT_TRUE(user.ok());
  test::TempDir dir;
  // 0755 lets the other user reach run/, so the refusal must come from the modes of the lock's own
  // directory and file.
  chmod(dir.path().c_str(), 0755);  // others may look in, as in a shared root
  const auto file = dir / "run/CTESSALYBWM.lock";
  ASSERT_TRUE(InstanceLock::Acquire(file));
  const uid_t uid = user.uid();
  const gid_t gid = user.gid();
  auto outcome = test::RunInChild([&] {
    // Supplementary groups, then the group, then the user are dropped, in that order because after
    // setresuid the process can no longer change its groups; exit 2 marks a failed switch.
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) return 2;
    // Even a read-only open is counted as a failure, exit 1.
    if (open(file.c_str(), O_RDONLY) >= 0) return 1;
    return InstanceLock::Acquire(file) ? 1 : 0;
  });
  EXPECT_EQ(outcome, "exit 0") << "1: the other user could open or take the lock";
  // Nothing kept the earlier result, so the lock must still be takeable after the other user's
  // attempts.
  auto lock = InstanceLock::Acquire(file);
  EXPECT_TRUE(lock) << lock.error;
}

// The lock as a desktop user meets it: no TESSALY_HOME, the session's own runtime directory.
class SessionLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(user.ok());
    // runtime is given to the client as XDG_RUNTIME_DIR, made private and owned by the user.
    runtime = std::filesystem::temp_directory_path() / ("tessaly-runtime-" + user.name());
    std::filesystem::create_directories(runtime);
    chmod(runtime.c_str(), 0700);
    user.Own(runtime);
    // The programs as the user can reach them, wherever the build tree lies.
    bin = std::filesystem::temp_directory_path() / ("tessaly-bin-" + user.name());
    std::filesystem::create_directories(bin);
    // 0755 lets the user enter bin and run the copies.
    chmod(bin.c_str(), 0755);
    Copy(TESSALY_CLI);
#ifdef TESSALY_GUI
    Copy(TESSALY_GUI);
#endif
    // A sanitizer build's settings go along, its suppressions where the user can read them.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      const char* value = getenv(name);
      if (!value) continue;
      std::string options = value;
      if (size_t at = options.find("suppressions="); at != std::string::npos) {
        // 13 is the length of "suppressions="; the path runs to the next space or colon, or to the
        // end of the text.
        const size_t from = at + 13, to = options.find_first_of(" :", from);
        const std::filesystem::path file = options.substr(from, to == std::string::npos ? std::string::npos : to - from);
        // Only the path is replaced, by its copy in bin, which the user can read.
        options.replace(from, file.string().size(), Copy(file).string());
      }
      // Each setting is placed as VAR='...' after env -i, because env -i would otherwise clear it.
      sanitizers += std::string(name) + "='" + options + "' ";
    }
  }
  void TearDown() override {
    std::filesystem::remove_all(runtime);
    std::filesystem::remove_all(bin);
  }
  std::filesystem::path Copy(const std::filesystem::path& file) {
    const auto to = bin / file.filename();
    std::filesystem::copy_file(file, to, std::filesystem::copy_options::overwrite_existing);
    chmod(to.c_str(), 0755);
    return to;
  }

  // tessaly-cli connect as the user, against a gateway that is not there; standard error and
  // output together.
  test::CommandResult Connect() {
    // env -i leaves TESSALY_HOME out, so the lock path comes from XDG_RUNTIME_DIR; setpriv runs
    // the client with the user's ids and no supplementary groups, and the password arrives on
    // standard input.
    return test::RunShell("echo secret | setpriv --reuid=" + std::to_string(user.uid()) + " --regid=" + std::to_string(user.gid()) +
                          " --clear-groups env -i " + sanitizers + "PATH=/usr/bin:/bin HOME='" + user.home().string() +
                          "' XDG_RUNTIME_DIR='" + runtime.string() + "' '" + (bin / "tessaly-cli").string() +
                          "' connect --gateway 127.0.0.1:9 --user u1 --password-stdin 2>&1");
  }
  std::filesystem::path LockFile() const { return runtime / "tessaly/CTESSALYBWM.lock"; }

  test::SecondUser user;
  std::filesystem::path runtime, bin;
  std::string sanitizers;
};

TEST_F(SessionLockTest, AUserStartsTheClientAndASecondCopyIsRefused) {
  auto first = Connect();
  EXPECT_EQ(first.out.find("已经在运行"), std::string::npos) << first.out;
  EXPECT_EQ(first.out.find("lock"), std::string::npos) << first.out;
  // The lock file stays after the client exits, owned by the user, with both it and its directory
  // private.
  EXPECT_EQ(test::OwnerOf(LockFile()), user.uid());
  EXPECT_EQ(test::ModeOf(LockFile()), 0600u);
  EXPECT_EQ(test::ModeOf(LockFile().parent_path()), 0700u);

  const auto lockFile = LockFile();
  const uid_t uid = user.uid();
  const gid_t gid = user.gid();
  // The holder takes the lock as the same user, so the second run meets a hold by its own user.
  pid_t holder = ForkHolder([&] {
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) return false;
    static auto* lock = new InstanceLockResult(InstanceLock::Acquire(lockFile));
    return static_cast<bool>(*lock);
  });
  ASSERT_GT(holder, 0);
  auto second = Connect();
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  // The second run must exit 1 and print the refusal message and nothing else.
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_EQ(second.out, "message [提示] SSL VPN PC客户端已经在运行\n");
}

#ifdef TESSALY_GUI
TEST_F(SessionLockTest, AUserStartsTheDesktopClientTooAndASignalEndsIt) {
  // Offscreen, as the user, until SIGTERM: the client takes the session's lock and ends cleanly.
  auto run = test::RunShell("setpriv --reuid=" + std::to_string(user.uid()) + " --regid=" + std::to_string(user.gid()) +
                            " --clear-groups env -i " + sanitizers + "PATH=/usr/bin:/bin HOME='" + user.home().string() +
                            "' XDG_RUNTIME_DIR='" + runtime.string() +
                            "' QT_QPA_PLATFORM=offscreen timeout --preserve-status -s TERM 3 '" + (bin / "tessaly").string() + "' 2>&1");
  // timeout sends SIGTERM after 3 seconds, and --preserve-status passes on the client's own exit
  // code, so 0 means it ended normally on the signal.
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(run.out.find("已经在运行"), std::string::npos) << run.out;
  EXPECT_EQ(test::OwnerOf(LockFile()), user.uid());
  EXPECT_EQ(test::ModeOf(LockFile()), 0600u);
}
#endif

TEST_F(SessionLockTest, ALockThatCannotBeOpenedSaysWhy) {
  struct Case {
    const char* what;
    std::function<void()> spoil;
  };
  const Case cases[] = {
      {"a link planted in its place",
       [&] {
         // The directory is made properly for the user, so the only fault is the link to
         // /etc/passwd.
         std::filesystem::create_directories(LockFile().parent_path());
         user.Own(LockFile().parent_path());
         chmod(LockFile().parent_path().c_str(), 0700);
         std::filesystem::create_symlink("/etc/passwd", LockFile());
         (void)!lchown(LockFile().c_str(), user.uid(), user.gid());
       }},
      {"a runtime directory the user cannot write", [&] { (void)!chown(runtime.c_str(), 0, 0); }},
      {"a runtime directory others may write", [&] { chmod(runtime.c_str(), 0777); }},
      {"a directory in its place",
       [&] {
         std::filesystem::create_directories(LockFile());
         user.Own(LockFile().parent_path());
         user.Own(LockFile());
       }},
  };
  for (const auto& c : cases) {
    // Each case starts from no tessaly directory and a runtime that is 0700 and owned by the user,
    // which undoes whatever the last case spoiled.
    std::filesystem::remove_all(runtime / "tessaly");
    chmod(runtime.c_str(), 0700);
    user.Own(runtime);
    c.spoil();
    auto r = Connect();
    EXPECT_EQ(r.exitCode, 1) << c.what;
    EXPECT_EQ(r.out.find("已经在运行"), std::string::npos) << c.what << ": " << r.out;
    // Each failure must come as a "cannot" error that names the lock path, not as the refusal a
    // second copy gets.
    EXPECT_NE(r.out.find("tessaly-cli: cannot "), std::string::npos) << c.what << ": " << r.out;
    EXPECT_NE(r.out.find(LockFile().string()), std::string::npos) << c.what << ": " << r.out;
  }
}

class NamedEventTest : public ::testing::Test {
 protected:
  // The pid in the name keeps parallel test processes apart, and TearDown removes the event so a
  // failed test leaves nothing behind.
  const std::string name = "/tessaly-test-event." + std::to_string(getpid());
  void TearDown() override { NamedEvent::Remove(name); }
};

TEST_F(NamedEventTest, SignalsBeforeAWaitReleaseItOnce) {
  auto event = NamedEvent::CreateOrOpen(name);
  ASSERT_TRUE(event);
  // A zero wait only polls, so a fresh event must not count as signalled.
  EXPECT_FALSE(event->Wait(0ms)) << "created not signalled";
  EXPECT_TRUE(event->Signal());
  EXPECT_TRUE(event->Signal());
  EXPECT_TRUE(event->Wait(0ms));
  EXPECT_FALSE(event->Wait(20ms)) << "auto-reset: one release for any number of signals";

  event->Signal();
  // Drain discards the pending signal, so the zero wait after it sees none.
  event->Drain();
  EXPECT_FALSE(event->Wait(0ms)) << "a waiter forgets signals from before it started";
}

TEST_F(NamedEventTest, WakesAWaiterInAnotherProcess) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child creates or opens the name on its own, so either process may be the one that
    // creates it.
    auto event = NamedEvent::CreateOrOpen(name);
    _exit(event && event->Wait(10s) ? 0 : 1);
  }
  auto event = NamedEvent::CreateOrOpen(name);
  ASSERT_TRUE(event);
  // The sleep gives the child time to start waiting; a signal sent before the wait is still kept,
  // as the first test shows.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(event->Signal());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(NamedEventName, TaggedByTheStateRoot) {
  {
    test::ScopedEnv home("TESSALY_HOME", std::nullopt);
    // With TESSALY_HOME unset, the name ends right after the @.
    EXPECT_EQ(NamedEvent::ExitDnsRecvName(), "/exitdnsrecv@");
  }
  test::ScopedEnv a("TESSALY_HOME", "/tmp/a");
  std::string nameA = NamedEvent::ExitDnsRecvName();
  // b is set after nameA was read, so the two names come from different values.
  test::ScopedEnv b("TESSALY_HOME", "/tmp/b");
  // With TESSALY_HOME set, a dot and a part that depends on the value follow the @.
  EXPECT_TRUE(nameA.starts_with("/exitdnsrecv@."));
  EXPECT_NE(nameA, NamedEvent::ExitDnsRecvName());
}

}  // namespace
}  // namespace tessaly::platform
