/*
 * Checks how state and client locations are derived from environment variables, from where the
 * executable lies on disk, and from the machine registry hive. StateRoots::FromEnvironment reads
 * the variables on each call, so each test sets them with ScopedEnv before calling it.
 * ClientRootFor looks at the filesystem each time, so the test creates directories between calls
 * and sees its answer change. ClientPaths::Under and FindTunnelPackage add fixed relative names to
 * a given root, or to the directory named in the registry.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "support/test_util.h"

namespace tessaly::platform {
namespace {

using test::ScopedEnv;
using test::TempDir;

// With TESSALY_HOME set, every root comes out as a fixed child of that one directory, including
// both hive files and the lock.
TEST(StateRoots, TessalyHomeHoldsEverything) {
  ScopedEnv home("TESSALY_HOME", "/tmp/th");
  StateRoots roots = StateRoots::FromEnvironment();
  EXPECT_EQ(roots.HklmFile(), "/tmp/th/registry/HKLM.reg");
  EXPECT_EQ(roots.HkcuFile(), "/tmp/th/registry/HKCU.reg");
  EXPECT_EQ(roots.DriveC(), "/tmp/th/drive_c");
  EXPECT_EQ(roots.AppData(), "/tmp/th/appdata");
  EXPECT_EQ(roots.InstanceLockFile(), "/tmp/th/CTESSALYBWM.lock");
}

TEST(StateRoots, WithoutTessalyHomeMachineAndUserStateSeparate) {
  // Passing nullopt unsets TESSALY_HOME. The machine hive then falls back to a fixed system
  // directory, while user state follows XDG_DATA_HOME.
  ScopedEnv home("TESSALY_HOME", std::nullopt);
  ScopedEnv data("XDG_DATA_HOME", "/home/u/.data");
  StateRoots roots = StateRoots::FromEnvironment();
  EXPECT_EQ(roots.HklmFile(), "/var/lib/tessaly/registry/HKLM.reg");
  EXPECT_EQ(roots.HkcuFile(), "/home/u/.data/tessaly/registry/HKCU.reg");
  EXPECT_EQ(roots.AppData(), "/home/u/.data/tessaly/appdata");
}

TEST(StateRoots, TheInstanceLockBelongsToTheLoginSession) {
  ScopedEnv home("TESSALY_HOME", std::nullopt);
  ScopedEnv data("XDG_DATA_HOME", "/home/u/.data");
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1000");
    EXPECT_EQ(StateRoots::FromEnvironment().InstanceLockFile(), "/run/user/1000/tessaly/CTESSALYBWM.lock");
  }
  // The inner ScopedEnv was restored at the closing brace, so this one starts from the outer value
  // and unsets XDG_RUNTIME_DIR.
  ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_EQ(StateRoots::FromEnvironment().InstanceLockFile(), "/home/u/.data/tessaly/CTESSALYBWM.lock")
      << "without a session (sudo, cron): the user's own state";
}

TEST(ClientRoot, FollowsTheRulesInOrder) {
  TempDir dir;
  std::filesystem::create_directories(dir / "R/bin");
  const auto exe = dir / "R/bin/tessaly";
  // Cleared so the first answers are decided by the config check beside bin/, not by an explicit
  // override.
  ScopedEnv clientRoot("TESSALY_CLIENT_ROOT", std::nullopt);
  ScopedEnv config("XDG_CONFIG_HOME", (dir / "xdg").string());

  // The rules run in order: an explicit TESSALY_CLIENT_ROOT first, then a config/ directory beside
  // bin/, and otherwise XDG_CONFIG_HOME/tessaly.
  EXPECT_EQ(ClientRootFor(exe), dir / "xdg/tessaly") << "no config/ beside bin/: an installed client";
  std::filesystem::create_directories(dir / "R/config");
  EXPECT_EQ(ClientRootFor(exe), dir / "R") << "a portable client: the parent of the executable's directory";
  EXPECT_EQ(ClientPaths::Under(ClientRootFor(exe)).loginInfo, dir / "R/config/logininfo.tmp");
  {
    ScopedEnv explicitRoot("TESSALY_CLIENT_ROOT", (dir / "elsewhere").string());
    EXPECT_EQ(ClientRootFor(exe), dir / "elsewhere");
  }
  std::filesystem::create_directories(dir / "S/bin");
  // Here config exists but is a regular file, so the portable rule does not apply and the answer
  // falls back to the XDG location.
  test::WriteFile(dir / "S/config", "not a directory");
  EXPECT_EQ(ClientRootFor(dir / "S/bin/tessaly"), dir / "xdg/tessaly");
}

TEST(ClientPaths, NamesTheFilesUnderConfig) {
  ClientPaths p = ClientPaths::Under("/r");
  EXPECT_EQ(p.config, "/r/config");
  EXPECT_EQ(p.serverList, "/r/config/server.tmp");
  EXPECT_EQ(p.usbkeyCspConf, "/r/config/usbkey_csp.conf");
}

TEST(TunnelPackage, FromThePackageKeyOrItsWow64Twin) {
  TempDir dir;
  Registry reg(dir / "HKLM.reg", dir / "HKCU.reg");
  EXPECT_FALSE(FindTunnelPackage(reg));

  // Only the Wow64 key exists, and its default value (the one with an empty name) gives the
  // install directory.
  reg.SetText(Hive::kLocalMachine, kPackageKeyWow64, "", "/opt/wow");
  auto wow = FindTunnelPackage(reg);
  ASSERT_TRUE(wow) << "the first key cannot be opened: the second names the directory";
  EXPECT_EQ(wow->installDir, "/opt/wow");

  // Once the first key exists without a default value, the search stops there and finds nothing,
  // even though the Wow64 key still names a directory.
  reg.SetText(Hive::kLocalMachine, kPackageKey, "file_version", "1.0");
  EXPECT_FALSE(FindTunnelPackage(reg)) << "the first key opens, so its missing default counts";

  reg.SetText(Hive::kLocalMachine, kPackageKey, "", "/opt/sslvpn");
  auto p = FindTunnelPackage(reg);
  ASSERT_TRUE(p);
  // Each path is a fixed relative name under the directory read from the default value.
  EXPECT_EQ(p->tunnelProgram, "/opt/sslvpn/bin/sslvpn");
  EXPECT_EQ(p->keySniffer, "/opt/sslvpn/bin/KeySniffer");
  EXPECT_EQ(p->configDir, "/opt/sslvpn/config");
  EXPECT_EQ(p->logFile, "/opt/sslvpn/log/client.log");
  EXPECT_EQ(p->uninstaller, "/opt/sslvpn/Uninstall");
}

}  // namespace
}  // namespace tessaly::platform
