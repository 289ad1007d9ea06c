#include "state/login_info.h"

#include <gtest/gtest.h>

#include <map>

#include "state/line_file.h"
#include "support/memory_secrets.h"
#include "support/test_util.h"

namespace tessaly::state {
namespace {

using test::MemorySecrets;

class LoginInfoTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::filesystem::path path = dir / "config/logininfo.tmp";
  MemorySecrets secrets;
  LoginInfoFile file{path, secrets};

  RememberedLogin Account(const std::string& account = "张三", const std::string& password = "s3cret pass") {
    return {"vpn.example.com:4433", true, account, password, "", ""};
  }
  RememberedLogin Certificate() {
    return {"vpn.example.com", false, "", "", "ePass1000 Private", "张三@Example CA"};
  }
  std::string Bytes() const { return test::ReadFile(path); }
};

TEST_F(LoginInfoTest, AccountLoginRoundTripKeepsThePasswordOutOfTheFile) {
  file.WriteFromLoginWorker(Account(), "1");
  EXPECT_EQ(Bytes(), EncodeLines({"vpn.example.com:4433", "1", "张三", kPasswordMarker, "1"}));
  EXPECT_EQ(Bytes().find("s3cret"), std::string::npos);

  auto main = file.ForMainWindow();
  EXPECT_EQ(main.accountLogin, true);
  EXPECT_EQ(main.remember, "1");
  auto page = file.ForAccountPage();
  EXPECT_EQ(page.account, "张三");
  EXPECT_EQ(page.password, "s3cret pass");
  auto cert = file.ForCertificatePage();
  EXPECT_FALSE(cert.keyType || cert.certificate) << "the certificate page ignores an account file";
  EXPECT_TRUE(file.RememberChecked());
}

TEST_F(LoginInfoTest, WithoutSecretServiceThePasswordIsNotRemembered) {
  secrets.available = false;
  file.WriteFromLoginWorker(Account(), "1");
  EXPECT_EQ(Bytes().find("s3cret"), std::string::npos);
  EXPECT_EQ(file.ForAccountPage().password, "");
  EXPECT_EQ(file.ForAccountPage().account, "张三");
  EXPECT_EQ(file.ForMainWindow().remember, "1") << "the marker keeps the remember flag in its place";
}

TEST_F(LoginInfoTest, APlainPasswordFromAnOlderFileIsReadThenReplaced) {
  test::WriteFile(path, EncodeLines({"gw", "1", "li", "old plain", "1"}));
  EXPECT_EQ(file.ForAccountPage().password, "old plain");
  file.WriteFromLoginWorker({"gw", true, "li", "old plain", "", ""}, "1");
  EXPECT_EQ(Bytes().find("old plain"), std::string::npos);
  EXPECT_EQ(file.ForAccountPage().password, "old plain");
}

TEST_F(LoginInfoTest, CertificateLoginsSurviveRestarts) {
  // Every writer uses the form with the key type; the remember flag is read from where that form has it.
  file.WriteFromLoginWorker(Certificate(), "1");
  EXPECT_EQ(Bytes(), EncodeLines({"vpn.example.com", "0", "ePass1000 Private", "张三@Example CA", "1"}));
  for (int writer = 0; writer < 3; ++writer) {
    if (writer == 1) file.WriteFromRelogin(Certificate(), "1", true);
    if (writer == 2) file.WriteFromSettings({"vpn.example.com", "0", "张三@Example CA", "", "ePass1000 Private"}, true, false);
    auto main = file.ForMainWindow();
    EXPECT_EQ(main.accountLogin, false);
    EXPECT_EQ(main.remember, "1") << "writer " << writer;
    auto cert = file.ForCertificatePage();
    EXPECT_EQ(cert.keyType, "ePass1000 Private");
    EXPECT_EQ(cert.certificate, "张三@Example CA");
    EXPECT_TRUE(file.RememberChecked());
    EXPECT_FALSE(file.ForAccountPage().account);
  }
  EXPECT_EQ(file.Lines()->back(), "0") << "the settings writer records its autorun box";
}

TEST_F(LoginInfoTest, OlderSettingsFormIsStillRead) {
  test::WriteFile(path, EncodeLines({"gw", "0", "张三@Example CA", "1", "0"}));
  EXPECT_EQ(file.ForMainWindow().remember, "1");
  EXPECT_EQ(file.ForCertificatePage().certificate, "张三@Example CA");
  EXPECT_FALSE(file.ForCertificatePage().keyType);
  EXPECT_TRUE(file.RememberChecked());
  test::WriteFile(path, EncodeLines({"gw", "0", "张三@Example CA", "0", "0"}));
  EXPECT_FALSE(file.RememberChecked());
}

TEST_F(LoginInfoTest, NotRememberingForgetsFileAndSecret) {
  file.WriteFromLoginWorker(Account(), "1");
  ASSERT_EQ(secrets.kept.size(), 1u);
  file.WriteFromLoginWorker(Account(), "");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(secrets.kept.empty());
  EXPECT_FALSE(file.RememberChecked());
  EXPECT_FALSE(file.ForMainWindow().accountLogin) << "no file: the defaults stay";

  file.WriteFromRelogin(Account(), "1", false);
  file.WriteFromSettings(file.SettingsFields(), false, false);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(secrets.kept.empty());
}

TEST_F(LoginInfoTest, AnotherAccountReplacesTheOldSecret) {
  file.WriteFromLoginWorker(Account("li"), "1");
  file.WriteFromLoginWorker(Account("wang", "other"), "1");
  ASSERT_EQ(secrets.kept.size(), 1u);
  EXPECT_EQ(secrets.kept.begin()->first.second, "wang");
  file.WriteFromLoginWorker(Certificate(), "1");
  EXPECT_TRUE(secrets.kept.empty()) << "a certificate login keeps no password";
}

TEST_F(LoginInfoTest, ReloginAndSettingsWriteTheAutorunLine) {
  file.WriteFromRelogin(Account(), "1", true);
  EXPECT_EQ(*file.Lines(), (std::vector<std::string>{"vpn.example.com:4433", "1", "张三", kPasswordMarker, "1", "1"}));

  // The settings window confirms what start-up filled in: the same file again.
  SettingsLoginFields fields = file.SettingsFields();
  EXPECT_EQ(fields.password, "s3cret pass");
  file.WriteFromSettings(fields, true, false);
  EXPECT_EQ(*file.Lines(), (std::vector<std::string>{"vpn.example.com:4433", "1", "张三", kPasswordMarker, "1", "0"}));
  EXPECT_EQ(file.ForAccountPage().password, "s3cret pass");

  // A kind field other than "0" (empty before any login) writes the account layout.
  file.WriteFromSettings({"gw", "", "acct", "pw", ""}, true, true);
  EXPECT_EQ(*file.Lines(), (std::vector<std::string>{"gw", "acct", kPasswordMarker, "1", "1"}))
      << "the empty kind line is skipped when read";
}

TEST_F(LoginInfoTest, EmptyValuesShiftLaterLines) {
  test::WriteFile(path, EncodeLines({"gw", "1", "", "pw", "1"}));
  EXPECT_EQ(file.ForAccountPage().account, "pw");
  EXPECT_EQ(file.ForMainWindow().remember, std::nullopt);
}

TEST_F(LoginInfoTest, RandomBytesAreReadPositionallyAndReplacedWhole) {
  std::string noise;
  for (int i = 0; i < 100000; ++i) noise += static_cast<char>((i * 7919) % 251);
  test::WriteFile(path, noise);
  auto lines = file.Lines();
  ASSERT_TRUE(lines);
  EXPECT_EQ(file.ForMainWindow().accountLogin.has_value(), lines->size() > 2);
  file.WriteFromLoginWorker(Account(), "1");
  EXPECT_EQ(file.ForAccountPage().password, "s3cret pass");
  EXPECT_EQ(file.Lines()->size(), 5u);
}

}  // namespace
}  // namespace tessaly::state
