/*
 * Drives the settings window's model against a login-info file and an autostart entry inside a
 * temporary directory. Showing the window reads the remember and autorun boxes from them, and
 * confirming writes both back or removes them.
 */
#include "app/settings_model.h"

#include <gtest/gtest.h>

#include "state/autorun.h"
#include "support/no_secrets.h"
#include "support/test_util.h"

namespace tessaly::app {
namespace {

using test::NoSecrets;

class SettingsTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  NoSecrets secrets;
  // Members are built in declaration order, so dir and secrets already exist when the file is
  // constructed from them.
  state::LoginInfoFile file{dir / "config/logininfo.tmp", secrets};
  std::filesystem::path entry = dir / "autostart/tessaly.desktop";
  CSettingModel window;
};

TEST_F(SettingsTest, ShowReadsTheBoxesFromTheFileAndTheEntry) {
  window.OnShowWindow(file, entry);
  EXPECT_FALSE(window.remember);
  EXPECT_FALSE(window.autorun);
  file.WriteFromLoginWorker({"gw", true, "acct", "", "", ""}, "1");
  state::SetAutorun(entry, true, "/usr/bin/tessaly");
  window.OnShowWindow(file, entry);
  EXPECT_TRUE(window.remember);
  EXPECT_TRUE(window.autorun);
}

TEST_F(SettingsTest, ConfirmWritesBothAndSetsRemember) {
  window.fields = {"gw", "1", "acct", "", ""};
  window.remember = true;
  window.autorun = true;
  // With remember checked, OnOK returns "1"; with it unchecked, it returns an empty string.
  EXPECT_EQ(window.OnOK(file, entry, "/opt/tessaly/bin/tessaly"), "1");
  EXPECT_EQ(file.ForAccountPage().account, "acct");
  EXPECT_TRUE(state::AutorunEnabled(entry));

  window.remember = false;
  window.autorun = false;
  EXPECT_EQ(window.OnOK(file, entry, "/opt/tessaly/bin/tessaly"), "");
  // Unchecking removes both the file and the entry outright rather than leaving them empty.
  EXPECT_FALSE(std::filesystem::exists(dir / "config/logininfo.tmp")) << "unchecked: the file goes";
  EXPECT_FALSE(std::filesystem::exists(entry));
}

}  // namespace
}  // namespace tessaly::app
