#pragma once
// The user's certificate store "My": the certificates on the present tokens of the PKCS#11 modules
// registered as CSPs, each token key usable for the binding signature.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace tessaly::credentials {

// HKLM key of a CSP: "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\" + csp, value "Image Path" =
// absolute path of a PKCS#11 module, "Type" dword 1.
inline constexpr const char* kProviderKeyPrefix = "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\";

// Key specification bits.
inline constexpr uint32_t kKeySpecExchange = 1u << 0;
inline constexpr uint32_t kKeySpecSignature = 1u << 1;

// The caption and text shown when a certificate's key cannot make the signature the gateway takes.
inline constexpr const char* kWrongCertificateText = "选择的证书不正确，请选择正确的证书！";
inline constexpr const char* kWrongCertificateCaption = "SSL VPN";

struct StoreCertificate {
  std::string cspName;          // the CSP whose module's token holds it (its "provider")
  std::string subject, issuer;  // simple display names (UTF-8), each cut to 127 bytes as the label shows them
  std::string label;            // subject "@" issuer, each cut to 127 bytes on a UTF-8 character boundary
  std::string sha1Hex;          // lower-case hex SHA-1 of the DER
  std::vector<uint8_t> der;
  bool valid = false;    // now within notBefore..notAfter
  int64_t notAfter = 0;  // Unix seconds
  // kKeySpecSignature / kKeySpecExchange from the CKA_SIGN / CKA_DECRYPT of the private key with the
  // same CKA_ID. While a token hides its private keys until login, its public key with that CKA_ID
  // (CKA_VERIFY / CKA_ENCRYPT) stands in.
  uint32_t keySpec = 0;
};

// The simple display name of a certificate (DER): the CN, else OU, else O, else emailAddress, else the
// e-mail of subjectAltName (of the issuer: only its name's fields); "" when none or unreadable.
std::string SimpleDisplayName(std::span<const uint8_t> der, bool issuer);

// `text` cut to at most `maxBytes` bytes without splitting a UTF-8 character.
std::string CutUtf8(std::string_view text, size_t maxBytes);

class CertificateStore {  // the user's store "My" as the registered modules' tokens
 public:
  explicit CertificateStore(const platform::Registry& registry);
  ~CertificateStore();  // Release()
  CertificateStore(const CertificateStore&) = delete;
  CertificateStore& operator=(const CertificateStore&) = delete;

  // The certificates that qualify for `cspName` (provider equals it ignoring ASCII case, a private key
  // with the same CKA_ID, keySpec bit 0 or 1), in store order (module registration order in the hive,
  // then slot, then object). Never asks for a PIN.
  std::vector<StoreCertificate> Certificates(std::string_view cspName);
  // Sorts for the certificate page: valid first, then latest notAfter, then a stable order (label,
  // then sha1).
  static void SortForPage(std::vector<StoreCertificate>& list);
  // A fresh look at the tokens: true when any certificate qualifies for `cspName` (a token deleted
  // meanwhile by another process counts as gone).
  bool HasCertificateFor(std::string_view cspName);
  // The certificate text (Base64Text of the DER) of the first qualifying certificate with exactly that
  // subject and issuer (case counts) whose private key can be used — with `sha1Hex` non-empty, only
  // that certificate. Empty text when none. A token that hides its keys until login asks for the PIN
  // here (once per token until Release()); cancelled or wrong: empty text.
  std::string GetStoreCertificateText(std::string_view cspName, std::string_view subject, std::string_view issuer,
                                      std::string_view sha1Hex = {});
  // The Base64Text of the binding signature made by that same certificate's token key (CKM_RSA_PKCS
  // over SignMaterialDigestInfo()), verified against the certificate; empty on any failure. A key
  // that is not RSA or longer than 2048 bits shows kWrongCertificateText.
  std::string SignWithStoreCertificate(std::string_view cspName, std::string_view subject, std::string_view issuer,
                                       std::string_view sha1Hex = {});
  // Ends every token session (logout), frees everything, unloads the modules.
  void Release();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaly::credentials
