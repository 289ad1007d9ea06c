#pragma once
// Passwords kept by the desktop's Secret Service (GNOME Keyring, KWallet), never in a file.
#include <optional>
#include <string>
#include <string_view>

namespace tessaly::platform {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // False when no Secret Service answers (the password is then simply not kept).
  virtual bool Store(std::string_view gateway, std::string_view account, std::string_view password) = 0;
  virtual std::optional<std::string> Lookup(std::string_view gateway, std::string_view account) = 0;
  virtual void Clear(std::string_view gateway, std::string_view account) = 0;
};

// The session's Secret Service through libsecret, keyed by the gateway as typed and the account.
SecretStore& DesktopSecretStore();

}  // namespace tessaly::platform
