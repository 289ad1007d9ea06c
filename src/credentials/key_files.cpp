/*
 * Loads a certificate and private key from a USB key's files and produces the certificate text and
 * the Base64 signature the gateway reads. LoadKeyCredentials loads the key libraries, runs the PIN
 * step if needed, reads the certificate file, and picks the PKCS#12 or PEM path from its content.
 * The PKCS#12 path takes both key and certificate from that blob. The PEM path takes the
 * certificate from the PEM block and the private key from a second key file. Parsed keys stay in
 * KeyFileState across calls until Release, and each path accepts a signature only after
 * SignChecked verifies it against the certificate.
 */
#include "credentials/key_files.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "credentials/base64_text.h"
#include "credentials/signature.h"
#include "platform/message_box.h"
#include "platform/secret_prompt.h"
#include "platform/wipe.h"

namespace tessaly::credentials {
namespace {

constexpr std::string_view kBeginCertificate = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEndCertificate = "-----END CERTIFICATE-----";
constexpr uint32_t kCertificateFile = 1;
constexpr uint32_t kPrivateKeyFile = 0;
constexpr const char* kNotice = "提示";
constexpr const char* kWrongPassword = "拒绝访问，私钥口令错误";

// Deleters, so each OpenSSL object is freed by its own free function when its unique_ptr goes.
struct Pkcs12Free {
  void operator()(PKCS12* p) const { PKCS12_free(p); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct CertStackFree {
  // Frees every certificate in the stack, then the stack itself.
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using Pkcs12Ptr = std::unique_ptr<PKCS12, Pkcs12Free>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using CertStackPtr = std::unique_ptr<STACK_OF(X509), CertStackFree>;

// A key file's bytes, wiped when they go.
struct KeyFileBuffer {
  std::vector<uint8_t> bytes;
  KeyFileBuffer() = default;
  KeyFileBuffer(const KeyFileBuffer&) = delete;
  KeyFileBuffer& operator=(const KeyFileBuffer&) = delete;
  ~KeyFileBuffer() {
    // OPENSSL_cleanse overwrites the bytes in a way the compiler may not drop, so key file content
    // does not linger in freed memory.
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
  // The first `count` bytes, as far as the buffer has them.
  std::span<const uint8_t> first(int count) const {
    // A negative count converts to a huge size_t and clamps to the whole buffer, so callers reject
    // negative reads first, as both callers here do.
    return std::span<const uint8_t>(bytes).first(std::min(bytes.size(), static_cast<size_t>(count)));
  }
};

std::string_view AsText(std::span<const uint8_t> bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The d2i functions take a long length; sizes beyond LONG_MAX are clamped instead of wrapping
// negative.
long AsLong(size_t size) { return size > static_cast<size_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(size); }

// Older PKCS#12 files encrypt the certificate bag with RC2, which OpenSSL keeps apart.
// Loaded once for the process; given back before OpenSSL's own clean-up at exit.
void LoadLegacyCiphers() {
  struct Unload {
    void operator()(OSSL_PROVIDER* provider) const { OSSL_PROVIDER_unload(provider); }
  };
  // The function-local static loads the provider on the first call only. The final 1 keeps the
  // default provider usable alongside it, and a failed load leaves a null pointer while parsing
  // goes on.
  static const std::unique_ptr<OSSL_PROVIDER, Unload> legacy(OSSL_PROVIDER_try_load(nullptr, "legacy", 1));
}

std::vector<uint8_t> CertificateDer(X509* certificate) {
  // The first call with a null buffer only measures. The second must write the same length, or the
  // empty result signals failure.
  int length = i2d_X509(certificate, nullptr);
  if (length <= 0) return {};
  std::vector<uint8_t> der(static_cast<size_t>(length));
  unsigned char* out = der.data();
  if (i2d_X509(certificate, &out) != length) return {};
  return der;
}

struct Pkcs12Contents {
  PkeyPtr key;
  X509Ptr certificate;
};

// Parses the blob with `password` (nullptr: none). The certificate is the one whose public key
// belongs to the private key, whichever bag it came in.
bool ParsePkcs12(PKCS12* p12, const char* password, Pkcs12Contents& contents) {
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  STACK_OF(X509)* others = nullptr;
  // Fails when the password does not open the blob; the caller then tries its next password.
  if (!PKCS12_parse(p12, password, &key, &certificate, &others)) return false;
  contents.key.reset(key);
  contents.certificate.reset(certificate);
  // The extra certificates are owned here, so they are freed unless one is taken below.
  CertStackPtr rest(others);
  // Without a private key there is nothing to match, so the certificate is dropped and the caller
  // reports no certificate.
  if (!contents.key) {
    contents.certificate.reset();
    return true;
  }
  // The certificate PKCS12_parse picked is kept only if it matches the key. Otherwise each extra
  // certificate is tried in order, and the first match wins.
  if (contents.certificate && X509_check_private_key(contents.certificate.get(), contents.key.get()) == 1)
    return true;
  contents.certificate.reset();
  for (int i = 0; rest && i < sk_X509_num(rest.get()); ++i) {
    X509* candidate = sk_X509_value(rest.get(), i);
    if (X509_check_private_key(candidate, contents.key.get()) == 1) {
      // up_ref gives this pointer its own reference, because the stack still frees its entry when
      // rest goes.
      X509_up_ref(candidate);
      contents.certificate.reset(candidate);
      break;
    }
  }
  // Returns true even when no certificate matched; the caller checks contents.certificate.
  return true;
}

// Signs the binding with `key` and checks the signature against the certificate.
bool SignChecked(EVP_PKEY* key, std::span<const uint8_t> certificateDer, bool sayWhenSigningFails,
                 std::string& signatureText) {
  // Only RSA keys whose signature fits kMaxSignatureBytes go on; any other key is refused as the
  // wrong certificate.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || EVP_PKEY_get_size(key) > static_cast<int>(kMaxSignatureBytes)) {
    platform::ShowMessageBox("选择的证书不正确，请选择正确的证书！", "SSL VPN");
    return false;
  }
  auto signature = SignBinding(key);
  if (!signature) {
    // Only the PKCS#12 path shows the signing failure message; the PEM path passes false and fails
    // silently here.
    if (sayWhenSigningFails) platform::ShowMessageBox("签名Hash失败!", kNotice);
    return false;
  }
  // A signature that does not verify against the certificate is dropped without a message.
  if (!VerifyBinding(certificateDer, *signature)) return false;
  signatureText = Base64Text(*signature);
  return true;
}

// Parses the blob into `certificate` and `key` unless they are held already.
bool LoadFromPkcs12(std::span<const uint8_t> bytes, X509*& certificate, EVP_PKEY*& key) {
  // When a key is already held, parsing is skipped and the bytes are ignored, so the certificate
  // from the first successful call is reused.
  if (!key) {
    const unsigned char* in = bytes.data();
    Pkcs12Ptr p12(d2i_PKCS12(nullptr, &in, AsLong(bytes.size())));
    if (!p12) return false;
    LoadLegacyCiphers();
    Pkcs12Contents contents;
    // Tries no password, then the empty password, and only then asks. If no password comes back,
    // it ends without a message.
    if (!ParsePkcs12(p12.get(), nullptr, contents) && !ParsePkcs12(p12.get(), "", contents)) {
      auto password = platform::AskSecret(platform::SecretKind::kKeyPassword);
      if (!password) return false;
      const bool opened = ParsePkcs12(p12.get(), password->c_str(), contents);
      // The typed password is wiped right after its one use, whether or not it opened the blob.
      platform::Wipe(*password);
      if (!opened) {
        platform::ShowMessageBox(kWrongPassword, kNotice);
        return false;
      }
    }
    // Both messages show in turn when the blob lacks a key or a certificate matching it.
    if (!contents.key || !contents.certificate) {
      platform::ShowMessageBox("文件中没有证书", "EKey提示");
      platform::ShowMessageBox("没有找到证书", kNotice);
      return false;
    }
    // Ownership passes to the caller's raw pointers only once both are known, so a failure leaves
    // them null.
    key = contents.key.release();
    certificate = contents.certificate.release();
  }
  return true;
}

// The password callback of the PEM reader: asks once per parse, however often the reader calls.
struct PemPassword {
  // asked stays true after a failed or empty prompt, so further calls by the reader get -1 rather
  // than a new prompt.
  bool asked = false;
  std::optional<std::string> answer;
  PemPassword() = default;
  PemPassword(const PemPassword&) = delete;
  PemPassword& operator=(const PemPassword&) = delete;
  ~PemPassword() {
    if (answer) platform::Wipe(*answer);
  }
};

int AskPemPassword(char* buffer, int size, int /*writing*/, void* user) {
  auto* password = static_cast<PemPassword*>(user);
  if (!password->asked) {
    password->asked = true;
    password->answer = platform::AskSecret(platform::SecretKind::kKeyPassword);
  }
  // A password longer than the reader's buffer fails instead of being cut short.
  if (!password->answer || size < 0 || password->answer->size() > static_cast<size_t>(size)) return -1;
  std::memcpy(buffer, password->answer->data(), password->answer->size());
  return static_cast<int>(password->answer->size());
}

bool LoadFromPem(KeyDevice& device, std::span<const uint8_t> bytes, EVP_PKEY*& key, std::string& certificateText,
                 std::string& signatureText) {
  const std::string_view text = AsText(bytes);
  // The certificate is the first BEGIN marker and the first END marker after it; bytes outside
  // them are ignored.
  const size_t begin = text.find(kBeginCertificate);
  const size_t end = begin == std::string_view::npos
                         ? std::string_view::npos
                         : text.find(kEndCertificate, begin + kBeginCertificate.size());
  if (end == std::string_view::npos) {
    platform::ShowMessageBox("证书格式错误!", "错误");
    return false;
  }
  // The block runs from the start of BEGIN through the end of END, marker lines included.
  const std::string_view block = text.substr(begin, end + kEndCertificate.size() - begin);
  BioPtr certificateBio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
  // A block that does not parse or re-encode gets the same format error as a missing marker.
  X509Ptr certificate(certificateBio ? PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr) : nullptr);
  const auto der = certificate ? CertificateDer(certificate.get()) : std::vector<uint8_t>();
  if (der.empty()) {
    platform::ShowMessageBox("证书格式错误!", "错误");
    return false;
  }

  // The private key is read from key file 0 only when no key is held from an earlier call.
  if (!key) {
    KeyFileBuffer keyFile;
    const int read = device.ReadKeyFile(kPrivateKeyFile, keyFile.bytes);
    if (read < 0) {
      platform::ShowMessageBox(KeyErrorMessage(read), kNotice);
      return false;
    }
    // A read of 0 bytes fails without a message.
    const auto keyBytes = keyFile.first(read);
    if (keyBytes.empty()) return false;
    BioPtr keyBio(BIO_new_mem_buf(keyBytes.data(), static_cast<int>(keyBytes.size())));
    if (!keyBio) return false;
    PemPassword password;
    // The callback asks at most once per parse. The key stays null on a wrong password or on a
    // file that holds no PEM key.
    key = PEM_read_bio_PrivateKey(keyBio.get(), nullptr, &AskPemPassword, &password);
    if (!key) {
      // The wrong-password message shows only when a password was actually entered, so a file with
      // no key, or no answer, stays silent.
      if (password.answer) platform::ShowMessageBox(kWrongPassword, kNotice);
      return false;
    }
  }

  if (!SignChecked(key, der, false, signatureText)) return false;
  // The text between the markers is kept as stored, so it keeps the line breaks around and inside
  // the Base64 body.
  certificateText.assign(block.substr(kBeginCertificate.size(), end - begin - kBeginCertificate.size()));
  return true;
}

}  // namespace

KeyFileKind DetectKeyFile(std::span<const uint8_t> bytes) {
  // Empty input is unknown without asking OpenSSL.
  if (bytes.empty()) return KeyFileKind::kUnknown;
  const unsigned char* in = bytes.data();
  Pkcs12Ptr p12(d2i_PKCS12(nullptr, &in, AsLong(bytes.size())));
  if (p12) return KeyFileKind::kPkcs12;
  // A failed DER parse leaves entries on OpenSSL's error queue; they are cleared before the text
  // check.
  ERR_clear_error();
  // PEM is recognised by the BEGIN CERTIFICATE marker anywhere in the bytes, but only after the
  // PKCS#12 attempt fails.
  if (AsText(bytes).find(kBeginCertificate) != std::string_view::npos) return KeyFileKind::kPem;
  return KeyFileKind::kUnknown;
}

KeyFileState::~KeyFileState() { Release(); }

// Each pointer is swapped to null before it is freed, and the free functions accept null, so
// calling Release twice frees nothing twice.
void KeyFileState::Release() {
  // Freeing a key clears its private numbers.
  EVP_PKEY_free(std::exchange(pkcs12Key_, nullptr));
  X509_free(std::exchange(pkcs12Certificate_, nullptr));
  EVP_PKEY_free(std::exchange(pemKey_, nullptr));
  // certChosen_ goes back to false along with the freed objects.
  certChosen_ = false;
}

bool LoadKeyCredentials(KeyDevice& device, KeyFileState& state, std::string& certificateText,
                        std::string& signatureText) {
  // Outputs start empty, so a failure never leaves text from an earlier call.
  certificateText.clear();
  signatureText.clear();
  if (!device.LoadKeyLibraries()) {
    platform::ShowMessageBox("USB Key的驱动未安装，请先安装驱动!", platform::kApplicationTitle);
    return false;
  }
  // The PIN is asked only when the key is not already open with a verified PIN. A failed PIN step
  // ends here with the step's own messages.
  if (!device.KeyOpened() && !device.RunPinStep()) return false;

  KeyFileBuffer certificateFile;
  const int read = device.ReadKeyFile(kCertificateFile, certificateFile.bytes);
  // A missing certificate file gets its own message. Any other negative number shows the table's
  // text: -7 shows the entry for code 7.
  if (read == kKeyFileNotFound) {
    platform::ShowMessageBox("您插入的Key可能不是私有接口Key,或者指定文件不存在，请检查Key!", kNotice);
    return false;
  }
  if (read < 0) {
    platform::ShowMessageBox(KeyErrorMessage(read), kNotice);
    return false;
  }
  const auto bytes = certificateFile.first(read);

  bool loaded = false;
  switch (DetectKeyFile(bytes)) {
    case KeyFileKind::kPkcs12: {
      // Set before the load, so it stays true even when loading fails.
      state.certChosen_ = true;
      loaded = LoadFromPkcs12(bytes, state.pkcs12Certificate_, state.pkcs12Key_);
      if (loaded) {
        const auto der = CertificateDer(state.pkcs12Certificate_);
        loaded = !der.empty() && SignChecked(state.pkcs12Key_, der, true, signatureText);
        // The PKCS#12 path sends a newline followed by the wrapped Base64 of the re-encoded DER.
        if (loaded) certificateText = "\n" + Base64Text(der);
      }
      break;
    }
    case KeyFileKind::kPem:
      loaded = LoadFromPem(device, bytes, state.pemKey_, certificateText, signatureText);
      break;
    case KeyFileKind::kUnknown:
      platform::ShowMessageBox("证书不是PEM或P12格式!", kNotice);
      break;
  }
  // What failed on the way must not show up as the next TLS call's error.
  ERR_clear_error();
  // A partly filled output is cleared, so callers get both texts or neither.
  if (!loaded) {
    certificateText.clear();
    signatureText.clear();
  }
  return loaded;
}

// Runs the whole load and keeps only the certificate text; an empty string means it failed.
std::string GetKeyCertificateText(KeyDevice& device, KeyFileState& state) {
  std::string certificateText, signatureText;
  LoadKeyCredentials(device, state, certificateText, signatureText);
  return certificateText;
}

// Each getter runs the full load, so calling both reads the key files and signs twice, though a
// held key is not parsed again.
std::string GetKeySignatureText(KeyDevice& device, KeyFileState& state) {
  std::string certificateText, signatureText;
  LoadKeyCredentials(device, state, certificateText, signatureText);
  return signatureText;
}

}  // namespace tessaly::credentials
