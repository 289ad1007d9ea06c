#pragma once
// The login info file config/logininfo.tmp: what the user asked to have remembered.
//
//   line  account login   certificate login
//   0     gateway         gateway
//   1     "1"             "0"
//   2     account         key type
//   3     (password)      certificate text
//   4     "1"             "1"            remember flag
//   5     autorun flag    autorun flag   not written by the login worker
//
// The password itself is kept by the Secret Service under the gateway and the account; line 3
// holds kPasswordMarker in its place. A plain password found there (an older file) is still
// read. Certificate files of the older settings form ("0", certificate, remember, autorun) are
// still read too.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/secret_store.h"

namespace tessaly::state {

inline constexpr const char* kPasswordMarker = "<secret-service>";

struct MainWindowLoginInfo {
  std::optional<bool> accountLogin;
  std::optional<std::string> remember;  // for m_strRemember
};

struct AccountPageLoginInfo {
  std::optional<std::string> account;
  std::optional<std::string> password;
};

struct CertificatePageLoginInfo {
  std::optional<std::string> keyType;
  std::optional<std::string> certificate;
};

// What a login writes.
struct RememberedLogin {
  std::string gateway;  // as typed
  bool accountLogin = true;
  std::string account;
  std::string password;
  std::string keyType;
  std::string certificate;
};

// The settings window's hidden fields, filled by the login code (and from the file at start-up).
struct SettingsLoginFields {
  std::string gateway;  // 1034
  std::string kind;     // 1036: "%d" of m_bAccountLogin
  std::string value;    // 1048: the account, or the certificate text
  std::string password;  // 1037
  std::string keyType;  // the certificate page's key type, so certificate logins keep it
};

class LoginInfoFile {
 public:
  LoginInfoFile(std::filesystem::path path, platform::SecretStore& secrets)
      : path_(std::move(path)), secrets_(secrets) {}

  // The counted lines; nothing when there is no file.
  std::optional<std::vector<std::string>> Lines() const;

  MainWindowLoginInfo ForMainWindow() const;
  AccountPageLoginInfo ForAccountPage() const;
  CertificatePageLoginInfo ForCertificatePage() const;
  // The "记住登录信息" box: unchecked without a file or when the remember line is "0".
  bool RememberChecked() const;
  // The hidden fields as a previous run left them.
  SettingsLoginFields SettingsFields() const;

  // The writers; each forgets the file instead when not told to remember. `remember` is
  // m_strRemember, remembered when it equals "1" ignoring case. The keyring changes only after
  // the file has been replaced; false when it could not be, and then nothing has changed.
  bool WriteFromLoginWorker(const RememberedLogin& login, const std::string& remember);
  bool WriteFromRelogin(const RememberedLogin& login, const std::string& remember, bool autorun);
  bool WriteFromSettings(const SettingsLoginFields& fields, bool rememberChecked, bool autorun);
  // Deletes the file, then the password kept for it; false (both kept) when it cannot be deleted.
  bool Forget();

 private:
  bool Write(const RememberedLogin& login, const std::string& kindText, std::optional<bool> autorun);

  std::filesystem::path path_;
  platform::SecretStore& secrets_;
};

}  // namespace tessaly::state
