// The password with the desktop's real Secret Service (CTest runs these once more inside a private
// session with gnome-keyring) and without one.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/secret_store.h"
#include "state/login_info.h"
#include "state/server_list.h"
#include "support/test_util.h"

namespace tessaly::state {
namespace {

constexpr const char* kPassword = "Pa55-w0rd with 空格";

// The Secret Service is reached over the session bus; without an address for it, the first test
// cannot run.
bool HaveSessionBus() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // An unset variable and an empty one both count as no bus.
  return bus && *bus;
}

// Writes both files for a remembered account login and says whether the password is in either.
bool PasswordInFiles(const test::TempDir& dir, platform::SecretStore& secrets) {
  LoginInfoFile file(dir / "config/logininfo.tmp", secrets);
  // Remembers an account login with the remember flag "1" and then confirms that gateway in the
  // server list, the two writes that could carry the password.
  file.WriteFromLoginWorker({"vpn.example.com:4433", true, "张三", kPassword, "", ""}, "1");
  ConfirmServer(dir / "config/server.tmp", {}, "vpn.example.com:4433");
  // Searching for the password's first four characters is enough to find it stored as plain text.
  return test::ReadFile(dir / "config/logininfo.tmp").find("Pa55") != std::string::npos ||
         test::ReadFile(dir / "config/server.tmp").find("Pa55") != std::string::npos;
}

TEST(DesktopSecrets, KeptByTheSecretService) {
  if (!HaveSessionBus()) GTEST_SKIP() << "no session bus; CTest runs this inside tools/keyring-session.sh";
  platform::SecretStore& secrets = platform::DesktopSecretStore();
  test::TempDir dir;
  EXPECT_FALSE(PasswordInFiles(dir, secrets));
  // The secret is stored under both the gateway and the account name.
  EXPECT_EQ(secrets.Lookup("vpn.example.com:4433", "张三"), kPassword);
  LoginInfoFile file(dir / "config/logininfo.tmp", secrets);
  EXPECT_EQ(file.ForAccountPage().password, kPassword);
  EXPECT_FALSE(secrets.Lookup("other.example.com:4433", "张三")) << "keyed by the gateway too";

  // Forget removes the keyring entry together with the remembered login.
  file.Forget();
  EXPECT_FALSE(secrets.Lookup("vpn.example.com:4433", "张三")) << "forgetting the login forgets the secret";
}

TEST(DesktopSecrets, WithoutSecretServiceNothingIsKeptAndNothingWaits) {
  test::TempDir runtime;
  // With no bus address, the runtime directory set to an empty temporary directory and no DISPLAY,
  // the store has nothing through which to reach a Secret Service.
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  test::ScopedEnv dir("XDG_RUNTIME_DIR", runtime.path().string());
  test::ScopedEnv display("DISPLAY", std::nullopt);
  platform::SecretStore& secrets = platform::DesktopSecretStore();
  auto start = std::chrono::steady_clock::now();
  test::TempDir files;
  EXPECT_FALSE(PasswordInFiles(files, secrets));
  EXPECT_FALSE(secrets.Lookup("vpn.example.com:4433", "张三"));
  EXPECT_EQ(LoginInfoFile(files / "config/logininfo.tmp", secrets).ForAccountPage().password, "");
  // The whole sequence must finish within five seconds, so no step waits long for a service that
  // is not there.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace tessaly::state
