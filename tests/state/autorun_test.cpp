/*
 * Tests for the autostart desktop entry. They check where AutorunEntryPath puts it for a given
 * environment, how SetAutorun writes or removes it and how AutorunEnabled reads it back. They also
 * check who owns the entry and its directories when it is written under sudo, and how
 * QuoteExecArgument quotes an Exec path. Each test sets its environment through scoped guards, so
 * the tests do not depend on their order.
 */
#include "state/autorun.h"

#include <gtest/gtest.h>

#include "platform/hostile_local.h"
#include "support/test_util.h"

namespace tessaly::state {
namespace {

TEST(Autorun, EntryFollowsTheSwitch) {
  test::TempDir home;
  test::ScopedEnv env("TESSALY_HOME", home.path().string());
  const auto entry = AutorunEntryPath();
  // With TESSALY_HOME set, the entry goes in an autostart directory directly under that home, with
  // no .config level between them.
  EXPECT_EQ(entry, home / "autostart/tessaly.desktop");
  EXPECT_FALSE(AutorunEnabled(entry));

  ASSERT_TRUE(SetAutorun(entry, true, "/opt/Tessaly VPN/bin/tessaly"));
  EXPECT_TRUE(AutorunEnabled(entry));
  const std::string text = test::ReadFile(entry);
  EXPECT_NE(text.find("Name=SSL VPN client stand-alone\n"), std::string::npos);
  // The program path holds a space, so the Exec value is wrapped in double quotes.
  EXPECT_NE(text.find("Exec=\"/opt/Tessaly VPN/bin/tessaly\"\n"), std::string::npos);

  ASSERT_TRUE(SetAutorun(entry, false, ""));
  EXPECT_FALSE(std::filesystem::exists(entry));
  // Turning off an entry that is already gone still reports success.
  EXPECT_TRUE(SetAutorun(entry, false, "")) << "already off";
}

// Root through sudo writes the desktop user's entry: it, and any directory made for it, are that
// user's from the moment they have their names, and no link of theirs leads root elsewhere.
TEST(Autorun, ThroughSudoTheEntryIsTheDesktopUsers) {
  test::SecondUser user;
  ASSERT_TRUE(user.ok());
  test::ScopedEnv home("TESSALY_HOME", std::nullopt);
  test::ScopedEnv sudo("SUDO_USER", user.name());
  test::ScopedEnv pkexec("PKEXEC_UID", std::nullopt);
  // A umask of 0 shows that the 0644 and 0700 modes come from SetAutorun itself and not from the
  // process umask.
  test::ScopedUmask loose(0);
  const auto entry = AutorunEntryPath();
  ASSERT_EQ(entry, user.home() / ".config/autostart/tessaly.desktop");
  ASSERT_TRUE(SetAutorun(entry, true, "/usr/bin/tessaly"));
  EXPECT_EQ(test::OwnerOf(entry), user.uid());
  EXPECT_EQ(test::ModeOf(entry), 0644u);
  EXPECT_EQ(test::OwnerOf(entry.parent_path()), user.uid());
  EXPECT_EQ(test::ModeOf(entry.parent_path()), 0700u);
  EXPECT_EQ(test::OwnerOf(entry.parent_path().parent_path()), user.uid());

  test::TempDir rootOnly;
  std::filesystem::remove_all(entry.parent_path());
  std::filesystem::create_directory_symlink(rootOnly.path(), entry.parent_path());
  // The link itself is handed to the user, so the write can only fail because the link is not
  // followed, not because of ownership.
  user.Own(entry.parent_path());
  EXPECT_FALSE(SetAutorun(entry, true, "/usr/bin/tessaly"));
  EXPECT_FALSE(std::filesystem::exists(rootOnly / "tessaly.desktop"));
}

TEST(Autorun, HiddenOrDisabledEntriesAreOff) {
  test::TempDir dir;
  struct Case {
    const char* text;
    bool enabled;
  };
  const Case cases[] = {
      {"[Desktop Entry]\nName=x\nExec=tessaly\n", true},
      {"[Desktop Entry]\nHidden=true\n", false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled = False\r\n", false},
      {"[Desktop Action x]\nHidden=true\n[Desktop Entry]\nName=x\n", true},
  };
  for (const auto& c : cases) {
    test::WriteFile(dir / "e.desktop", c.text);
    EXPECT_EQ(AutorunEnabled(dir / "e.desktop"), c.enabled) << c.text;
  }
}

TEST(Autorun, ExecQuoting) {
  struct Case {
    const char* path;
    const char* exec;
  };
  const Case cases[] = {
      {"/usr/bin/tessaly", R"("/usr/bin/tessaly")"},
      {"/opt/a b/tessaly", R"("/opt/a b/tessaly")"},
      {"/opt/$HOME/`x`/\"q\"", R"("/opt/\\$HOME/\\`x\\`/\\"q\\"")"},
      {"/opt/back\\slash", R"("/opt/back\\\\slash")"},
      {"/opt/100%", R"("/opt/100%%")"},
  };
  // As these cases show, a dollar sign, backtick or double quote gets two backslashes before it, a
  // backslash becomes four and a percent sign is doubled. The raw strings give the exact bytes.
  for (const auto& c : cases) EXPECT_EQ(QuoteExecArgument(c.path), c.exec) << c.path;
}

}  // namespace
}  // namespace tessaly::state
