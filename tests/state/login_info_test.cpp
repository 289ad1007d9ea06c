/*
 * Tests for LoginInfoFile, which keeps a remembered login in a line file and its password in a
 * SecretStore, with only kPasswordMarker in the file. Three writers produce the file: the login
 * worker, relogin and the settings window. ForMainWindow, ForAccountPage, ForCertificatePage,
 * RememberChecked and SettingsFields read its lines by position. MemorySecrets lets each test look
 * at what the store kept. SmallDisk puts the file on a tmpfs of 32 KiB, which shows that a write
 * failing on a full disk leaves both the file and the keyring as they were.
 */
#include "state/login_info.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "platform/hostile_local.h"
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
  // Members are built in declaration order, so path and secrets exist before file is built from
  // them.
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
  // The file holds the gateway, "1" for an account login, the account, the marker in place of the
  // password, and the remember flag.
  EXPECT_EQ(Bytes(), EncodeLines({"vpn.example.com:4433", "1", "张三", kPasswordMarker, "1"}));
  EXPECT_EQ(Bytes().find("s3cret"), std::string::npos);

  auto main = file.ForMainWindow();
  EXPECT_EQ(main.accountLogin, true);
  EXPECT_EQ(main.remember, "1");
  auto page = file.ForAccountPage();
  EXPECT_EQ(page.account, "张三");
  // The password comes from the secret store, because the file holds only the marker.
  EXPECT_EQ(page.password, "s3cret pass");
  auto cert = file.ForCertificatePage();
  EXPECT_FALSE(cert.keyType || cert.certificate) << "the certificate page ignores an account file";
  EXPECT_TRUE(file.RememberChecked());
}

TEST_F(LoginInfoTest, WithoutSecretServiceThePasswordIsNotRemembered) {
  // A MemorySecrets with available set to false acts as if there were no Secret Service.
  secrets.available = false;
  file.WriteFromLoginWorker(Account(), "1");
  EXPECT_EQ(Bytes().find("s3cret"), std::string::npos);
  EXPECT_EQ(file.ForAccountPage().password, "");
  EXPECT_EQ(file.ForAccountPage().account, "张三");
  EXPECT_EQ(file.ForMainWindow().remember, "1") << "the marker keeps the remember flag in its place";
}

TEST_F(LoginInfoTest, APlainPasswordFromAnOlderFileIsReadThenReplaced) {
  test::WriteFile(path, EncodeLines({"gw", "1", "li", "old plain", "1"}));
  // An older file's plain password is read as it stands; the next write moves it into the store
  // and puts the marker in its place.
  EXPECT_EQ(file.ForAccountPage().password, "old plain");
  file.WriteFromLoginWorker({"gw", true, "li", "old plain", "", ""}, "1");
  EXPECT_EQ(Bytes().find("old plain"), std::string::npos);
  EXPECT_EQ(file.ForAccountPage().password, "old plain");
}

TEST_F(LoginInfoTest, CertificateLoginsSurviveRestarts) {
  // Every writer uses the form with the key type; the remember flag is read from where that form has it.
  file.WriteFromLoginWorker(Certificate(), "1");
  // A certificate file holds the gateway, "0", the key type, the certificate and the remember
  // flag.
  EXPECT_EQ(Bytes(), EncodeLines({"vpn.example.com", "0", "ePass1000 Private", "张三@Example CA", "1"}));
  // After each of the three writers in turn, every reader must find the same certificate login.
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
  // The settings writer, called here with autorun false, ends the file with "0".
  EXPECT_EQ(file.Lines()->back(), "0") << "the settings writer records its autorun box";
}

TEST_F(LoginInfoTest, OlderSettingsFormIsStillRead) {
  // The older form has no key type, so the certificate comes third and the remember flag fourth.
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
  // An empty remember flag deletes both the file and the stored secret.
  file.WriteFromLoginWorker(Account(), "");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(secrets.kept.empty());
  EXPECT_FALSE(file.RememberChecked());
  EXPECT_FALSE(file.ForMainWindow().accountLogin) << "no file: the defaults stay";

  file.WriteFromRelogin(Account(), "1", false);
  // With nothing remembered, relogin and settings (remember false) write no file and store no
  // secret.
  file.WriteFromSettings(file.SettingsFields(), false, false);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(secrets.kept.empty());
}

TEST_F(LoginInfoTest, AnotherAccountReplacesTheOldSecret) {
  file.WriteFromLoginWorker(Account("li"), "1");
  file.WriteFromLoginWorker(Account("wang", "other"), "1");
  ASSERT_EQ(secrets.kept.size(), 1u);
  // The store's key is a pair whose second part is the account.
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
  // Settings with remember true and autorun false writes the same values again, with "0" as the
  // autorun line.
  EXPECT_EQ(*file.Lines(), (std::vector<std::string>{"vpn.example.com:4433", "1", "张三", kPasswordMarker, "1", "0"}));
  EXPECT_EQ(file.ForAccountPage().password, "s3cret pass");

  // A kind field other than "0" (empty before any login) writes the account layout.
  file.WriteFromSettings({"gw", "", "acct", "pw", ""}, true, true);
  EXPECT_EQ(*file.Lines(), (std::vector<std::string>{"gw", "acct", kPasswordMarker, "1", "1"}))
      << "the empty kind line is skipped when read";
}

TEST_F(LoginInfoTest, EmptyValuesShiftLaterLines) {
  // The empty account is skipped, so "pw" moves into the account position and the remember
  // position has no line.
  test::WriteFile(path, EncodeLines({"gw", "1", "", "pw", "1"}));
  EXPECT_EQ(file.ForAccountPage().account, "pw");
  EXPECT_EQ(file.ForMainWindow().remember, std::nullopt);
}

TEST_F(LoginInfoTest, RandomBytesAreReadPositionallyAndReplacedWhole) {
  std::string noise;
  // Bytes 0 to 250 in a fixed pattern, so each run writes the same file.
  for (int i = 0; i < 100000; ++i) noise += static_cast<char>((i * 7919) % 251);
  test::WriteFile(path, noise);
  auto lines = file.Lines();
  ASSERT_TRUE(lines);
  // The kind is read only when there are more than two lines.
  EXPECT_EQ(file.ForMainWindow().accountLogin.has_value(), lines->size() > 2);
  file.WriteFromLoginWorker(Account(), "1");
  EXPECT_EQ(file.ForAccountPage().password, "s3cret pass");
  // The write replaces the noise entirely with the five account lines.
  EXPECT_EQ(file.Lines()->size(), 5u);
}

TEST_F(LoginInfoTest, AnythingButARegularFileReadsAsNoFile) {
  const std::string valid = EncodeLines({"planted.example", "1", "victim", "pw", "1"});
  for (test::Planted kind : {test::Planted::kSymlinkToFile, test::Planted::kSymlinkToDevZero, test::Planted::kFifo,
                             test::Planted::kDirectory, test::Planted::kDevZeroBound, test::Planted::kOversized}) {
    // Each planted kind puts something other than a plain small file at the path: a link, a FIFO,
    // a directory, a bind-mounted /dev/zero or an oversized file.
    test::Plant(kind, path, valid, 1u << 20);
    const bool bind = kind == test::Planted::kDevZeroBound;
    // The readers run in a child process, and exit 0 means none of them took the planted object as
    // login info.
    auto outcome = test::RunInChild(
        [&] { return file.Lines() || file.ForMainWindow().accountLogin || file.RememberChecked() ? 1 : 0; },
        bind ? &path : nullptr);
    EXPECT_EQ(outcome, "exit 0") << test::NameOf(kind) << " (1: read as a login info file)";
  }
}

// The configuration directory on a tmpfs of a few pages, mounted in a mount namespace of a child
// of the test's own and reached through /proc/PID/root, so nothing of it shows outside the test.
class SmallDisk {
 public:
  explicit SmallDisk(const std::filesystem::path& mountPoint) {
    std::filesystem::create_directories(mountPoint);
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      // Marking every mount private keeps the tmpfs mounted next from propagating to the parent's
      // namespace.
      char ok = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                        mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=32k,mode=0700") == 0
                    ? 'y'
                    : 'n';
      (void)!write(ready[1], &ok, 1);
      // The child must stay alive: the tmpfs lives in its namespace, and dir_ reaches it through
      // the child's /proc root.
      for (;;) pause();
    }
    close(ready[1]);
    char ok = 0;
    if (pid_ > 0 && read(ready[0], &ok, 1) == 1 && ok == 'y')
      dir_ = std::filesystem::path("/proc") / std::to_string(pid_) / "root" / mountPoint.relative_path();
    close(ready[0]);
  }
  ~SmallDisk() {
    if (pid_ <= 0) return;
    // Killing the child and reaping it releases its namespace and with it the tmpfs.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::filesystem::path& dir() const { return dir_; }  // empty when it could not be mounted
  // Takes every byte left.
  void Fill() const {
    std::ofstream filler(dir_ / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    // Writes 4 KiB blocks until a write or flush fails, which on this small tmpfs happens once it
    // is full.
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
    }
  }

 private:
  pid_t pid_ = -1;
  std::filesystem::path dir_;
};

// A login remembered while the disk is full changes nothing: the old file, and the keyring as
// it was, so the previous login is still remembered whole.
TEST(LoginInfoOnAFullDisk, FileAndKeyringStayAsTheyWere) {
  const RememberedLogin before{"vpn.example.com", true, "li", "old secret", "", ""};
  struct Case {
    const char* what;
    RememberedLogin next;
  };
  const Case cases[] = {
      {"another account", {"vpn.example.com", true, "wang", "new secret", "", ""}},
      {"the same account with a new password", {"vpn.example.com", true, "li", "new secret", "", ""}},
      {"another gateway", {"other.example.com", true, "li", "new secret", "", ""}},
      {"a certificate login", {"vpn.example.com", false, "", "", "ePass1000 Private", "li@Example CA"}},
      {"an empty password", {"vpn.example.com", true, "li", "", "", ""}},
  };
  for (const auto& c : cases) {
    test::TempDir tmp;
    SmallDisk disk(tmp / "config");
    ASSERT_FALSE(disk.dir().empty()) << "tmpfs could not be mounted";
    MemorySecrets secrets;
    LoginInfoFile file(disk.dir() / "logininfo.tmp", secrets);
    // The first write happens while there is space and must succeed, storing the old secret.
    ASSERT_TRUE(file.WriteFromLoginWorker(before, "1"));
    const std::string bytes = test::ReadFile(disk.dir() / "logininfo.tmp");
    const auto kept = secrets.kept;
    disk.Fill();

    EXPECT_FALSE(file.WriteFromLoginWorker(c.next, "1")) << c.what;
    EXPECT_FALSE(file.WriteFromRelogin(c.next, "1", true)) << c.what;
    EXPECT_EQ(test::ReadFile(disk.dir() / "logininfo.tmp"), bytes) << c.what;
    // The store is compared whole: the new secret is not added and the old one not removed.
    EXPECT_EQ(secrets.kept, kept) << c.what << ": the new secret is not stored, the old one not removed";
    EXPECT_EQ(file.ForAccountPage().password, "old secret") << c.what;
  }
}

}  // namespace
}  // namespace tessaly::state
