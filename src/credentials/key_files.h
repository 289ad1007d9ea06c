#pragma once
// The key-file path of a certificate login: key file 1 of the USB key holds either a PKCS#12 blob
// (certificate and private key) or a PEM certificate whose PEM private key is key file 0. Both are
// parsed in memory only; what was parsed stays in a KeyFileState for the connection so the
// private-key password is asked at most once.
//
// Not thread-safe: the caller serialises every call on one KeyFileState (the login runs them one
// after the other on one worker).
#include <openssl/types.h>

#include <cstdint>
#include <span>
#include <string>

#include "credentials/key_device.h"

namespace tessaly::credentials {

enum class KeyFileKind { kPkcs12, kPem, kUnknown };

// PKCS#12 when the bytes parse as one; PEM when they hold the certificate begin marker; empty
// input is neither.
KeyFileKind DetectKeyFile(std::span<const uint8_t> bytes);

// What the key-file path keeps for one connection: whether key file 1 held PKCS#12, the
// certificate and key parsed from it, and the PEM private key. Release() frees them and cleanses
// the keys; it runs when the connection ends.
class KeyFileState {
 public:
  KeyFileState() = default;
  ~KeyFileState();
  KeyFileState(const KeyFileState&) = delete;
  KeyFileState& operator=(const KeyFileState&) = delete;

  void Release();
  // Key file 1 held a PKCS#12 blob at some read since the last Release().
  bool certChosen() const { return certChosen_; }
  // A private key is held (so no password will be asked for it again).
  bool holdsKey() const { return pkcs12Key_ != nullptr || pemKey_ != nullptr; }

 private:
  friend bool LoadKeyCredentials(KeyDevice&, KeyFileState&, std::string&, std::string&);

  bool certChosen_ = false;
  X509* pkcs12Certificate_ = nullptr;
  EVP_PKEY* pkcs12Key_ = nullptr;
  EVP_PKEY* pemKey_ = nullptr;
};

// The key-file path: fills the certificate text and the signature text and returns true, or shows
// what went wrong (nothing for a cancelled prompt) and returns false with both texts empty.
bool LoadKeyCredentials(KeyDevice& device, KeyFileState& state, std::string& certificateText,
                        std::string& signatureText);

// Each runs LoadKeyCredentials afresh and keeps one of its texts (empty on failure).
std::string GetKeyCertificateText(KeyDevice& device, KeyFileState& state);
std::string GetKeySignatureText(KeyDevice& device, KeyFileState& state);

}  // namespace tessaly::credentials
