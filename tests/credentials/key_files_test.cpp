// The key-file path over a fake key: PKCS#12 and PEM files made by OpenSSL, the password asked at
// most once per connection, the messages of every refusal, and signatures checked by the openssl
// command against the certificate the text carries.
#include "credentials/key_files.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "hostid/md5.h"
#include "platform/message_box.h"
#include "platform/secret_prompt.h"
#include "support/recording_boxes.h"
#include "support/test_util.h"

namespace tessaly::credentials {
namespace {

using Bytes = std::vector<uint8_t>;
using Box = std::pair<std::string, std::string>;  // text, caption

// The two markers serve three jobs here: CertBody cuts the certificate text out between them,
// PEM-file cases are built from them, and ExpectVerifiedByOpenssl wraps a returned PEM body back
// inside them.
constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

// Copies each char as one byte with no change of encoding, so UTF-8 text such as a non-ASCII
// password keeps its exact bytes.
Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A key whose files are held in memory; a file is its bytes or the error its read gives.
class FakeKeyDevice : public KeyDevice {
 public:
  // Each case sets these before the call under test: librariesLoad is what LoadKeyLibraries
  // returns, pinStepPasses decides each RunPinStep, and pinSteps counts those runs so a test can
  // check the PIN step happens once per connection.
  bool librariesLoad = true;
  bool opened = false;
  bool pinStepPasses = true;
  int pinSteps = 0;
  // A file id maps to its bytes or to an int the read returns as its error; the tests put the
  // certificate or PKCS#12 file at id 1 and the PEM private key at id 0.
  std::map<uint32_t, std::variant<Bytes, int>> files;

  bool LoadKeyLibraries() override { return librariesLoad; }
  bool KeyOpened() const override { return opened; }
  // Each run is counted and sets opened to its outcome, so a passing step leaves KeyOpened() true
  // for any later check.
  bool RunPinStep() override {
    ++pinSteps;
    opened = pinStepPasses;
    return pinStepPasses;
  }
  // The buffer is cleared first so every failure leaves it empty. A missing id gives
  // kKeyFileNotFound, a stored int is returned as it is, and more than kMaxKeyFileBytes gives
  // kKeyFileTooLarge without filling the buffer; otherwise the bytes are copied and their count
  // returned. A file of exactly kMaxKeyFileBytes is therefore read, and one byte more is refused.
  int ReadKeyFile(uint32_t fileId, std::vector<uint8_t>& buffer) override {
    buffer.clear();
    auto it = files.find(fileId);
    if (it == files.end()) return kKeyFileNotFound;
    if (const int* error = std::get_if<int>(&it->second)) return *error;
    const Bytes& bytes = std::get<Bytes>(it->second);
    if (bytes.size() > kMaxKeyFileBytes) return kKeyFileTooLarge;
    buffer = bytes;
    return static_cast<int>(bytes.size());
  }
};

// Answers every secret question with `answer` (nothing: cancelled) and counts the questions.
class ScriptedPassword {
 public:
  // Installs a handler for the object's lifetime and keeps the previous one for the destructor to
  // restore. The handler captures this, which is why copying is deleted; it checks that a key
  // password is being asked for, counts the question and returns whatever answer_ holds at that
  // moment.
  explicit ScriptedPassword(std::optional<std::string> answer) : answer_(std::move(answer)) {
    previous_ = platform::SetSecretPromptHandler([this](const platform::SecretRequest& request) {
      EXPECT_EQ(request.kind, platform::SecretKind::kKeyPassword);
      ++asked_;
      return answer_;
    });
  }
  ~ScriptedPassword() { platform::SetSecretPromptHandler(previous_); }
  ScriptedPassword(const ScriptedPassword&) = delete;
  ScriptedPassword& operator=(const ScriptedPassword&) = delete;
  int asked() const { return asked_; }
  // Changes the reply for later questions, so a test can answer wrong first and right afterwards.
  void answer(std::optional<std::string> next) { answer_ = std::move(next); }

 private:
  std::optional<std::string> answer_;
  int asked_ = 0;
  platform::SecretPromptHandler previous_;
};

// Flattens the recorded boxes into (text, caption) pairs in the order shown, so whole sequences
// compare with one EXPECT_EQ.
std::vector<Box> Boxes(const test::RecordingMessageBoxes& boxes) {
  std::vector<Box> out;
  for (const auto& box : boxes.boxes()) out.emplace_back(box.text, box.caption);
  return out;
}

// Owns a key and its certificate through unique_ptrs that free with the matching OpenSSL
// functions; both start null.
struct Credential {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, &X509_free};

  std::string CertPem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_X509(bio.get(), cert.get());
    return BioText(bio.get());
  }
  // With a password the key is encrypted with AES-256-CBC under it, passed as the callback
  // argument since no callback is given; without one the key is written in the clear. The
  // const_cast only fits the API's non-const parameter.
  std::string KeyPem(const char* password = nullptr) const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key.get(), password ? EVP_aes_256_cbc() : nullptr, nullptr, 0, nullptr,
                             const_cast<char*>(password));
    return BioText(bio.get());
  }
  // The first i2d_X509 call, given no output, returns the encoded length used to size the buffer;
  // the second writes into it.
  Bytes CertDer() const {
    Bytes der(static_cast<size_t>(i2d_X509(cert.get(), nullptr)));
    unsigned char* out = der.data();
    i2d_X509(cert.get(), &out);
    return der;
  }
  // The PEM certificate's text between its markers.
  std::string CertBody() const {
    const std::string pem = CertPem();
    // The result keeps the line breaks just inside the markers: for "-----BEGIN
    // CERTIFICATE-----\nMIIB...\n-----END CERTIFICATE-----\n" it is "\nMIIB...\n".
    const size_t begin = pem.find(kBegin) + kBegin.size();
    return pem.substr(begin, pem.find(kEnd) - begin);
  }

 private:
  // The memory BIO's data is not NUL-terminated, so the returned length bounds the copy.
  static std::string BioText(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(length));
  }
};

// Takes ownership of key and builds a self-signed certificate: version value 2 (X.509 v3), serial
// 7, valid from now for 30 days, the common name as both subject and issuer, signed with SHA-256.
// The name is added as UTF-8, so non-ASCII names work.
Credential MakeCredential(EVP_PKEY* key, const std::string& commonName) {
  Credential c;
  c.key.reset(key);
  c.cert.reset(X509_new());
  X509* x = c.cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  return c;
}

// The credentials are made once for the whole suite and shared by every test through static
// pointers; each test gets its own temporary directory dir_.
class KeyFilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The 2048-bit RSA credential with a non-ASCII name is the one logins accept; the 4096-bit RSA
    // and P-256 EC ones are refused as the wrong certificate, and the 1024-bit one supplies a key
    // that belongs to no tested certificate.
    rsa2048_ = new Credential(MakeCredential(EVP_RSA_gen(2048), "张三"));
    rsa4096_ = new Credential(MakeCredential(EVP_RSA_gen(4096), "big"));
    other_ = new Credential(MakeCredential(EVP_RSA_gen(1024), "other"));
    ec_ = new Credential(MakeCredential(EVP_EC_gen("P-256"), "curve"));
  }
  static void TearDownTestSuite() {
    // Each pointer is deleted and reset to null, leaving the statics empty for any later run of
    // the suite.
    for (Credential** c : {&rsa2048_, &rsa4096_, &other_, &ec_}) {
      delete *c;
      *c = nullptr;
    }
  }

  // A PKCS#12 file of `c` made by the openssl command with `options`.
  Bytes Pkcs12(const Credential& c, const std::string& options) {
    // The key is written unencrypted for openssl to read; options alone decide the PKCS#12
    // password and ciphers. stderr joins stdout so a failed export shows its message, and out.p12
    // is overwritten on each call.
    test::WriteFile(dir_ / "p12-cert.pem", c.CertPem());
    test::WriteFile(dir_ / "p12-key.pem", c.KeyPem());
    const auto run = test::RunShell("cd " + dir_.path().string() +
                                    " && openssl pkcs12 -export -in p12-cert.pem -inkey p12-key.pem -out out.p12 " +
                                    options + " 2>&1");
    EXPECT_EQ(run.exitCode, 0) << run.out;
    return ToBytes(test::ReadFile(dir_ / "out.p12"));
  }

  // Checks with the openssl command that the texts carry `expected`'s certificate and a binding
  // signature its public key verifies.
  void ExpectVerifiedByOpenssl(const Credential& expected, const std::string& certificateText,
                               const std::string& signatureText, bool pkcs12) {
    const std::string d = dir_.path().string();
    // A PKCS#12 login gives a newline followed by the Base64 DER, so the first character is
    // dropped before decoding; a PEM login gives the body between the markers, so it is wrapped in
    // them again. Either way the DER must equal the expected certificate's.
    if (pkcs12) {
      ASSERT_TRUE(certificateText.starts_with("\n"));
      test::WriteFile(dir_ / "cert.b64", certificateText.substr(1));
      ASSERT_EQ(test::RunShell("cd " + d + " && openssl base64 -d -in cert.b64 -out got.der").exitCode, 0);
    } else {
      test::WriteFile(dir_ / "got.pem", std::string(kBegin) + certificateText + std::string(kEnd) + "\n");
      ASSERT_EQ(test::RunShell("cd " + d + " && openssl x509 -in got.pem -outform DER -out got.der").exitCode, 0);
    }
    const Bytes der = expected.CertDer();
    EXPECT_EQ(ToBytes(test::ReadFile(dir_ / "got.der")), der);
    test::WriteFile(dir_ / "sig.b64", signatureText);
    test::WriteFile(dir_ / "material", std::string(hostid::kSignMaterial));
    // The public key is taken from the returned certificate, not from expected, so success shows
    // the signature was made by the key belonging to the certificate the text carries; the digest
    // is MD5 over kSignMaterial.
    const auto verify =
        test::RunShell("cd " + d +
                       " && openssl base64 -d -in sig.b64 -out sig.bin"
                       " && openssl x509 -inform DER -in got.der -pubkey -noout > pub.pem"
                       " && openssl dgst -md5 -verify pub.pem -signature sig.bin material 2>&1");
    EXPECT_EQ(verify.exitCode, 0) << verify.out;
    EXPECT_NE(verify.out.find("Verified OK"), std::string::npos) << verify.out;
  }

  // A line before the certificate means the begin marker is not at the start of the file.
  static Bytes PemFile(const Credential& c) { return ToBytes("Bag Attributes: none\n" + c.CertPem()); }

  test::TempDir dir_;
  static inline Credential* rsa2048_ = nullptr;
  static inline Credential* rsa4096_ = nullptr;
  static inline Credential* other_ = nullptr;
  static inline Credential* ec_ = nullptr;
};

TEST_F(KeyFilesTest, DetectsTheFileKind) {
  const Bytes p12 = Pkcs12(*rsa2048_, "-passout pass:x");
  // One trailing zero byte must not stop PKCS#12 detection. A PEM private key alone is not
  // detected, while a lone certificate begin marker is.
  Bytes p12WithTail = p12;
  p12WithTail.push_back(0);
  const struct {
    const char* name;
    Bytes bytes;
    KeyFileKind kind;
  } cases[] = {
      {"pkcs12", p12, KeyFileKind::kPkcs12},
      {"pkcs12 in a zero-padded buffer", p12WithTail, KeyFileKind::kPkcs12},
      {"pem certificate", PemFile(*rsa2048_), KeyFileKind::kPem},
      {"begin marker only", ToBytes(kBegin), KeyFileKind::kPem},
      {"pem private key", ToBytes(rsa2048_->KeyPem()), KeyFileKind::kUnknown},
      {"empty", Bytes(), KeyFileKind::kUnknown},
      {"der certificate", rsa2048_->CertDer(), KeyFileKind::kUnknown},
      {"pkcs12 cut short", Bytes(p12.begin(), p12.begin() + 40), KeyFileKind::kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DetectKeyFile(c.bytes), c.kind);
  }
}

// Each file set logs in three times in one connection (certificate, signature, then both again)
// and once more after Release(): the password is asked once per connection, the PIN once.
TEST_F(KeyFilesTest, LogsInAndAsksThePasswordOncePerConnection) {
  const std::string password = "口令 pass!";
  // Padded with newlines to exactly kMaxKeyFileBytes, the largest size the fake read still
  // returns.
  Bytes pem4096 = PemFile(*rsa2048_);
  pem4096.resize(kMaxKeyFileBytes, '\n');
  // promptsPerConnection is 0 for files that open with no password or the empty one, which is
  // tried without asking, and 1 when a real password is needed.
  const struct {
    const char* name;
    std::function<void(FakeKeyDevice&)> files;
    bool pkcs12;
    int promptsPerConnection;
  } cases[] = {
      {"pkcs12 without a password",
       [&](FakeKeyDevice& d) { d.files[1] = Pkcs12(*rsa2048_, "-keypbe NONE -certpbe NONE -nomac -passout pass:"); },
       true, 0},
      {"pkcs12 with the empty password",
       [&](FakeKeyDevice& d) { d.files[1] = Pkcs12(*rsa2048_, "-passout pass:"); }, true, 0},
      {"pkcs12 with a password",
       [&](FakeKeyDevice& d) { d.files[1] = Pkcs12(*rsa2048_, "-passout 'pass:" + password + "'"); }, true, 1},
      {"pkcs12 with a password and the older ciphers",
       [&](FakeKeyDevice& d) { d.files[1] = Pkcs12(*rsa2048_, "-legacy -passout 'pass:" + password + "'"); }, true,
       1},
      {"pem with a plain key",
       [&](FakeKeyDevice& d) {
         d.files[1] = PemFile(*rsa2048_);
         d.files[0] = ToBytes(rsa2048_->KeyPem());
       },
       false, 0},
      {"pem with an encrypted key",
       [&](FakeKeyDevice& d) {
         d.files[1] = PemFile(*rsa2048_);
         d.files[0] = ToBytes(rsa2048_->KeyPem(password.c_str()));
       },
       false, 1},
      {"pem certificate file of 4096 bytes",
       [&](FakeKeyDevice& d) {
         d.files[1] = pem4096;
         d.files[0] = ToBytes(rsa2048_->KeyPem());
       },
       false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKeyDevice device;
    c.files(device);
    KeyFileState state;
    ScriptedPassword prompts(password);
    test::RecordingMessageBoxes boxes;
    // stderr is captured so the test can check at the end that the password never appears in it.
    testing::internal::CaptureStderr();

    // Three logins in one connection share state, which keeps the password and key between calls;
    // hence the prompt count per connection and a single PIN step.
    const std::string certificateText = GetKeyCertificateText(device, state);
    const std::string signatureText = GetKeySignatureText(device, state);
    std::string againCertificate, againSignature;
    EXPECT_TRUE(LoadKeyCredentials(device, state, againCertificate, againSignature));
    EXPECT_EQ(prompts.asked(), c.promptsPerConnection);
    EXPECT_EQ(device.pinSteps, 1);
    // A certificate is chosen only on the PKCS#12 path; the key is held on both.
    EXPECT_EQ(state.certChosen(), c.pkcs12);
    EXPECT_TRUE(state.holdsKey());
    EXPECT_EQ(againCertificate, certificateText);
    ExpectVerifiedByOpenssl(*rsa2048_, certificateText, signatureText, c.pkcs12);
    if (!c.pkcs12) {
      // On the PEM path the text is exactly the original body between the markers.
      EXPECT_EQ(certificateText, rsa2048_->CertBody());
    }

    // Release forgets the certificate and key, so the next login asks for the password again and
    // the count doubles.
    state.Release();
    EXPECT_FALSE(state.certChosen());
    EXPECT_FALSE(state.holdsKey());
    EXPECT_TRUE(LoadKeyCredentials(device, state, againCertificate, againSignature));
    EXPECT_EQ(prompts.asked(), 2 * c.promptsPerConnection);
    EXPECT_EQ(againCertificate, certificateText);
    EXPECT_TRUE(Boxes(boxes).empty());
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed.find(password), std::string::npos);
  }
}

TEST_F(KeyFilesTest, RefusesWithTheStepsMessages) {
  const std::string password = "right";
  const Box wrongPassword{"拒绝访问，私钥口令错误", "提示"};
  const Box wrongCertificate{"选择的证书不正确，请选择正确的证书！", "SSL VPN"};
  const Box badPem{"证书格式错误!", "错误"};
  const Box notAKeyFile{"证书不是PEM或P12格式!", "提示"};
  // The returned setup holds cert by reference, which stays valid because the credentials live in
  // the suite's statics; the key text is copied.
  auto pem = [](const Credential& cert, const std::string& key) {
    return [&cert, key](FakeKeyDevice& d) {
      d.files[1] = PemFile(cert);
      d.files[0] = ToBytes(key);
    };
  };
  auto p12 = [this](const Credential& c, const std::string& options) {
    return [this, &c, options](FakeKeyDevice& d) { d.files[1] = Pkcs12(c, options); };
  };
  Bytes tooLarge = PemFile(*rsa2048_);
  // One byte past the limit, so the read fails before any parsing.
  tooLarge.resize(kMaxKeyFileBytes + 1, '\n');
  const std::string body = rsa2048_->CertBody();

  // Every case must fail. prompts is 1 only where the file needs a password: an empty answer
  // counts as wrong, and a cancel shows no box. Some refusals, such as a failed PIN step or a key
  // of another certificate, show no box at all.
  const struct {
    const char* name;
    std::function<void(FakeKeyDevice&)> setup;
    std::optional<std::string> answer;
    std::vector<Box> boxes;
    int prompts;
  } cases[] = {
      {"libraries missing", [](FakeKeyDevice& d) { d.librariesLoad = false; }, password,
       {{"USB Key的驱动未安装，请先安装驱动!", platform::kApplicationTitle}}, 0},
      {"pin step fails", [](FakeKeyDevice& d) { d.pinStepPasses = false; }, password, {}, 0},
      {"certificate file missing", [](FakeKeyDevice&) {}, password,
       {{"您插入的Key可能不是私有接口Key,或者指定文件不存在，请检查Key!", "提示"}}, 0},
      {"certificate file of 4097 bytes", [&](FakeKeyDevice& d) { d.files[1] = tooLarge; }, password,
       {{KeyErrorMessage(kKeyFileTooLarge), "提示"}}, 0},
      {"certificate file read fails", [](FakeKeyDevice& d) { d.files[1] = kKeyPinTooLong; }, password,
       {{KeyErrorMessage(kKeyPinTooLong), "提示"}}, 0},
      {"certificate file empty", [](FakeKeyDevice& d) { d.files[1] = Bytes(); }, password, {notAKeyFile}, 0},
      {"certificate file of text", [](FakeKeyDevice& d) { d.files[1] = ToBytes("hello key"); }, password,
       {notAKeyFile}, 0},
      {"pkcs12 wrong password", p12(*rsa2048_, "-passout pass:other"), password, {wrongPassword}, 1},
      {"pkcs12 empty answer to a password", p12(*rsa2048_, "-passout pass:other"), "", {wrongPassword}, 1},
      {"pkcs12 password cancelled", p12(*rsa2048_, "-passout pass:other"), std::nullopt, {}, 1},
      {"pkcs12 without a key", p12(*rsa2048_, "-nokeys -passout pass:"), password,
       {{"文件中没有证书", "EKey提示"}, {"没有找到证书", "提示"}}, 0},
      {"pkcs12 with a 4096-bit key", p12(*rsa4096_, "-passout pass:"), password, {wrongCertificate}, 0},
      {"pkcs12 with an ec key", p12(*ec_, "-passout pass:"), password, {wrongCertificate}, 0},
      {"pem with a 4096-bit key", pem(*rsa4096_, rsa4096_->KeyPem()), password, {wrongCertificate}, 0},
      {"pem with an ec key", pem(*ec_, ec_->KeyPem()), password, {wrongCertificate}, 0},
      {"pem key of another certificate", pem(*rsa2048_, other_->KeyPem()), password, {}, 0},
      {"pem key file missing", [&](FakeKeyDevice& d) { d.files[1] = PemFile(*rsa2048_); }, password,
       {{KeyErrorMessage(kKeyFileNotFound), "提示"}}, 0},
      {"pem key file empty", pem(*rsa2048_, ""), password, {}, 0},
      {"pem key file of text", pem(*rsa2048_, "not a key"), password, {}, 0},
      {"pem encrypted key, wrong password", pem(*rsa2048_, rsa2048_->KeyPem("other")), password, {wrongPassword}, 1},
      {"pem encrypted key, cancelled", pem(*rsa2048_, rsa2048_->KeyPem("other")), std::nullopt, {}, 1},
      {"pem without the end marker",
       [&](FakeKeyDevice& d) {
         // The begin marker has no end marker after it.
         d.files[1] = ToBytes(std::string(kBegin) + body);
         d.files[0] = ToBytes(rsa2048_->KeyPem());
       },
       password, {badPem}, 0},
      {"pem end marker before the begin marker",
       [&](FakeKeyDevice& d) {
         // The only end marker comes before the begin marker.
         d.files[1] = ToBytes(std::string(kEnd) + "\n" + std::string(kBegin) + body);
         d.files[0] = ToBytes(rsa2048_->KeyPem());
       },
       password, {badPem}, 0},
      {"pem markers around no certificate",
       [&](FakeKeyDevice& d) {
         // Both markers are present, but the text between them is no certificate.
         d.files[1] = ToBytes(std::string(kBegin) + "\nAAAA\n" + std::string(kEnd));
         d.files[0] = ToBytes(rsa2048_->KeyPem());
       },
       password, {badPem}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKeyDevice device;
    c.setup(device);
    KeyFileState state;
    ScriptedPassword prompts(c.answer);
    test::RecordingMessageBoxes boxes;
    // Preset so the test shows that a failed login clears both outputs rather than leaving old
    // text.
    std::string certificateText = "stale", signatureText = "stale";
    EXPECT_FALSE(LoadKeyCredentials(device, state, certificateText, signatureText));
    EXPECT_EQ(certificateText, "");
    EXPECT_EQ(signatureText, "");
    EXPECT_EQ(Boxes(boxes), c.boxes);
    EXPECT_EQ(prompts.asked(), c.prompts);
  }
}

TEST_F(KeyFilesTest, WrongPasswordIsAskedAgainAtTheNextLogin) {
  const struct {
    const char* name;
    std::function<void(FakeKeyDevice&)> files;
  } cases[] = {
      {"pkcs12", [this](FakeKeyDevice& d) { d.files[1] = Pkcs12(*rsa2048_, "-passout pass:right"); }},
      {"pem",
       [](FakeKeyDevice& d) {
         d.files[1] = PemFile(*rsa2048_);
         d.files[0] = ToBytes(rsa2048_->KeyPem("right"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKeyDevice device;
    c.files(device);
    KeyFileState state;
    ScriptedPassword prompts("wrong");
    test::RecordingMessageBoxes boxes;
    // The wrong password fails this call with one box and is not kept, so the next call asks
    // again; the right answer then also serves the signature, which makes two questions in all.
    EXPECT_EQ(GetKeyCertificateText(device, state), "");
    prompts.answer("right");
    EXPECT_NE(GetKeyCertificateText(device, state), "");
    EXPECT_NE(GetKeySignatureText(device, state), "");
    EXPECT_EQ(prompts.asked(), 2);
    EXPECT_EQ(Boxes(boxes), (std::vector<Box>{{"拒绝访问，私钥口令错误", "提示"}}));
  }
}

TEST_F(KeyFilesTest, PinStepRunsOnlyWhileTheKeyIsNotOpened) {
  for (const bool opened : {false, true}) {
    SCOPED_TRACE(opened);
    FakeKeyDevice device;
    // With the key already open the PIN step is skipped; otherwise it runs once.
    device.opened = opened;
    device.files[1] = PemFile(*rsa2048_);
    device.files[0] = ToBytes(rsa2048_->KeyPem());
    KeyFileState state;
    EXPECT_NE(GetKeySignatureText(device, state), "");
    EXPECT_EQ(device.pinSteps, opened ? 0 : 1);
  }
}

// A DER whose length is a multiple of 57 fills its last Base64 line exactly: the text ends in the
// inserted CR LF and the final one.
TEST_F(KeyFilesTest, CertificateOfWholeBase64LinesEndsInTwoLineBreaks) {
  std::optional<Credential> whole;
  std::string name = "n";
  // The common name grows by one character per try, for up to 200 tries, until the DER length is a
  // multiple of 57, which makes its Base64 fill 76-character lines exactly. Each try duplicates
  // the key because MakeCredential takes ownership of it.
  for (int tries = 0; tries < 200 && !whole; ++tries, name += "n") {
    auto c = MakeCredential(EVP_PKEY_dup(rsa2048_->key.get()), name);
    if (c.CertDer().size() % 57 == 0) whole = std::move(c);
  }
  ASSERT_TRUE(whole.has_value());
  FakeKeyDevice device;
  device.files[1] = Pkcs12(*whole, "-passout pass:");
  KeyFileState state;
  std::string certificateText, signatureText;
  ASSERT_TRUE(LoadKeyCredentials(device, state, certificateText, signatureText));
  // Exactly two line breaks at the end; a third would mean an extra empty line.
  EXPECT_TRUE(certificateText.ends_with("\r\n\r\n"));
  EXPECT_FALSE(certificateText.ends_with("\r\n\r\n\r\n"));
  ExpectVerifiedByOpenssl(*whole, certificateText, signatureText, true);
}

}  // namespace
}  // namespace tessaly::credentials
