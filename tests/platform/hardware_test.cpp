/*
 * Tests the readers of machine identity: the first network adapter address, taken from a directory
 * laid out like /sys/class/net; the processor's vendor and identifier text; and a file system's
 * UUID read from an ext4 superblock. For the root file system case, LookFromChroot forks a child
 * into a private mount namespace, runs a setup script there, and then forks a viewer that chroots
 * in. The viewer sends back RootFilesystemUuid and its own mount table over a pipe, and
 * RootFieldOfSlash picks out what the chroot sees mounted at "/". These tests shell out to
 * mkfs.ext4, mount, umount and losetup, and the mount cases need root.
 */
#include "platform/hardware.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include "platform/files.h"

#include "platform/process.h"
#include "support/test_util.h"

namespace tessaly::platform {
namespace {

namespace fs = std::filesystem;

// A /sys/class/net of our own making.
void AddInterface(const fs::path& root, const std::string& name, int index, const std::string& address,
                  bool physical, int type = 1) {
  test::WriteFile(root / name / "ifindex", std::to_string(index) + "\n");
  test::WriteFile(root / name / "address", address + "\n");
  // A 17-character text is a six-byte address (6×2 digits plus 5 colons), so addr_len is 6; the
  // longer ib0 text below has 20 groups and is written as 20.
  test::WriteFile(root / name / "addr_len", address.size() == 17 ? "6\n" : "20\n");
  test::WriteFile(root / name / "type", std::to_string(type) + "\n");
  // Only interfaces passed as physical get a device entry.
  if (physical) fs::create_directories(root / name / "device");
}

TEST(AdapterAddress, FirstPhysicalByIndexElseFirstNonLoopback) {
  test::TempDir sys;
  EXPECT_FALSE(FirstAdapterAddress(sys.path())) << "no interfaces";
  AddInterface(sys.path(), "lo", 1, "00:00:00:00:00:00", false, 772);
  // lo has no device entry and only zeros, so there is still nothing to find.
  EXPECT_FALSE(FirstAdapterAddress(sys.path())) << "an all-zero address does not count";
  AddInterface(sys.path(), "veth9", 7, "0a:00:00:00:00:07", false);
  AddInterface(sys.path(), "br0", 3, "0a:00:00:00:00:03", false);
  // Neither veth9 nor br0 is physical, and br0 wins on its lower index, 3 against 7, not on the
  // order it was added.
  EXPECT_EQ(FirstAdapterAddress(sys.path()), (HardwareAddress{0x0a, 0, 0, 0, 0, 3})) << "no physical one: lowest index";
  AddInterface(sys.path(), "wlan0", 9, "02:aa:bb:cc:dd:09", true);
  AddInterface(sys.path(), "eth1", 5, "02:aa:bb:cc:dd:05", true);
  AddInterface(sys.path(), "ib0", 4, "80:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:04", true);
  // Among the physical ones, eth0 (index 2) is all zeros and ib0 (index 4) has a 20-byte address,
  // so both are passed over; eth1 at 5 beats wlan0 at 9.
  AddInterface(sys.path(), "eth0", 2, "00:00:00:00:00:00", true);
  EXPECT_EQ(FirstAdapterAddress(sys.path()), (HardwareAddress{0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x05}))
      << "the physical one with the lowest index and a six-byte, non-zero address";
}

TEST(AdapterAddress, ThisMachineHasOne) {
  // Without a root argument the result comes from the host running the test; equal results from
  // two calls show that it is stable.
  auto a = FirstAdapterAddress();
  ASSERT_TRUE(a) << "this machine has a network interface";
  EXPECT_EQ(a, FirstAdapterAddress()) << "the same twice";
}

TEST(ProcessorIdentity, WmiTextForms) {
  auto p = ReadProcessorIdentity();
  ASSERT_TRUE(p);
#if defined(__x86_64__) || defined(__i386__)
  // On x86 the vendor text is 12 characters and the identifier is 16 upper-case hex digits; other
  // architectures only need some result.
  EXPECT_EQ(p->manufacturer.size(), 12u) << p->manufacturer;
  EXPECT_TRUE(std::regex_match(p->processorId, std::regex("[0-9A-F]{16}"))) << p->processorId;
#endif
}

TEST(FilesystemUuid, ReadFromTheSuperblock) {
  test::TempDir dir;
  const auto image = dir / "fs.img";
  // 2 << 20 gives a 2 MiB image of zeros.
  test::WriteFile(image, std::string(2 << 20, '\0'));
  // -U fixes the UUID so the reader's result can be compared exactly, and -F lets mkfs format a
  // regular file.
  auto mkfs = Process::Start({"mkfs.ext4", "-q", "-F", "-U", "f1e2d3c4-0000-4000-8000-000000000001", image.string()});
  ASSERT_TRUE(mkfs) << "mkfs.ext4 (e2fsprogs) is needed";
  ASSERT_EQ(mkfs->Wait(), 0);
  EXPECT_EQ(FilesystemUuid(image), "f1e2d3c4-0000-4000-8000-000000000001");
  test::WriteFile(dir / "zeros", std::string(1 << 16, '\0'));
  // A zeroed file has no valid superblock and a missing one cannot be opened; neither gives a
  // value.
  EXPECT_FALSE(FilesystemUuid(dir / "zeros"));
  EXPECT_FALSE(FilesystemUuid(dir / "missing"));
}

// What RootFilesystemUuid finds, and the mount table it reads, in a process chrooted into
// `newRoot` inside a private mount namespace that `setup` (a shell command) has prepared there.
// `cleanup` takes the mounts down again before the namespace goes.
struct ChrootView {
  // True only when the child exited 0 and sent a reply that does not start with E.
  bool ran = false;
  std::optional<std::string> uuid;
  std::string mountinfo;  // or what went wrong
};

ChrootView LookFromChroot(const std::string& setup, const fs::path& newRoot, const std::string& cleanup) {
  int fds[2];
  // With no pipe, a default view with ran false is returned.
  if (pipe(fds) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    auto send = [&](const std::string& text) {
      // write may take only part of the text, so the loop sends the rest, and gives up on an error
      // or a zero-length write.
      for (size_t done = 0; done < text.size();) {
        ssize_t n = write(fds[1], text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
    };
    // Making every mount private keeps the setup's mounts from reaching the host namespace, and
    // they go away with the namespace.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      send("Eno mount namespace");
      _exit(1);
    }
    // Setup output is captured together with standard error, so a failure can be sent back after
    // an E.
    auto prepared = test::RunShell("(" + setup + ") 2>&1");
    if (prepared.exitCode != 0) {
      send("Esetup: " + prepared.out);
      test::RunShell(cleanup);
      _exit(1);
    }
    // The chroot happens in a second fork so that this process stays outside it and can still run
    // cleanup on the real paths.
    const pid_t viewer = fork();
    if (viewer == 0) {
      if (chroot(newRoot.c_str()) != 0 || chdir("/") != 0) {
        send("Eno chroot");
        _exit(1);
      }
      auto uuid = RootFilesystemUuid();
      // The reply is U followed by the UUID, or N, then a newline and the chroot's mount table.
      send((uuid ? "U" + *uuid : std::string("N")) + "\n" + ReadWholeFile("/proc/self/mountinfo").value_or(""));
      _exit(0);
    }
    int status = 0;
    waitpid(viewer, &status, 0);
    test::RunShell(cleanup);
    // The viewer's exit status becomes this child's, so a failed chroot shows up as ran being
    // false.
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
  }
  close(fds[1]);
  std::string out;
  char buffer[4096];
  // Reads until every writer has closed the pipe; the child and the viewer both hold the write end
  // until they exit.
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ChrootView view;
  view.ran = WIFEXITED(status) && WEXITSTATUS(status) == 0 && !out.empty() && out[0] != 'E';
  if (!view.ran) {
    view.mountinfo = out;
    return view;
  }
  const size_t newline = out.find('\n');
  // For "Uabc\nrest", newline is 4 and substr(1, 3) gives "abc".
  if (out[0] == 'U') view.uuid = out.substr(1, newline - 1);
  // With N, uuid stays empty and the table still starts after the newline.
  view.mountinfo = out.substr(newline + 1);
  return view;
}

// The root field of the mount at "/" in a mount table; nothing when no mount is at "/".
std::optional<std::string> RootFieldOfSlash(const std::string& mountinfo) {
  std::istringstream in(mountinfo);
  std::optional<std::string> found;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, majmin, root, mountPoint;
    // mountinfo lines begin with mount id, parent id, major:minor, root and mount point, and only
    // these first five fields are read.
    fields >> id >> parent >> majmin >> root >> mountPoint;
    // A later line at "/" replaces an earlier one, so the last such entry is returned.
    if (mountPoint == "/") found = root;
  }
  return found;
}

TEST(FilesystemUuid, OfTheFileSystemThatHoldsTheRootWhateverPartOfItIsShown) {
  if (geteuid() != 0) GTEST_SKIP() << "mounts need root";
  test::TempDir dir;
  const std::string uuid = "5e1ec7ed-0b1d-4c0e-9a11-00000000a101";
  const auto image = dir / "root.img", mnt = dir / "mnt", view = dir / "view";
  // 8 << 20 gives an 8 MiB image.
  test::WriteFile(image, std::string(8 << 20, '\0'));
  auto mkfs = Process::Start({"mkfs.ext4", "-q", "-F", "-U", uuid, image.string()});
  ASSERT_TRUE(mkfs) << "mkfs.ext4 (e2fsprogs) is needed";
  ASSERT_EQ(mkfs->Wait(), 0);
  fs::create_directories(mnt);
  fs::create_directories(view);
  // Shared by the first two cases, which both loop-mount the same image at mnt.
  const std::string mountImage = "mount -o loop " + image.string() + " " + mnt.string();
  // Gives the chroot /proc, so /proc/self/mountinfo can be read inside it, along with /sys and a
  // bind of /dev.
  auto systemDirs = [](const fs::path& root) {
    const std::string r = root.string();
    return "mkdir -p " + r + "/proc " + r + "/sys " + r + "/dev && mount -t proc proc " + r + "/proc && mount -t sysfs sysfs " +
           r + "/sys && mount --bind /dev " + r + "/dev";
  };
  struct Case {
    const char* what;
    std::string setup;
    fs::path root;
    std::optional<std::string> rootField;  // of the mount at "/" the chroot sees
    std::optional<std::string> uuid;
  };
  // The first case shows only the sub directory, so the root field is /sub yet the UUID is still
  // the image's; the second chroots into a plain directory with no mount at "/"; tmpfs has no UUID
  // at all.
  const Case cases[] = {
      {"a directory of the file system bound as the root", mountImage + " && mkdir -p " + (mnt / "sub").string() +
           " && mount --bind " + (mnt / "sub").string() + " " + view.string() + " && " + systemDirs(view),
       view, "/sub", uuid},
      {"a chroot into a directory that is no mount point", mountImage + " && " + systemDirs(mnt / "plain"),
       mnt / "plain", std::nullopt, uuid},
      {"a file system without a UUID", "mount -t tmpfs tmpfs " + view.string() + " && " + systemDirs(view), view, "/",
       std::nullopt},
  };
  // Errors from unmounting what was never mounted are dropped, and the trailing true lets cleanup
  // end with success.
  const std::string cleanup = "umount -R " + view.string() + " 2>/dev/null; umount -R " + mnt.string() + " 2>/dev/null; true";
  for (const auto& c : cases) {
    ChrootView seen = LookFromChroot(c.setup, c.root, cleanup);
    // A failed setup stops the test here, with its output in mountinfo, before an empty view is
    // compared.
    ASSERT_TRUE(seen.ran) << c.what << ": " << seen.mountinfo;
    EXPECT_EQ(RootFieldOfSlash(seen.mountinfo), c.rootField) << c.what << "\n" << seen.mountinfo;
    EXPECT_EQ(seen.uuid, c.uuid) << c.what << "\n" << seen.mountinfo;
  }
  // The mounts went with their namespace, and the loop device with them.
  EXPECT_EQ(test::RunShell("losetup -j " + image.string()).out, "");
}

}  // namespace
}  // namespace tessaly::platform
