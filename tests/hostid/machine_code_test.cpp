/*
 * Checks how a 24-character machine code is built from hardware texts chosen by a code type, with
 * FixedHardware giving fixed processor, disk and network texts, failing on demand and counting its
 * calls. CollectHardwareText joins the chosen texts, BuildMachineCode digests them with a key, and
 * MachineCodeCookie keeps the code's first 22 characters. LoadMachineKey reads the key from a
 * registry setting and falls back to the built-in one when unset. CodeTypeNumber reads a type from
 * text, DiskTextFromUuid turns a volume UUID into the disk text, and the last test runs the real
 * sources twice.
 */
#include "hostid/machine_code.h"

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace tessaly::hostid {
namespace {

// Fixed identifiers, and failures on demand.
class FixedHardware : public HardwareSources {
 public:
  // Setting either flag makes that source fail; the counters show which sources a build asked.
  bool processorFails = false;
  bool networkFails = false;
  int processorCalls = 0, diskCalls = 0, networkCalls = 0;

  // Success is 1 and failure -1 here, while GetMacAddress reports success as 0 and failure as a
  // nonzero code.
  int GetProcessorInfo(std::string& manufacturer, std::string& processorId) override {
    ++processorCalls;
    if (processorFails) return -1;
    manufacturer = "GenuineIntel";
    processorId = "BFEBFBFF000906EA";
    return 1;
  }
  int GetMacAddress(std::string& out) override {
    ++networkCalls;
    if (networkFails) return 0x34;
    out = "00-1A-2B-3C-4D-5E";
    return 0;
  }
  std::string DiskText() override {
    ++diskCalls;
    // The text DiskTextFromUuid gives for the first UUID case below.
    return "-1582119980";
  }
};

constexpr const char* kProcessor = "GenuineIntelBFEBFBFF000906EA";
constexpr const char* kDisk = "-1582119980";
constexpr const char* kNetwork = "00-1A-2B-3C-4D-5E";

TEST(MachineCode, EveryCodeType) {
  struct Case {
    int type;
    std::string hardwareText;
    const char* code;
  };
  // Types 1, 2 and 4 choose the processor, disk and network texts, and their sums join the chosen
  // texts in that order, so type 5 is processor then network; 0, 8 and -1 choose nothing and all
  // give the code of the empty text.
  const Case cases[] = {
      {0, "", "o5a4kigiwwpr08yo3hn4ng=="},
      {1, kProcessor, "satqt9eegiggso0pzjlpmw=="},
      {2, kDisk, "jaejqu7lg6ye+brooaopwa=="},
      {3, std::string(kProcessor) + kDisk, "/4hf6ifkeum6rvetdgqrba=="},
      {4, kNetwork, "srmsqr0aycduc3v9ysglmw=="},
      {5, std::string(kProcessor) + kNetwork, "u6o5eqmbfezowtm/ia4dxg=="},
      {6, std::string(kDisk) + kNetwork, "t4hlc8t1bdt/kdiw0wmovq=="},
      {7, std::string(kProcessor) + kDisk + kNetwork, "xib7qsjyzca0ditb9cstfw=="},
      {8, "", "o5a4kigiwwpr08yo3hn4ng=="},
      {-1, "", "o5a4kigiwwpr08yo3hn4ng=="},
  };
  for (const auto& c : cases) {
    FixedHardware hw;
    HardwareText text;
    EXPECT_EQ(CollectHardwareText(c.type, hw, text), kMachineCodeOk);
    EXPECT_EQ(text.joined, c.hardwareText) << "type " << c.type;
    std::string code;
    EXPECT_EQ(BuildMachineCode(c.type, code, hw, kDefaultMachineKey), kMachineCodeOk);
    EXPECT_EQ(code, c.code) << "type " << c.type;
    // Every code is 24 characters ending in == with no capital letters, and its cookie is the code
    // without those two padding characters.
    EXPECT_EQ(code.size(), 24u);
    EXPECT_TRUE(code.ends_with("=="));
    EXPECT_EQ(code.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
    EXPECT_EQ(MachineCodeCookie(code), code.substr(0, 22));
  }
}

TEST(MachineCode, FailuresLeaveItEmpty) {
  struct Case {
    int type;
    bool processorFails, networkFails;
    int status;
  };
  // The processor is asked first, so type 5 with both sources failing reports the processor; type
  // 2 uses only the disk text, so neither failure matters.
  const Case cases[] = {
      {1, true, false, kProcessorTextFailed}, {3, true, false, kProcessorTextFailed},
      {5, true, true, kProcessorTextFailed},  {7, true, false, kProcessorTextFailed},
      {4, false, true, kNetworkTextFailed},   {5, false, true, kNetworkTextFailed},
      {6, false, true, kNetworkTextFailed},   {7, false, true, kNetworkTextFailed},
      {2, true, true, kMachineCodeOk},        // needs neither
  };
  for (const auto& c : cases) {
    FixedHardware hw;
    hw.processorFails = c.processorFails;
    hw.networkFails = c.networkFails;
    std::string code;
    EXPECT_EQ(BuildMachineCode(c.type, code, hw, kDefaultMachineKey), c.status) << "type " << c.type;
    // Any failure leaves both the code and its cookie empty.
    EXPECT_EQ(code.empty(), c.status != kMachineCodeOk);
    EXPECT_EQ(MachineCodeCookie(code).size(), c.status == kMachineCodeOk ? 22u : 0u);
  }
  FixedHardware hw;
  hw.processorFails = true;
  std::string code;
  // With type 7 and a failing processor, collection stops before the network source is called.
  BuildMachineCode(7, code, hw, kDefaultMachineKey);
  EXPECT_EQ(hw.networkCalls, 0) << "a failed processor text ends the collection at once";
  std::string untouched = "previous";
  // Type 4 does not need the failing processor, so the missing key is what fails: kDigestFailed,
  // with the output string keeping its previous contents.
  EXPECT_EQ(BuildMachineCode(4, untouched, hw, std::nullopt), kDigestFailed);
  EXPECT_EQ(untouched, "previous");
}

TEST(MachineCode, TheKeyIsASetting) {
  test::TempDir dir;
  // Both hives live in files in a fresh temporary directory, so the key setting starts unset.
  platform::Registry reg(dir / "HKLM.reg", dir / "HKCU.reg");
  EXPECT_EQ(LoadMachineKey(reg), kDefaultMachineKey) << "unset: the built-in key";
  // The key is 32 hex digits in either case; the loop below shows that 4 digits, non-hex digits or
  // 34 digits are each rejected.
  reg.SetText(platform::Hive::kLocalMachine, kClientKey, kMachineKeyValue, "000102030405060708090a0B0c0d0e0f");
  auto key = LoadMachineKey(reg);
  ASSERT_TRUE(key);
  FixedHardware hw;
  std::string code;
  EXPECT_EQ(BuildMachineCode(4, code, hw, key), kMachineCodeOk);
  EXPECT_EQ(code, "nv044ymzrtvmbckr1don1g==");
  for (const char* bad : {"0001", "zz0102030405060708090a0b0c0d0e0f", "000102030405060708090a0b0c0d0e0f00"}) {
    reg.SetText(platform::Hive::kLocalMachine, kClientKey, kMachineKeyValue, bad);
    EXPECT_FALSE(LoadMachineKey(reg)) << bad;
  }
}

TEST(MachineCode, CodeTypeTexts) {
  struct Case {
    const char* text;
    int number;
  };
  // Leading spaces and one sign are allowed, reading stops at the first non-digit, text not
  // starting with a digit gives 0, and overflow is clamped to 2147483647.
  const Case cases[] = {{"7", 7}, {"  5", 5}, {"+3", 3}, {"-1", -1}, {"4x", 4}, {"x4", 0}, {"", 0}, {"99999999999", 2147483647}};
  for (const auto& c : cases) EXPECT_EQ(CodeTypeNumber(c.text), c.number) << c.text;
}

TEST(MachineCode, DiskTextFromTheUuid) {
  struct Case {
    std::optional<std::string> uuid;
    const char* text;
  };
  // The first eight hex digits are read as a signed 32-bit number, a dash skipped: 0000002a gives
  // 42, a1b2c3d4 has its top bit set and gives -1582119980, ABCD-1234 reads as ABCD1234; no UUID,
  // too few digits or non-hex digits give 0.
  const Case cases[] = {
      {"a1b2c3d4-0000-4000-8000-000000000001", "-1582119980"},  // top bit set: negative
      {"0000002a-1111-2222-3333-444444444444", "42"},
      {"ABCD-1234", "-1412623820"},  // a FAT volume's serial
      {std::nullopt, "0"},
      {"12ab", "0"},
      {"zz000000-0000", "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(DiskTextFromUuid(c.uuid), c.text) << c.uuid.value_or("(none)");
}

TEST(MachineCode, RealSourcesGiveTheSameCodeTwice) {
  test::TempDir home;
  test::ScopedEnv env("TESSALY_HOME", home.path().string());
  for (const char* type : {"1", "2", "4", "7"}) {
    std::string first = GetMachineCode(type, platform::Registry::FromEnvironment());
    EXPECT_EQ(first.size(), 24u) << "type " << type;
    EXPECT_EQ(GetMachineCode(type, platform::Registry::FromEnvironment()), first) << "type " << type;
  }
  // Type 0 digests the empty text, so it equals the fixed value in EveryCodeType whatever the
  // hardware.
  EXPECT_EQ(GetMachineCode("0", platform::Registry::FromEnvironment()), "o5a4kigiwwpr08yo3hn4ng==") << "the same on every computer";
}

}  // namespace
}  // namespace tessaly::hostid
