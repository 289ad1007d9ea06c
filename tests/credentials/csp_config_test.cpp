// The key type list the gateway serves, and whether a key type's driver is registered.
#include "credentials/csp_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_util.h"

namespace tessaly::credentials {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;  // label, CSP

Entries Pairs(const std::vector<CspEntry>& entries) {
  Entries out;
  for (const auto& e : entries) out.emplace_back(e.label, e.cspName);
  return out;
}

TEST(CspConfig, Lines) {
  using namespace std::string_literals;
  const std::string ep = "FTSafe ePass1000 RSA Cryptographic Service Provider";
  struct Case {
    std::string bytes;
    Entries entries;
  };
  const Case cases[] = {
      {"ePass1000#(" + ep + ")#\n", {{"ePass1000", ep}}},
      {"ePass1000#(" + ep + ")#", {{"ePass1000", ep}}},  // the last line needs no line end
      {"A#(csp a)#\r\nB#(csp b)#\r\n", {{"A", "csp a"}, {"B", "csp b"}}},
      {"A#(csp a)#\nB#(csp b)#\r\n", {{"A", "csp a"}, {"B", "csp b"}}},
      // GBK labels come out as UTF-8.
      {"\xB9\xFA\xC3\xDC\xC3\xDC\xD4\xBF#(General Cryptographic Service Provider 23208)#\r\n",
       {{"国密密钥", "General Cryptographic Service Provider 23208"}}},
      // A line without "#(" is an entry with an empty label (and no CSP).
      {"no marker here\nA#(a)#\n", {{"", ""}, {"A", "a"}}},
      {"csp only)#\n", {{"", ""}}},
      // Two lines of one label stay two entries, in file order.
      {"Key#(first)#\nKey#(second)#\n", {{"Key", "first"}, {"Key", "second"}}},
      // Only the first "#(" opens the CSP, and it ends at the first ")#" after it.
      {"a#(b#(c)#d)#\n", {{"a", "b#(c"}}},
      {")#x#(y)#\n", {{")#x", "y"}}},
      {"open#(never closed\n", {{"open", ""}}},
      {"#(label empty)#\n", {{"", "label empty"}}},
      {"L#()#\n", {{"L", ""}}},
      {"trailing#(csp)# and more\n", {{"trailing", "csp"}}},
      // Lines of one byte or none are no entries; a line of two is.
      {"\n\r\n\nx\nx\r\n", {}},
      {"xy\n", {{"", ""}}},
      {"", {}},
      {"\r\n\r\n", {}},
      {"A#(a)#\n\nB#(b)#\n", {{"A", "a"}, {"B", "b"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Pairs(ParseCspConfig(c.bytes)), c.entries) << c.bytes;
}

TEST(CspConfig, ReadsTheFileOrNothing) {
  test::TempDir dir;
  const auto file = dir / "usbkey_csp.conf";
  EXPECT_EQ(ReadCspConfig(file), std::nullopt) << "missing";
  test::WriteFile(file, "");
  ASSERT_TRUE(ReadCspConfig(file).has_value());
  EXPECT_TRUE(ReadCspConfig(file)->empty()) << "empty";
  test::WriteFile(file, "\xC6\xD5\xCD\xA8Key#(csp one)#\r\nB#(csp two)#\r\n");
  auto read = ReadCspConfig(file);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(Pairs(*read), (Entries{{"普通Key", "csp one"}, {"B", "csp two"}}));
  EXPECT_EQ(ReadCspConfig(dir.path()), std::nullopt) << "a directory";
  std::filesystem::create_symlink(file, dir / "link.conf");
  EXPECT_EQ(ReadCspConfig(dir / "link.conf"), std::nullopt) << "a symbolic link is not followed";
}

TEST(DriverTable, Installers) {
  struct Case {
    std::string csp;
    std::optional<std::string> name, urlPath;
  };
  const Case cases[] = {
      {"ePass1000 Private", "epass1000_windows_x86.exe", "/software/epass1000_windows_x86.exe"},
      {"EPASS1000 PRIVATE", "epass1000_windows_x86.exe", "/software/epass1000_windows_x86.exe"},
      {"FTSafe ePass1000 RSA Cryptographic Service Provider", "epass1000_windows_x86.exe",
       "/software/epass1000_windows_x86.exe"},
      {"ftsafe epass1000 rsa cryptographic service provider", "epass1000_windows_x86.exe",
       "/software/epass1000_windows_x86.exe"},
      {"General Cryptographic Service Provider 23208", "sm1key.exe", "/sm1key.exe"},
      {"General Cryptographic Service Provider 2320", std::nullopt, std::nullopt},
      {"ePass1000Private", std::nullopt, std::nullopt},
      {"SoftHSM", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto driver = DriverFor(c.csp);
    EXPECT_EQ(driver ? std::optional(driver->name) : std::nullopt, c.name) << c.csp;
    EXPECT_EQ(driver ? std::optional(driver->urlPath) : std::nullopt, c.urlPath) << c.csp;
  }
}

TEST(DriverTable, StatesFromTheRegistry) {
  const std::string ep = "FTSafe ePass1000 RSA Cryptographic Service Provider";
  const std::string gea = "General Cryptographic Service Provider 23208";
  const std::string provider = "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\";
  const std::string provider32 = "SOFTWARE\\Wow6432Node\\Microsoft\\Cryptography\\Defaults\\Provider\\";
  struct Value {
    platform::Hive hive;
    std::string key, name;
  };
  struct Case {
    std::string csp;
    std::vector<Value> values;
    int state;
  };
  using platform::Hive;
  const Case cases[] = {
      {"ePass1000 Private", {}, -1},
      {"ePass1000 Private", {{Hive::kLocalMachine, "SOFTWARE\\USB Token 1000", "Path"}}, 0},
      {"EPASS1000 private", {{Hive::kLocalMachine, "software\\usb token 1000", "path"}}, 0},
      {"ePass1000 Private", {{Hive::kLocalMachine, "SOFTWARE\\Wow6432Node\\USB Token 1000", "Path"}}, 0},
      // The key alone, or another value, or the user's hive: not installed.
      {"ePass1000 Private", {{Hive::kLocalMachine, "SOFTWARE\\USB Token 1000", "Version"}}, -1},
      {"ePass1000 Private", {{Hive::kCurrentUser, "SOFTWARE\\USB Token 1000", "Path"}}, -1},
      {"ePass1000 Private", {{Hive::kLocalMachine, "SOFTWARE\\USB Token 1000\\Sub", "Path"}}, -1},
      // A Provider key does not stand for the key-file driver.
      {"ePass1000 Private", {{Hive::kLocalMachine, provider + "ePass1000 Private", "Image Path"}}, -1},
      {ep, {}, -1},
      {ep, {{Hive::kLocalMachine, provider + ep, "Image Path"}}, 0},
      {ep, {{Hive::kLocalMachine, provider + ep, "Type"}}, 0},  // the key opening is what counts
      {ep, {{Hive::kLocalMachine, provider32 + ep, "Image Path"}}, 0},
      {ep, {{Hive::kLocalMachine, "SOFTWARE\\USB Token 1000", "Path"}}, -1},
      {ep, {{Hive::kCurrentUser, provider + ep, "Image Path"}}, -1},
      {ep, {{Hive::kLocalMachine, provider + gea, "Image Path"}}, -1},
      {gea, {{Hive::kLocalMachine, provider + gea, "Image Path"}}, 0},
      {gea, {{Hive::kLocalMachine, provider32 + gea, "Image Path"}}, 0},
      {gea, {}, -1},
      // Any other CSP: 2 or 1, from the Provider key only.
      {"SoftHSM", {{Hive::kLocalMachine, provider + "SoftHSM", "Image Path"}}, 2},
      {"softhsm", {{Hive::kLocalMachine, provider + "SoftHSM", "Image Path"}}, 2},
      {"SoftHSM", {}, 1},
      {"SoftHSM", {{Hive::kLocalMachine, provider32 + "SoftHSM", "Image Path"}}, 1},
      {"SoftHSM", {{Hive::kLocalMachine, provider + "SoftHSM2", "Image Path"}}, 1},
      // Names that would address another key than their own.
      {"", {{Hive::kLocalMachine, provider + "SoftHSM", "Image Path"}}, 1},
      {"Soft\\HSM", {{Hive::kLocalMachine, provider + "Soft\\HSM", "Image Path"}}, 1},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    platform::Registry registry(dir / "HKLM.reg", dir / "HKCU.reg");
    for (const auto& v : c.values) ASSERT_EQ(registry.SetText(v.hive, v.key, v.name, "/usr/lib/x.so"), platform::kRegOk);
    EXPECT_EQ(GetDriverState(registry, c.csp), c.state) << c.csp << " with " << c.values.size() << " value(s)";
  }
}

}  // namespace
}  // namespace tessaly::credentials
