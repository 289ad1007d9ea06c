/*
 * Tests Registry, which keeps two hives, machine and current user, each in its own text file with
 * a sibling .lock file. OpenKey, SubKeys and the value reads answer from what is parsed out of
 * those files. Writes return kRegOk, kRegNotFound or kRegIoError, and reads return an empty
 * optional for an absent key or value. The file-level tests plant links, special files, truncated
 * or oversized hives and two competing writer processes. They check that reads stay bounded and
 * that writes neither follow links nor lose or overwrite data.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/hostile_local.h"
#include "support/test_util.h"

namespace tessaly::platform {
namespace {

using test::TempDir;

// A key name with a space, a backslash separator and non-ASCII characters; some lookups below use
// a lower-cased copy of it.
constexpr const char* kKey = "Software\\SSL VPN 客户端";

class RegistryTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Both hive files lie under a registry directory that does not exist yet; the first write
  // creates it.
  Registry reg{dir / "registry/HKLM.reg", dir / "registry/HKCU.reg"};
};

TEST_F(RegistryTest, SetReadAndDeleteValues) {
  // Nothing has been written yet, so there is no hive file and OpenKey gives an empty result.
  EXPECT_FALSE(reg.OpenKey(Hive::kLocalMachine, kKey));
  // The empty value name stands for the key's default value.
  ASSERT_EQ(reg.SetText(Hive::kLocalMachine, kKey, "", "/opt/sslvpn"), kRegOk);
  ASSERT_EQ(reg.SetText(Hive::kLocalMachine, kKey, "file_version", "1.0.3"), kRegOk);
  ASSERT_EQ(reg.SetDword(Hive::kCurrentUser, "Software\\Internet Settings", "ProxyEnable", 1), kRegOk);

  auto key = reg.OpenKey(Hive::kLocalMachine, "software\\ssl vpn 客户端");  // any ASCII case
  ASSERT_TRUE(key);
  EXPECT_EQ(key->ReadText(""), "/opt/sslvpn");
  EXPECT_EQ(key->ReadText("FILE_VERSION"), "1.0.3");
  EXPECT_EQ(key->ReadDword("file_version"), std::nullopt) << "a text is not a 32-bit value";
  EXPECT_EQ(reg.OpenKey(Hive::kCurrentUser, "Software\\Internet Settings")->ReadDword("ProxyEnable"), 1u);
  // The same key path under the user hive is absent, because each hive has a file of its own.
  EXPECT_FALSE(reg.OpenKey(Hive::kCurrentUser, kKey)) << "the hives are apart";

  // Setting a name that already exists replaces its value.
  ASSERT_EQ(reg.SetText(Hive::kLocalMachine, kKey, "file_version", "1.0.4"), kRegOk);
  EXPECT_EQ(reg.OpenKey(Hive::kLocalMachine, kKey)->ReadText("file_version"), "1.0.4");

  EXPECT_EQ(reg.DeleteValue(Hive::kLocalMachine, kKey, "file_version"), kRegOk);
  // Deleting a second time finds nothing and reports kRegNotFound.
  EXPECT_EQ(reg.DeleteValue(Hive::kLocalMachine, kKey, "file_version"), kRegNotFound);
  EXPECT_EQ(reg.OpenKey(Hive::kLocalMachine, kKey)->ReadText("file_version"), std::nullopt);
  EXPECT_EQ(reg.OpenKey(Hive::kLocalMachine, kKey)->ReadText(""), "/opt/sslvpn");
}

TEST_F(RegistryTest, DeleteKeyTakesItsSubkeysAndParentsExistThroughChildren) {
  // No value is ever written to Software itself, yet OpenKey finds it because a descendant exists.
  ASSERT_EQ(reg.SetText(Hive::kLocalMachine, "Software\\A\\B", "x", "1"), kRegOk);
  ASSERT_EQ(reg.SetText(Hive::kLocalMachine, "Software\\A", "y", "2"), kRegOk);
  ASSERT_EQ(reg.SetText(Hive::kLocalMachine, "Software\\AB", "z", "3"), kRegOk);
  EXPECT_TRUE(reg.OpenKey(Hive::kLocalMachine, "Software"));

  // Deleting A also removes A\B, but AB stays because its name only starts with A.
  EXPECT_EQ(reg.DeleteKey(Hive::kLocalMachine, "Software\\A"), kRegOk);
  EXPECT_FALSE(reg.OpenKey(Hive::kLocalMachine, "Software\\A"));
  EXPECT_FALSE(reg.OpenKey(Hive::kLocalMachine, "Software\\A\\B"));
  EXPECT_EQ(reg.OpenKey(Hive::kLocalMachine, "Software\\AB")->ReadText("z"), "3") << "a sibling with a longer name stays";
  EXPECT_EQ(reg.DeleteKey(Hive::kLocalMachine, "Software\\A"), kRegNotFound);
}

// The keys right below one, in the order they were first written, each once whatever its case;
// a key whose name only starts like the parent's is no child of it.
TEST_F(RegistryTest, SubKeysInTheOrderTheyCame) {
  // ALPHA repeats alpha in another case, so alpha is listed once under its first spelling. PX
  // shares the prefix P but is no child, and deep is a grandchild, so it is listed only under
  // alpha.
  for (const char* key : {"P\\Zeta", "P\\alpha\\deep", "PX\\Other", "P\\ALPHA", "P\\Mid"})
    ASSERT_EQ(reg.SetText(Hive::kLocalMachine, key, "v", "1"), kRegOk) << key;
  EXPECT_EQ(reg.SubKeys(Hive::kLocalMachine, "p"), (std::vector<std::string>{"Zeta", "alpha", "Mid"}));
  EXPECT_EQ(reg.SubKeys(Hive::kLocalMachine, "P\\alpha"), (std::vector<std::string>{"deep"}));
  EXPECT_TRUE(reg.SubKeys(Hive::kLocalMachine, "P\\Mid").empty());
  EXPECT_TRUE(reg.SubKeys(Hive::kCurrentUser, "P").empty());
}

TEST_F(RegistryTest, TextsSurviveTheFileForm) {
  // Backslashes, quotes, brackets, a newline, non-ASCII text, a carriage return and =;@ must all
  // survive being written to the file and read back exactly.
  const std::string awkward = "C:\\Program Files\\\"x\" [y]\n第二行\r=;@";
  ASSERT_EQ(reg.SetText(Hive::kLocalMachine, kKey, "we\"ird=name", awkward), kRegOk);
  // The largest 32-bit value must come back whole.
  ASSERT_EQ(reg.SetDword(Hive::kLocalMachine, kKey, "max", 0xFFFFFFFFu), kRegOk);
  auto key = reg.OpenKey(Hive::kLocalMachine, kKey);
  EXPECT_EQ(key->ReadText("we\"ird=name"), awkward);
  EXPECT_EQ(key->ReadDword("max"), 0xFFFFFFFFu);
  // A key name holding ] and a newline cannot be stored, so the write fails with kRegIoError.
  EXPECT_EQ(reg.SetText(Hive::kLocalMachine, "Bad]\nKey", "n", "v"), kRegIoError);
}

// The user hive is private at 0600, while the machine hive is 0644 and readable by others.
TEST_F(RegistryTest, HiveFilesGetTheirModes) {
  ASSERT_EQ(reg.SetText(Hive::kLocalMachine, kKey, "a", "b"), kRegOk);
  ASSERT_EQ(reg.SetText(Hive::kCurrentUser, kKey, "a", "b"), kRegOk);
  struct stat st {};
  ASSERT_EQ(stat(reg.FileOf(Hive::kCurrentUser).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(reg.FileOf(Hive::kLocalMachine).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(RegistryTest, PrivateDirectoryAndLocksWhateverTheUmask) {
  // With umask 0, files created with default permissions would be writable by everyone, so getting
  // exactly 0700 and 0600 shows the code sets these modes itself.
  test::ScopedUmask loose(0);
  ASSERT_EQ(reg.SetText(Hive::kCurrentUser, kKey, "a", "b"), kRegOk);
  EXPECT_EQ(test::ModeOf(dir / "registry"), 0700u);
  EXPECT_EQ(test::ModeOf(dir / "registry/HKCU.reg"), 0600u);
  EXPECT_EQ(test::ModeOf(dir / "registry/HKCU.reg.lock"), 0600u);
}

TEST_F(RegistryTest, ALockPlantedAsALinkIsRefused) {
  ASSERT_EQ(reg.SetText(Hive::kLocalMachine, kKey, "a", "b"), kRegOk);
  // Replaces the lock file with a symlink to an unrelated file before the next write.
  std::filesystem::remove(dir / "registry/HKLM.reg.lock");
  test::WriteFile(dir / "victim", "keep");
  std::filesystem::create_symlink(dir / "victim", dir / "registry/HKLM.reg.lock");
  // The write refuses to open the lock through the link. It fails, the old value stays, and the
  // link's target keeps its content and mode.
  EXPECT_EQ(reg.SetText(Hive::kLocalMachine, kKey, "a", "c"), kRegIoError);
  EXPECT_EQ(reg.OpenKey(Hive::kLocalMachine, kKey)->ReadText("a"), "b");
  EXPECT_EQ(test::ReadFile(dir / "victim"), "keep");
  EXPECT_EQ(test::ModeOf(dir / "victim"), 0644u) << "not made the lock's 0600 through the link";
}

TEST_F(RegistryTest, AHiveThatIsNoRegularFileReadsAsMissing) {
  const std::string hive = "Windows Registry Editor Version 5.00\n\n[Software\\SSL VPN 客户端]\n\"a\"=\"b\"\n";
  // Each kind puts something other than a regular file at the hive path; the text is the same
  // valid hive in each case.
  for (test::Planted kind : {test::Planted::kSymlinkToFile, test::Planted::kSymlinkToDevZero, test::Planted::kFifo,
                             test::Planted::kDirectory, test::Planted::kDevZeroBound}) {
    const auto file = reg.FileOf(Hive::kLocalMachine);
    test::Plant(kind, file, hive, 0);
    const bool bind = kind == test::Planted::kDevZeroBound;
    // The read runs in a child process and comes back as an exit string, so a read that blocks on
    // a FIFO or never ends on a device cannot stall the test run.
    auto outcome = test::RunInChild([&] { return reg.OpenKey(Hive::kLocalMachine, kKey) ? 1 : 0; }, bind ? &file : nullptr);
    EXPECT_EQ(outcome, "exit 0") << test::NameOf(kind) << " (1: read as a hive)";
  }
}

TEST_F(RegistryTest, AHiveTooLargeToReadIsNotReplaced) {
  const auto file = reg.FileOf(Hive::kCurrentUser);
  // 8u << 20 is 8 MiB, the size Plant pads the file to; the read refuses it.
  test::Plant(test::Planted::kOversized, file, "[Software\\Big]\n\"v\"=\"" + std::string(4000, 'x') + "\"\n", 8u << 20);
  const auto size = std::filesystem::file_size(file);
  EXPECT_FALSE(reg.OpenKey(Hive::kCurrentUser, "Software\\Big"));
  // The write must fail too, since rewriting the file would drop every key that could not be read.
  EXPECT_EQ(reg.SetText(Hive::kCurrentUser, kKey, "a", "b"), kRegIoError);
  EXPECT_EQ(std::filesystem::file_size(file), size) << "what could not be read is not written over";
}

TEST(RegistryParse, DamagedLinesAreSkipped) {
  using namespace std::string_literals;
  // The lines break one rule each: a value before any header, an unterminated string, dwords that
  // are not exactly 8 hex digits, trailing junk, an empty name, a header without ]. Values under a
  // broken header are dropped with it, and the trailing [Software\Half adds no section.
  const std::string text =
      "Windows Registry Editor Version 5.00\r\n"
      "\"orphan\"=\"before any key\"\r\n"
      "[Software\\K]\r\n"
      "@=\"default\"\r\n"
      "\"good\"=\"yes\"\r\n"
      "\"unterminated\"=\"abc\r\n"
      "\"n\"=dword:xyz\r\n"
      "\"toolong\"=dword:123456789\r\n"
      "\"short\"=dword:2A\r\n"
      "\"trailing\"=\"a\" junk\r\n"
      "garbage \xff\xfe\x00 line\r\n"
      "=\"no name\"\r\n"
      "[\r\n"
      "\"lost\"=\"value under a broken header\"\r\n"
      "[Software\\K]\r\n"
      "\"d\"=dword:0000002A\r\n"
      "[Software\\Half"s;
  auto sections = ParseHive(text);
  ASSERT_EQ(sections.size(), 1u);
  const auto& values = sections[0].values;
  RegKey key(values);
  EXPECT_EQ(values.size(), 3u);
  EXPECT_EQ(key.ReadText(""), "default");
  EXPECT_EQ(key.ReadText("good"), "yes");
  // 0000002A in hex is 42.
  EXPECT_EQ(key.ReadDword("d"), 42u) << "a repeated header adds to the same key";
}

TEST_F(RegistryTest, TruncatedHiveGivesDefaultsAtEveryCut) {
  ASSERT_EQ(reg.SetText(Hive::kLocalMachine, kKey, "", "/opt/sslvpn"), kRegOk);
  ASSERT_EQ(reg.SetText(Hive::kLocalMachine, kKey, "file_version", "1.0.3"), kRegOk);
  const std::string whole = test::ReadFile(reg.FileOf(Hive::kLocalMachine));
  // Writes every prefix of the file, from empty to whole, as if a write had stopped at any byte.
  for (size_t cut = 0; cut <= whole.size(); ++cut) {
    test::WriteFile(reg.FileOf(Hive::kLocalMachine), whole.substr(0, cut));
    auto key = reg.OpenKey(Hive::kLocalMachine, kKey);
    auto installDir = key ? key->ReadText("") : std::nullopt;
    auto version = key ? key->ReadText("file_version") : std::nullopt;
    // A value is whole or absent, never a cut piece of itself.
    EXPECT_TRUE(!installDir || *installDir == "/opt/sslvpn") << "cut at " << cut;
    EXPECT_TRUE(!version || *version == "1.0.3") << "cut at " << cut;
  }
  // The last pass wrote the whole file back, so both values are read again.
  EXPECT_EQ(reg.OpenKey(Hive::kLocalMachine, kKey)->ReadText("file_version"), "1.0.3");
}

TEST_F(RegistryTest, ConcurrentWritersFromTwoProcessesLoseNothing) {
  constexpr int kPerProcess = 40;
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    // Each child has its own copy of reg from fork and writes 40 names of its own. The lock must
    // make one child's read-modify-write of the hive wait for the other's, or names could be lost.
    children[c] = fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      int failures = 0;
      for (int i = 0; i < kPerProcess; ++i) {
        std::string name = "p" + std::to_string(c) + "_" + std::to_string(i);
        failures += reg.SetText(Hive::kLocalMachine, kKey, name, std::to_string(i)) != kRegOk;
      }
      // _exit skips the forked copy's gtest and static teardown; the exit status carries whether
      // any write failed.
      _exit(failures == 0 ? 0 : 1);
    }
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto key = reg.OpenKey(Hive::kLocalMachine, kKey);
  ASSERT_TRUE(key);
  // 2 × 40 = 80 values show that no write was lost.
  EXPECT_EQ(key->values().size(), 2u * kPerProcess);
  for (int c = 0; c < 2; ++c)
    for (int i = 0; i < kPerProcess; ++i)
      EXPECT_EQ(key->ReadText("p" + std::to_string(c) + "_" + std::to_string(i)), std::to_string(i));
}

}  // namespace
}  // namespace tessaly::platform
