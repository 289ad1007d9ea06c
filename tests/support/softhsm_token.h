#pragma once
// SoftHSM2 tokens under a test's directory: its own softhsm2.conf (SOFTHSM2_CONF is set for the
// process), tokens with a user PIN, and RSA or EC keys with certificates imported through
// pkcs11-tool (private key, public key and certificate under one CKA_ID). Keys are made once per
// process and size, since 2048- and 4096-bit keys take a while. Add tokens and keys while no
// CertificateStore of the process has SoftHSM2 loaded.
#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <p11-kit-1/p11-kit/pkcs11.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "credentials/key_store.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace tessaly::test {

inline constexpr const char* kSoftHsmModule = "/usr/lib/softhsm/libsofthsm2.so";
inline constexpr const char* kSoftHsmSoPin = "12345678";
// `bits` value of AddCertificate for an EC (P-256) key.
inline constexpr int kEcKey = 0;

struct CertificateOptions {
  std::string extraSubject;             // further subject fields, "/OU=Unit/emailAddress=a@b.example"
  std::vector<std::string> extensions;  // "subjectAltName=email:a@b.example"
  bool privateKey = true;               // import the private key
  bool publicKey = true;                // import its public half
  bool sign = true;                     // the keys' CKA_SIGN / CKA_VERIFY
  bool decrypt = true;                  // the keys' CKA_DECRYPT / CKA_ENCRYPT
  int key = 0;                          // certificates with different numbers get different keys
  std::string issuerExtra;              // further issuer fields for a CA-issued certificate
};

struct TokenCertificate {
  std::vector<uint8_t> der;
  std::filesystem::path certPem;
  std::filesystem::path keyPem;
};

class SoftHsmTokens {
 public:
  explicit SoftHsmTokens(std::filesystem::path home) : dir_(std::move(home) / "softhsm") {
    std::filesystem::create_directories(dir_ / "tokens");
    conf_ = dir_ / "softhsm2.conf";
    std::ofstream(conf_) << "directories.tokendir = " << (dir_ / "tokens").string()
                         << "\nobjectstore.backend = file\nlog.level = ERROR\n";
    const char* old = getenv("SOFTHSM2_CONF");
    if (old) oldConf_ = old;
    setenv("SOFTHSM2_CONF", conf_.c_str(), 1);
  }
  ~SoftHsmTokens() {
    if (oldConf_)
      setenv("SOFTHSM2_CONF", oldConf_->c_str(), 1);
    else
      unsetenv("SOFTHSM2_CONF");
  }
  SoftHsmTokens(const SoftHsmTokens&) = delete;
  SoftHsmTokens& operator=(const SoftHsmTokens&) = delete;

  const std::filesystem::path& conf() const { return conf_; }

  void AddToken(const std::string& label, const std::string& userPin) {
    Run({"softhsm2-util", "--init-token", "--free", "--label", label, "--so-pin", kSoftHsmSoPin, "--pin", userPin});
  }

  void DeleteToken(const std::string& label) { Run({"softhsm2-util", "--delete-token", "--token", label}); }

  // Makes a key of `bits` (kEcKey: EC P-256) and a certificate for it, subject "/CN=subjectCn" plus
  // the extra fields (none when subjectCn is empty but for the extra ones), issued by a small CA named "/CN=issuerCn"
  // (the certificate signs itself when `issuerCn` equals `subjectCn`), valid from yesterday for `daysValid` days
  // (negative: it expired that many days ago). Imports them into the token under CKA_ID `id` (hex).
  TokenCertificate AddCertificate(const std::string& tokenLabel, const std::string& pin, const std::string& id,
                                  const std::string& subjectCn, const std::string& issuerCn, int bits, int daysValid,
                                  const CertificateOptions& options = {}) {
    TokenCertificate out = MakeCertificate(subjectCn, issuerCn, bits, daysValid, options);
    const std::string stem = out.certPem.stem().string();
    EVP_PKEY* key = KeyOf(bits, 1 + options.key);
    const auto certDer = dir_ / (stem + ".der");
    std::ofstream(certDer, std::ios::binary)
        .write(reinterpret_cast<const char*>(out.der.data()), static_cast<std::streamsize>(out.der.size()));
    std::vector<std::string> p11{"pkcs11-tool", "--module", kSoftHsmModule, "--token-label",
                                 tokenLabel,    "--login",  "--pin",        pin};
    auto import = [&](const std::filesystem::path& file, const char* type) {
      auto argv = p11;
      argv.insert(argv.end(), {"--write-object", file.string(), "--type", type, "--id", id, "--label", stem});
      Run(argv);
    };
    if (options.privateKey) {
      const auto keyDer = dir_ / (stem + ".key.der");
      WriteWith(keyDer, [&](BIO* b) { return i2d_PKCS8PrivateKey_bio(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
      import(keyDer, "privkey");
      std::filesystem::remove(keyDer);
    }
    if (options.publicKey) {
      const auto pubDer = dir_ / (stem + ".pub.der");
      WriteWith(pubDer, [&](BIO* b) { return i2d_PUBKEY_bio(b, key); });
      import(pubDer, "pubkey");
    }
    import(certDer, "cert");
    if (!options.sign || !options.decrypt) SetKeyUsage(tokenLabel, pin, id, options.sign, options.decrypt);
    return out;
  }

  // The key and certificate of AddCertificate, written as PEM files but not imported anywhere.
  TokenCertificate MakeCertificate(const std::string& subjectCn, const std::string& issuerCn, int bits, int daysValid,
                                   const CertificateOptions& options = {}) {
    const std::string stem = "cert" + std::to_string(++count_);
    EVP_PKEY* key = KeyOf(bits, 1 + options.key);
    const bool selfSigned = issuerCn == subjectCn && options.issuerExtra.empty();
    EVP_PKEY* caKey = selfSigned ? key : KeyOf(2048, 0);

    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), count_ * 7919 + 1);
    const long day = 24L * 3600;
    if (daysValid >= 0) {
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -day);
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), day * daysValid);
    } else {
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), day * (daysValid - 30));
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), day * daysValid);
    }
    SetName(X509_get_subject_name(cert.get()),
            subjectCn.empty() ? options.extraSubject : "/CN=" + subjectCn + options.extraSubject);
    SetName(X509_get_issuer_name(cert.get()),
            issuerCn.empty() ? options.issuerExtra : "/CN=" + issuerCn + options.issuerExtra);
    X509_set_pubkey(cert.get(), key);
    for (const auto& ext : options.extensions) {
      X509V3_CTX ctx;
      X509V3_set_ctx_nodb(&ctx);
      X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
      auto eq = ext.find('=');
      X509_EXTENSION* e = X509V3_EXT_conf(nullptr, &ctx, ext.substr(0, eq).c_str(), ext.substr(eq + 1).c_str());
      if (!e) throw std::runtime_error("bad extension " + ext);
      X509_add_ext(cert.get(), e, -1);
      X509_EXTENSION_free(e);
    }
    if (!X509_sign(cert.get(), caKey, EVP_sha256())) throw std::runtime_error("cannot sign the test certificate");

    TokenCertificate out;
    unsigned char* der = nullptr;
    int derLength = i2d_X509(cert.get(), &der);
    out.der.assign(der, der + derLength);
    OPENSSL_free(der);
    out.certPem = dir_ / (stem + ".pem");
    out.keyPem = dir_ / (stem + ".key.pem");
    WriteWith(out.certPem, [&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
    WriteWith(out.keyPem,
              [&](BIO* b) { return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
    return out;
  }

  // Registers `cspName` with SoftHSM2's module as its "Image Path".
  static void Register(platform::Registry& registry, const std::string& cspName,
                       const std::string& modulePath = kSoftHsmModule) {
    const std::string key = std::string(credentials::kProviderKeyPrefix) + cspName;
    registry.SetText(platform::Hive::kLocalMachine, key, "Image Path", modulePath);
    registry.SetDword(platform::Hive::kLocalMachine, key, "Type", 1);
  }

  // Sets what the keys under CKA_ID `idHex` may do: pkcs11-tool imports every RSA key for both uses.
  void SetKeyUsage(const std::string& tokenLabel, const std::string& pin, const std::string& idHex, bool sign,
                   bool decrypt) const {
    void* lib = dlopen(kSoftHsmModule, RTLD_NOW | RTLD_LOCAL);
    if (!lib) throw std::runtime_error("cannot load SoftHSM2");
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
    CK_FUNCTION_LIST_PTR f = nullptr;
    if (!getList || getList(&f) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK) {
      dlclose(lib);
      throw std::runtime_error("cannot start SoftHSM2 (is a store still open?)");
    }
    bool done = false;
    CK_ULONG count = 16;
    CK_SLOT_ID slotIds[16];
    if (f->C_GetSlotList(CK_TRUE, slotIds, &count) == CKR_OK) {
      for (CK_ULONG i = 0; i < count && !done; ++i) {
        CK_TOKEN_INFO info{};
        if (f->C_GetTokenInfo(slotIds[i], &info) != CKR_OK) continue;
        std::string label(reinterpret_cast<const char*>(info.label), sizeof info.label);
        label.erase(label.find_last_not_of(' ') + 1);
        if (label != tokenLabel) continue;
        CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
        if (f->C_OpenSession(slotIds[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK)
          break;
        std::string pinText = pin;
        f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pinText.data()), pinText.size());
        std::vector<uint8_t> id;
        for (size_t j = 0; j + 1 < idHex.size(); j += 2)
          id.push_back(static_cast<uint8_t>(std::stoul(idHex.substr(j, 2), nullptr, 16)));
        CK_BBOOL signFlag = sign ? CK_TRUE : CK_FALSE;
        CK_BBOOL decryptFlag = decrypt ? CK_TRUE : CK_FALSE;
        for (CK_OBJECT_CLASS cls : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
          CK_ATTRIBUTE search[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, id.data(), id.size()}};
          CK_OBJECT_HANDLE objects[8];
          CK_ULONG found = 0;
          f->C_FindObjectsInit(session, search, 2);
          f->C_FindObjects(session, objects, 8, &found);
          f->C_FindObjectsFinal(session);
          const bool isPrivate = cls == CKO_PRIVATE_KEY;
          CK_ATTRIBUTE usage[] = {{isPrivate ? CKA_SIGN : CKA_VERIFY, &signFlag, sizeof signFlag},
                                  {isPrivate ? CKA_DECRYPT : CKA_ENCRYPT, &decryptFlag, sizeof decryptFlag}};
          for (CK_ULONG k = 0; k < found; ++k) f->C_SetAttributeValue(session, objects[k], usage, 2);
          done = found > 0;
        }
        f->C_Logout(session);
        f->C_CloseSession(session);
      }
    }
    f->C_Finalize(nullptr);
    dlclose(lib);
    if (!done) throw std::runtime_error("no keys to change on " + tokenLabel);
  }

  // Runs `argv` with this directory's configuration; throws when it fails.
  void Run(const std::vector<std::string>& argv) const {
    platform::StartOptions options;
    options.environment = {"SOFTHSM2_CONF=" + conf_.string()};
    auto process = platform::Process::Start(argv, options);
    if (!process || process->Wait() != 0) throw std::runtime_error("failed: " + argv[0] + " " + argv[1]);
  }

 private:
  struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };

  // One key per size and role (0 the CA's, others a certificate's own) for the whole process.
  static EVP_PKEY* KeyOf(int bits, int role) {
    static std::mutex mutex;
    static std::map<std::pair<int, int>, std::unique_ptr<EVP_PKEY, KeyFree>> keys;
    std::lock_guard lock(mutex);
    auto& slot = keys[{bits, role}];
    if (!slot) slot.reset(bits == kEcKey ? EVP_EC_gen("P-256") : EVP_RSA_gen(static_cast<unsigned>(bits)));
    if (!slot) throw std::runtime_error("cannot make a test key");
    return slot.get();
  }

  // "/A=x/B=y" as UTF-8 name entries.
  static void SetName(X509_NAME* name, const std::string& fields) {
    size_t i = 0;
    while (i < fields.size()) {
      size_t next = fields.find('/', i + 1);
      std::string field = fields.substr(i + 1, next == std::string::npos ? std::string::npos : next - i - 1);
      i = next == std::string::npos ? fields.size() : next;
      auto eq = field.find('=');
      if (eq == std::string::npos) continue;
      X509_NAME_add_entry_by_txt(name, field.substr(0, eq).c_str(), MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(field.c_str() + eq + 1), -1, -1, 0);
    }
  }

  template <typename Write>
  static void WriteWith(const std::filesystem::path& file, Write write) {
    BIO* b = BIO_new_file(file.c_str(), "wb");
    if (!b || write(b) != 1) {
      BIO_free(b);
      throw std::runtime_error("cannot write " + file.string());
    }
    BIO_free(b);
  }

  std::filesystem::path dir_;
  std::filesystem::path conf_;
  std::optional<std::string> oldConf_;
  int count_ = 0;
};

}  // namespace tessaly::test
