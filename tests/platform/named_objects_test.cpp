#include "platform/named_objects.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "platform/process.h"
#include "support/test_util.h"

namespace tessaly::platform {
namespace {

using namespace std::chrono_literals;

// Runs `body` in a forked child that reports on a pipe when it is ready, then waits to be killed.
pid_t ForkHolder(const std::function<bool()>& body) {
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
  bool ready = read(fds[0], &ok, 1) == 1 && ok == 'y';
  close(fds[0]);
  return ready ? pid : -1;
}

TEST(InstanceLock, SecondHolderRefusedUntilTheFirstIsKilled) {
  test::TempDir dir;
  const auto file = dir / "state/CTESSALYBWM.lock";
  pid_t holder = ForkHolder([&] {
    // Kept for as long as the child lives.
    static auto* lock = new std::optional<InstanceLock>(InstanceLock::Acquire(file));
    return lock->has_value();
  });
  ASSERT_GT(holder, 0);

  EXPECT_FALSE(InstanceLock::Acquire(file)) << "another process holds it";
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
  auto child = Process::Start({"/bin/sleep", "30"});
  ASSERT_TRUE(child);
  lock.reset();
  EXPECT_TRUE(InstanceLock::Acquire(file)) << "the child did not inherit the lock";
  child->Terminate(0);
}

class NamedEventTest : public ::testing::Test {
 protected:
  const std::string name = "/tessaly-test-event." + std::to_string(getpid());
  void TearDown() override { NamedEvent::Remove(name); }
};

TEST_F(NamedEventTest, SignalsBeforeAWaitReleaseItOnce) {
  auto event = NamedEvent::CreateOrOpen(name);
  ASSERT_TRUE(event);
  EXPECT_FALSE(event->Wait(0ms)) << "created not signalled";
  EXPECT_TRUE(event->Signal());
  EXPECT_TRUE(event->Signal());
  EXPECT_TRUE(event->Wait(0ms));
  EXPECT_FALSE(event->Wait(20ms)) << "auto-reset: one release for any number of signals";

  event->Signal();
  event->Drain();
  EXPECT_FALSE(event->Wait(0ms)) << "a waiter forgets signals from before it started";
}

TEST_F(NamedEventTest, WakesAWaiterInAnotherProcess) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto event = NamedEvent::CreateOrOpen(name);
    _exit(event && event->Wait(10s) ? 0 : 1);
  }
  auto event = NamedEvent::CreateOrOpen(name);
  ASSERT_TRUE(event);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(event->Signal());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(NamedEventName, TaggedByTheStateRoot) {
  {
    test::ScopedEnv home("TESSALY_HOME", std::nullopt);
    EXPECT_EQ(NamedEvent::ExitDnsRecvName(), "/exitdnsrecv@");
  }
  test::ScopedEnv a("TESSALY_HOME", "/tmp/a");
  std::string nameA = NamedEvent::ExitDnsRecvName();
  test::ScopedEnv b("TESSALY_HOME", "/tmp/b");
  EXPECT_TRUE(nameA.starts_with("/exitdnsrecv@."));
  EXPECT_NE(nameA, NamedEvent::ExitDnsRecvName());
}

}  // namespace
}  // namespace tessaly::platform
