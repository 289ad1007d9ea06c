#include "platform/hardware.h"

#include <gtest/gtest.h>

#include <regex>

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
  test::WriteFile(root / name / "addr_len", address.size() == 17 ? "6\n" : "20\n");
  test::WriteFile(root / name / "type", std::to_string(type) + "\n");
  if (physical) fs::create_directories(root / name / "device");
}

TEST(AdapterAddress, FirstPhysicalByIndexElseFirstNonLoopback) {
  test::TempDir sys;
  EXPECT_FALSE(FirstAdapterAddress(sys.path())) << "no interfaces";
  AddInterface(sys.path(), "lo", 1, "00:00:00:00:00:00", false, 772);
  EXPECT_FALSE(FirstAdapterAddress(sys.path())) << "an all-zero address does not count";
  AddInterface(sys.path(), "veth9", 7, "0a:00:00:00:00:07", false);
  AddInterface(sys.path(), "br0", 3, "0a:00:00:00:00:03", false);
  EXPECT_EQ(FirstAdapterAddress(sys.path()), (HardwareAddress{0x0a, 0, 0, 0, 0, 3})) << "no physical one: lowest index";
  AddInterface(sys.path(), "wlan0", 9, "02:aa:bb:cc:dd:09", true);
  AddInterface(sys.path(), "eth1", 5, "02:aa:bb:cc:dd:05", true);
  AddInterface(sys.path(), "ib0", 4, "80:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:04", true);
  AddInterface(sys.path(), "eth0", 2, "00:00:00:00:00:00", true);
  EXPECT_EQ(FirstAdapterAddress(sys.path()), (HardwareAddress{0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x05}))
      << "the physical one with the lowest index and a six-byte, non-zero address";
}

TEST(AdapterAddress, ThisMachineHasOne) {
  auto a = FirstAdapterAddress();
  ASSERT_TRUE(a) << "this machine has a network interface";
  EXPECT_EQ(a, FirstAdapterAddress()) << "the same twice";
}

TEST(ProcessorIdentity, WmiTextForms) {
  auto p = ReadProcessorIdentity();
  ASSERT_TRUE(p);
#if defined(__x86_64__) || defined(__i386__)
  EXPECT_EQ(p->manufacturer.size(), 12u) << p->manufacturer;
  EXPECT_TRUE(std::regex_match(p->processorId, std::regex("[0-9A-F]{16}"))) << p->processorId;
#endif
}

TEST(FilesystemUuid, ReadFromTheSuperblock) {
  test::TempDir dir;
  const auto image = dir / "fs.img";
  test::WriteFile(image, std::string(2 << 20, '\0'));
  auto mkfs = Process::Start({"mkfs.ext4", "-q", "-F", "-U", "f1e2d3c4-0000-4000-8000-000000000001", image.string()});
  ASSERT_TRUE(mkfs) << "mkfs.ext4 (e2fsprogs) is needed";
  ASSERT_EQ(mkfs->Wait(), 0);
  EXPECT_EQ(FilesystemUuid(image), "f1e2d3c4-0000-4000-8000-000000000001");
  test::WriteFile(dir / "zeros", std::string(1 << 16, '\0'));
  EXPECT_FALSE(FilesystemUuid(dir / "zeros"));
  EXPECT_FALSE(FilesystemUuid(dir / "missing"));
}

}  // namespace
}  // namespace tessaly::platform
