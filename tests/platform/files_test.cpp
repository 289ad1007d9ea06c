/*
 * Tests the helpers that keep a client's files private on a shared machine: making or checking
 * directory paths, writing files with a set mode and owner, reading state files, checking a
 * downloaded program before it runs, and opening a lock file. Most cases set umask 0 with
 * ScopedUmask, so any mode they expect can only come from the code under test. A SecondUser from
 * hostile_local.h plays another local account, and needs the rights to add users. Reads of planted
 * objects go through RunInChild, so a hang or crash shows up as an outcome string instead of
 * ending the test binary.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/hostile_local.h"
#include "support/test_util.h"

namespace tessaly::platform {
namespace {

namespace fs = std::filesystem;
using test::ModeOf;
using test::OwnerOf;
using test::Planted;
using test::TempDir;

TEST(PrivateDirectory, MadeOnlyForItsUserWhateverTheUmask) {
  TempDir dir;
  // With umask 0, a directory gets exactly the mode it is created with, so the 0700 checked below
  // shows that the helper sets that mode itself.
  test::ScopedUmask loose(0);
  std::string error;
  // All three levels are missing, and each one, not only the last, must come out 0700 and owned by
  // the effective user.
  ASSERT_TRUE(EnsurePrivateDirectory(dir / "a/b/c", error)) << error;
  for (const char* d : {"a", "a/b", "a/b/c"}) {
    EXPECT_EQ(ModeOf(dir / d), 0700u) << d;
    EXPECT_EQ(OwnerOf(dir / d), geteuid()) << d;
  }
  // A trailing slash on a directory that already exists and is private still counts as success.
  EXPECT_TRUE(EnsurePrivateDirectory(dir / "a/b/c/", error)) << "an existing private directory is fine: " << error;

  fs::create_directories(dir / "shown");
  // 0755 lets others read and enter but not write; the helper accepts this and leaves the mode as
  // it was.
  chmod((dir / "shown").c_str(), 0755);
  EXPECT_TRUE(EnsurePrivateDirectory(dir / "shown", error)) << "others may read, not write: " << error;
  EXPECT_EQ(ModeOf(dir / "shown"), 0755u) << "an existing directory is checked, not changed";
}

TEST(PrivateDirectory, MadeForAnotherUserIsTheirsFromTheStart) {
  test::SecondUser user;
  // ok() is false when useradd failed and the uid stayed 0, so the test stops instead of handing
  // files to root.
  ASSERT_TRUE(user.ok());
  test::ScopedUmask loose(0);
  std::string error;
  const fs::path dir = user.home() / ".config/autostart";
  // With a FileOwner given, both the missing .config and autostart are made for that user; the
  // loop checks the end state of both levels.
  ASSERT_TRUE(EnsurePrivateDirectory(dir, error, FileOwner{user.uid(), user.gid()})) << error;
  for (const auto& d : {dir.parent_path(), dir}) {
    EXPECT_EQ(OwnerOf(d), user.uid()) << d;
    EXPECT_EQ(ModeOf(d), 0700u) << d;
  }
}

// Each case leaves something at fault on the way to <tmp>/state/dir; the directory named in the
// error is the one at fault.
TEST(PrivateDirectory, RefusedWhenSomeoneElseCouldChangeIt) {
  test::SecondUser user;
  ASSERT_TRUE(user.ok());
  struct Case {
    const char* what;
    // Builds the faulty state under <tmp>/state before the call.
    std::function<void(const fs::path& state)> plant;
    const char* atFault;  // under the temporary directory
    // When set, the second user is passed as the owner, so directories that user owns pass the
    // ownership check and only the link is left at fault.
    bool forUser = false;
  };
  const Case cases[] = {
      {"the directory belongs to another user",
       [&](const fs::path& s) { fs::create_directories(s / "dir"), user.Own(s / "dir"); }, "state/dir"},
      {"others may write the directory", [](const fs::path& s) { fs::create_directories(s / "dir"), chmod((s / "dir").c_str(), 0777); },
       "state/dir"},
      {"its group may write the directory", [](const fs::path& s) { fs::create_directories(s / "dir"), chmod((s / "dir").c_str(), 0770); },
       "state/dir"},
      {"a directory above belongs to another user", [&](const fs::path& s) { fs::create_directories(s), user.Own(s); },
       "state"},
      {"others may write a directory above", [](const fs::path& s) { fs::create_directories(s), chmod(s.c_str(), 0777); },
       "state"},
      {"a link placed by the user it is made for",
       [&](const fs::path& s) {
         // root-only stays owned by the test's own user, while state and the link belong to the
         // second user, so the error must name the link and not its target.
         fs::create_directories(s), fs::create_directories(s.parent_path() / "root-only");
         user.Own(s);
         fs::create_symlink(s.parent_path() / "root-only", s / "dir");
         (void)!lchown((s / "dir").c_str(), user.uid(), user.gid());
       },
       "state/dir", true},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    c.plant(tmp / "state");
    std::string error;
    std::optional<FileOwner> owner;
    if (c.forUser) owner = FileOwner{user.uid(), user.gid()};
    // sub lies below the fault, so the call must stop at the faulty part instead of creating past
    // it; the exists check afterwards confirms nothing was made.
    EXPECT_FALSE(EnsurePrivateDirectory(tmp / "state/dir/sub", error, owner)) << c.what;
    // The space after the path keeps "state" from matching inside "state/dir ...", so the message
    // must name exactly the faulty directory.
    EXPECT_NE(error.find("directory " + (tmp / c.atFault).string() + " "), std::string::npos) << c.what << ": " << error;
    EXPECT_FALSE(fs::exists(tmp / "state/dir/sub")) << c.what;
  }
}

TEST(PrivateDirectory, StickyDirectoriesAndTrustedLinksOnTheWay) {
  TempDir tmp;
  std::string error;
  fs::create_directories(tmp / "shared");
  // 01777 is world-writable with the sticky bit, as /tmp is; a directory of our own made inside it
  // is accepted.
  chmod((tmp / "shared").c_str(), 01777);
  EXPECT_TRUE(EnsurePrivateDirectory(tmp / "shared/mine", error)) << "as under /tmp: " << error;
  fs::create_directories(tmp / "real");
  fs::create_symlink(tmp / "real", tmp / "link");
  // link was placed by the test's user in a directory only that user can write, so the path
  // through it is followed and state is made in real.
  EXPECT_TRUE(EnsurePrivateDirectory(tmp / "link/state", error)) << "a link in our own directory: " << error;
  EXPECT_EQ(ModeOf(tmp / "real/state"), 0700u);
  // The same kind of link in the sticky shared directory could have been put there by any user, so
  // a path through it is refused.
  fs::create_symlink(tmp / "real", tmp / "shared/planted");
  EXPECT_FALSE(EnsurePrivateDirectory(tmp / "shared/planted/state", error)) << "a link anyone could have put there";
}

TEST(AtomicFile, ModeAndOwnerBeforeTheNameWhateverTheUmask) {
  test::SecondUser user;
  ASSERT_TRUE(user.ok());
  TempDir dir;
  // Under umask 0 the file modes are exactly what was asked for; the second write also hands the
  // file to another user, which needs the privilege to chown.
  test::ScopedUmask loose(0);
  ASSERT_EQ(WriteFileAtomically(dir / "plain", "x", 0600), 0);
  EXPECT_EQ(ModeOf(dir / "plain"), 0600u);
  ASSERT_EQ(WriteFileAtomically(dir / "given", "x", 0644, FileOwner{user.uid(), user.gid()}), 0);
  EXPECT_EQ(ModeOf(dir / "given"), 0644u);
  EXPECT_EQ(OwnerOf(dir / "given"), user.uid());
}

// A hostile thing where a state file belongs reads as missing, without hanging the reader and
// without taking it down.
TEST(ReadWholeFile, OnlyRegularFilesUpToTheCapRead) {
  // A small cap keeps the oversized plant and the full-file check cheap.
  constexpr size_t kCap = 4096;
  for (Planted kind : {Planted::kSymlinkToFile, Planted::kSymlinkToDevZero, Planted::kFifo, Planted::kDirectory,
                       Planted::kDevZeroBound, Planted::kOversized}) {
    TempDir dir;
    const fs::path file = dir / "config/server.tmp";
    test::Plant(kind, file, "gateway\r\r\n", kCap);
    // Binding over the file needs a mount namespace of its own, so RunInChild does this in the
    // child before the reads.
    const bool bind = kind == Planted::kDevZeroBound;
    auto outcome = test::RunInChild(
        [&] {
          auto read = ReadWholeFile(file, kCap);
          auto loaded = LoadWholeFile(file, kCap);
          // The child exits 1 if either reader returned a value, so any outcome other than "exit
          // 0" means a read succeeded, the child died on a signal, or it hung past a minute.
          return read || loaded ? 1 : 0;
        },
        bind ? &file : nullptr);
    EXPECT_EQ(outcome, "exit 0") << test::NameOf(kind) << " (1: it read as a file)";
  }
  TempDir dir;
  test::WriteFile(dir / "full", std::string(kCap, 'a'));
  // A file of exactly kCap bytes is within the cap, so the limit includes its end value.
  EXPECT_EQ(ReadWholeFile(dir / "full", kCap).value_or("").size(), kCap) << "a file at the cap reads whole";
  EXPECT_EQ(LoadWholeFile(dir / "full", kCap)->bytes().size(), kCap);
  // Files under /proc report st_size 0, so a read that trusted that size would come back empty;
  // this one must still succeed.
  EXPECT_TRUE(ReadWholeFile("/proc/self/status")) << "kernel files say size 0 and still read";
}

TEST(DownloadedProgram, RunOnlyFromAFileOnlyWeCouldHaveWritten) {
  test::SecondUser user;
  ASSERT_TRUE(user.ok());
  struct Case {
    const char* what;
    // spoil breaks one condition after the program is written; a null spoil is the one case
    // expected to pass.
    std::function<void(const fs::path& dir, const fs::path& program)> spoil;  // nothing: fit to run
  };
  const Case cases[] = {
      {"as written", nullptr},
      {"others may write it", [](const fs::path&, const fs::path& p) { chmod(p.c_str(), 0757); }},
      {"it belongs to another user", [&](const fs::path&, const fs::path& p) { user.Own(p); }},
      {"not executable", [](const fs::path&, const fs::path& p) { chmod(p.c_str(), 0600); }},
      {"a link to a program",
       [](const fs::path& d, const fs::path& p) {
         // Both the link and its target lie in the private directory and are owned by the test's
         // user, yet the program is still expected to be refused.
         fs::rename(p, d / "real"), fs::create_symlink(d / "real", p);
       }},
      {"in a directory others may write", [](const fs::path& d, const fs::path&) { chmod(d.c_str(), 0777); }},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path dir = tmp / "appdata", program = dir / "sslvpn.exe";
    std::string error;
    // appdata is made private first, so each failing case has exactly the one fault its spoil
    // adds.
    ASSERT_TRUE(EnsurePrivateDirectory(dir, error));
    ASSERT_EQ(WriteFileAtomically(program, "#!/bin/sh\nexit 0\n", 0700), 0);
    if (c.spoil) c.spoil(dir, program);
    // The expected result is true only for the case without a spoil.
    EXPECT_EQ(CheckDownloadedProgram(program, error), !c.spoil) << c.what << ": " << error;
    if (c.spoil) {
      EXPECT_FALSE(error.empty()) << c.what;
    }
  }
}

TEST(LockFile, PrivateAndNeverThroughALink) {
  TempDir dir;
  test::ScopedUmask loose(0);
  std::string error;
  int fd = OpenLockFile(dir / "locks/hive.lock", error);
  ASSERT_GE(fd, 0) << error;
  close(fd);
  EXPECT_EQ(ModeOf(dir / "locks"), 0700u);
  EXPECT_EQ(ModeOf(dir / "locks/hive.lock"), 0600u);

  chmod((dir / "locks/hive.lock").c_str(), 0644);  // an older client's
  // Reopening a lock file left at 0644 brings it back to 0600.
  fd = OpenLockFile(dir / "locks/hive.lock", error);
  ASSERT_GE(fd, 0) << error;
  close(fd);
  EXPECT_EQ(ModeOf(dir / "locks/hive.lock"), 0600u) << "made private on the descriptor";

  test::WriteFile(dir / "victim", "keep");
  fs::create_symlink(dir / "victim", dir / "locks/planted.lock");
  // A symbolic link at the lock's name is refused rather than followed, and the error names that
  // path; victim keeping its text shows nothing was written through it.
  EXPECT_LT(OpenLockFile(dir / "locks/planted.lock", error), 0);
  EXPECT_NE(error.find(dir / "locks/planted.lock"), std::string::npos) << error;
  EXPECT_EQ(test::ReadFile(dir / "victim"), "keep");
}

}  // namespace
}  // namespace tessaly::platform
