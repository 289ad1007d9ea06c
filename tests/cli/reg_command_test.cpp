// The registry's command-line face, as installer scripts use it.
#include <gtest/gtest.h>

#include "platform/registry.h"
#include "support/test_util.h"

namespace tessaly {
namespace {

using Result = test::CommandResult;

Result RunCli(const test::TempDir& home, const std::string& args) {
  // TESSALY_HOME puts the CLI's registry state in the temporary directory. Stderr is discarded, so
  // `out` holds only printed values.
  return test::RunShell("TESSALY_HOME='" + home.path().string() + "' '" TESSALY_CLI "' " + args + " 2>/dev/null");
}

TEST(RegCommand, SetGetDelete) {
  test::TempDir home;
  // Quoted for the shell because the key holds backslashes, spaces and non-ASCII text.
  const std::string key = "'HKLM\\Software\\SSL VPN 客户端'";
  // Exit 1 means absent and 0 success; wrong invocations give 2, as the next test checks.
  EXPECT_EQ(RunCli(home, "reg get " + key + " @").exitCode, 1) << "absent";
  EXPECT_EQ(RunCli(home, "reg set " + key + " @ '/opt/ssl vpn'").exitCode, 0);
  EXPECT_EQ(RunCli(home, "reg set " + key + " file_version 1.0.3").exitCode, 0);
  EXPECT_EQ(RunCli(home, "reg set 'HKCU\\Software\\X' ProxyEnable 1 --dword").exitCode, 0);

  Result r = RunCli(home, "reg get " + key + " @");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "/opt/ssl vpn\n");
  EXPECT_EQ(RunCli(home, "reg get 'HKCU\\Software\\X' ProxyEnable").out, "1\n");

  // What the CLI wrote, the client reads.
  auto reg = platform::Registry::ForStateRoots({home.path(), home.path(), {}});
  // The test expects kPackageKey under the local machine hive to name the key the CLI wrote, read
  // here through the same home directory.
  EXPECT_EQ(reg.OpenKey(platform::Hive::kLocalMachine, platform::kPackageKey)->ReadText("file_version"), "1.0.3");

  EXPECT_EQ(RunCli(home, "reg delete " + key + " file_version").exitCode, 0);
  EXPECT_EQ(RunCli(home, "reg get " + key + " file_version").exitCode, 1);
  // Deleting without a value name removes the whole key, so its default value "@" is gone too.
  EXPECT_EQ(RunCli(home, "reg delete " + key).exitCode, 0);
  EXPECT_EQ(RunCli(home, "reg get " + key + " @").exitCode, 1);
  EXPECT_EQ(RunCli(home, "reg delete " + key).exitCode, 1) << "nothing left to delete";
}

TEST(RegCommand, BadInvocationsAreRefused) {
  test::TempDir home;
  // A missing verb or arguments, an unknown hive, a missing value, a dword below 0 or at 2^32, a
  // hive with no key path, and an unknown verb must all exit with 2.
  for (const char* args : {"reg", "reg get", "reg set 'HKXX\\Software\\K' a b", "reg set 'HKLM\\Software\\K' a",
                           "reg set 'HKLM\\Software\\K' a -1 --dword", "reg set 'HKLM\\Software\\K' a 4294967296 --dword",
                           "reg set 'HKLM' a b", "reg frobnicate 'HKLM\\Software\\K'"})
    EXPECT_EQ(RunCli(home, args).exitCode, 2) << args;
}

}  // namespace
}  // namespace tessaly
