/*
 * Tests CertificateStore against SoftHSM tokens. It covers finding a provider by its registered
 * name and listing certificates with their labels, key use, fingerprint and expiry. It also covers
 * fetching a certificate's Base64 text, signing the binding material with the token key, when the
 * PIN is asked, and how the store copes with tokens that disappear or appear. A suite-wide Shared
 * object builds two tokens, alpha and beta, once, fills them with certificates of varied key use
 * and size, and registers good and broken providers in a file-backed registry. Each KeyStoreTest
 * then gets a fresh store over that registry plus a message-box recorder. ScriptedPin swaps in a
 * PIN prompt handler for its lifetime so tests can choose the answer and count the questions.
 * KeyPresenceTest builds its own tokens for tests that delete them.
 */
#include "credentials/key_store.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "credentials/base64_text.h"
#include "credentials/key_device.h"
#include "credentials/signature.h"
#include "hostid/md5.h"
#include "platform/secret_prompt.h"
#include "support/recording_boxes.h"
#include "support/softhsm_token.h"
#include "support/test_util.h"

namespace tessaly::credentials {
namespace {

// Provider name registered against the SoftHSM module; lookups match it without regard to case,
// and listed certificates carry this exact spelling.
constexpr const char* kCsp = "SoftHSM CSP";
constexpr const char* kPin = "1234";

// Answers every PIN question with `answer` (nothing: cancelled) and counts them.
class ScriptedPin {
 public:
  // Installs a handler that answers every request with answer_ but counts only PIN requests. The
  // handler it replaces is kept in previous_ and put back by the destructor, so nested instances
  // must end in reverse order of creation.
  explicit ScriptedPin(std::optional<std::string> answer) : answer_(std::move(answer)) {
    previous_ = platform::SetSecretPromptHandler([this](const platform::SecretRequest& request) {
      if (request.kind == platform::SecretKind::kPin) ++asked_;
      return answer_;
    });
  }
  ~ScriptedPin() { platform::SetSecretPromptHandler(previous_); }
  // The handler lambda captures this, so a copy would leave the installed handler pointing at the
  // original object; copying is therefore disabled.
  ScriptedPin(const ScriptedPin&) = delete;
  ScriptedPin& operator=(const ScriptedPin&) = delete;
  int asked() const { return asked_; }

 private:
  std::optional<std::string> answer_;
  // Atomic so the count stays well-defined when the prompt runs on a different thread from the one
  // reading asked().
  std::atomic<int> asked_{0};
  platform::SecretPromptHandler previous_;
};

// Decodes Base64Text output back to bytes so tests can compare it with certificate DER or check a
// signature's length. Line breaks are removed first because EVP_DecodeBlock decodes the text as
// one unbroken block. Any decoding error gives an empty vector, so the comparisons that follow
// fail instead of reading garbage.
std::vector<uint8_t> FromBase64Text(std::string text) {
  std::erase(text, '\r');
  std::erase(text, '\n');
  std::vector<uint8_t> out(text.size());
  int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  size_t length = static_cast<size_t>(n);
  // Each trailing '=' takes one byte off the length EVP_DecodeBlock reported. For example, "QUI="
  // reports 3 bytes, and one '=' leaves the 2 real bytes.
  while (!text.empty() && text.back() == '=') {  // EVP_DecodeBlock counts the fill as zero bytes
    text.pop_back();
    --length;
  }
  out.resize(length);
  return out;
}

// Built once from 43 three-byte characters. The label tests expect a cut at 127 bytes to keep only
// 42 whole characters, 126 bytes, rather than part of the 43rd.
const std::string kLongName = [] {
  std::string s;
  for (int i = 0; i < 43; ++i) s += "张";  // 129 bytes: the cut lands inside the 43rd character
  return s;
}();

// One token set for the suite; tests that change tokens make their own.
class KeyStoreTest : public ::testing::Test {
 protected:
  // Everything the suite's tests share. The members are declared in dependency order: tokens and
  // registry take paths inside dir, so dir is built first and destroyed last.
  struct Shared {
    test::TempDir dir;
    test::SoftHsmTokens tokens{dir.path()};
    platform::Registry registry{dir / "hklm.reg", dir / "hkcu.reg"};
    std::map<std::string, test::TokenCertificate> made;
  };

  // Runs once before the suite. It creates both tokens, then certificates whose options switch off
  // signing, decryption, the private or public key, or choose a second key pair. Then it registers
  // one working provider beside several that must yield nothing.
  static void SetUpTestSuite() {
    shared_ = new Shared;
    auto& s = *shared_;
    s.tokens.AddToken("alpha", kPin);
    s.tokens.AddToken("beta", kPin);
    test::CertificateOptions signOnly;
    signOnly.decrypt = false;
    test::CertificateOptions decryptOnly;
    decryptOnly.sign = false;
    test::CertificateOptions neither;
    neither.sign = neither.decrypt = false;
    test::CertificateOptions otherKey;
    otherKey.key = 1;
    test::CertificateOptions noKey;
    noKey.privateKey = noKey.publicKey = false;
    test::CertificateOptions publicOnly;
    publicOnly.privateKey = false;
    // alice1 and alice2 share subject and issuer but sit on different tokens with different key
    // pairs (otherKey.key = 1). This is what the name-lookup and fingerprint tests rely on.
    s.made["alice1"] = s.tokens.AddCertificate("alpha", kPin, "01", "Alice", "Root CA", 2048, 365);
    s.made["alice2"] = s.tokens.AddCertificate("beta", kPin, "01", "Alice", "Root CA", 2048, 30, otherKey);
    s.made["bob"] = s.tokens.AddCertificate("alpha", kPin, "03", "Bob@Home", "Bob@Home", 2048, 365);
    // A validity of -3 days makes a certificate that has already expired; the listing reports it
    // with valid == false.
    s.made["expired"] = s.tokens.AddCertificate("alpha", kPin, "04", "Expired", "Expired", 2048, -3);
    s.made["signOnly"] = s.tokens.AddCertificate("alpha", kPin, "05", "SignOnly", "SignOnly", 2048, 30, signOnly);
    s.made["decryptOnly"] =
        s.tokens.AddCertificate("alpha", kPin, "06", "DecryptOnly", "DecryptOnly", 2048, 30, decryptOnly);
    // Neither signing nor decryption is allowed for this key, so the listing must leave it out
    // just like noKey.
    s.made["neither"] = s.tokens.AddCertificate("alpha", kPin, "0c", "Neither", "Neither", 2048, 30, neither);
    s.made["noKey"] = s.tokens.AddCertificate("alpha", kPin, "07", "NoKey", "NoKey", 2048, 30, noKey);
    // twinPublic on alpha has only a public key. twinFull on beta has the same id and names with a
    // full key pair, so a lookup by names must skip the twin it cannot sign with.
    s.made["twinPublic"] = s.tokens.AddCertificate("alpha", kPin, "08", "Twin", "Twin", 2048, 30, publicOnly);
    s.made["twinFull"] = s.tokens.AddCertificate("beta", kPin, "08", "Twin", "Twin", 2048, 30);
    s.made["long"] = s.tokens.AddCertificate("alpha", kPin, "09", kLongName, kLongName, 2048, 30);
    // A 4096-bit RSA key and an EC key: the store can fetch their certificates, but signing is
    // refused with the wrong-certificate message.
    s.made["big"] = s.tokens.AddCertificate("alpha", kPin, "0a", "Big", "Big", 4096, 30);
    s.made["curve"] = s.tokens.AddCertificate("alpha", kPin, "0b", "Curve", "Curve", test::kEcKey, 30);
    // Providers that must all come out empty: a missing library, a bare relative name, a library
    // that is not a PKCS#11 module, and a provider with only a Type value and no path. Only kCsp
    // points at the real module.
    test::SoftHsmTokens::Register(s.registry, "Broken CSP", "/nonexistent/libnothing.so");
    test::SoftHsmTokens::Register(s.registry, kCsp);
    test::SoftHsmTokens::Register(s.registry, "Relative CSP", "libsofthsm2.so");
    test::SoftHsmTokens::Register(s.registry, "Not A Module CSP", "/lib/x86_64-linux-gnu/libc.so.6");
    s.registry.SetDword(platform::Hive::kLocalMachine, std::string(kProviderKeyPrefix) + "Pathless CSP", "Type", 1);
  }
  // Frees the shared tokens and registry once the last test of the suite has run; the pointer is
  // cleared so nothing reaches freed memory.
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  static const test::TokenCertificate& Made(const std::string& name) { return shared_->made.at(name); }
  // SHA-1 of the certificate's DER in the same hex form as StoreCertificate::sha1Hex. It serves as
  // the expected fingerprint and as the selector passed to the lookup calls.
  static std::string Sha1Of(const std::string& name) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const auto& der = Made(name).der;
    EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha1(), nullptr);
    return hostid::HexText(digest, length);
  }

  // Declared before store_, so the recorder is installed before the store exists and stays until
  // after the store is destroyed.
  test::RecordingMessageBoxes boxes_;
  CertificateStore store_{shared_->registry};
  static Shared* shared_;
};
KeyStoreTest::Shared* KeyStoreTest::shared_ = nullptr;

// Provider names match case-insensitively but otherwise exactly: a prefix or a trailing space
// fails. Broken or unknown providers give an empty list and false, and show no message box.
TEST_F(KeyStoreTest, OnlyTheNamedRegisteredLoadableProviderHasCertificates) {
  struct Case {
    const char* csp;
    bool has;
  };
  const Case cases[] = {
      {"SoftHSM CSP", true},
      {"softhsm csp", true},
      {"SOFTHSM CSP", true},
      {"SoftHSM", false},
      {"SoftHSM CSP ", false},
      {"Broken CSP", false},
      {"Relative CSP", false},
      {"Pathless CSP", false},
      {"Unknown CSP", false},
      {"Not A Module CSP", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.csp);
    auto list = store_.Certificates(c.csp);
    EXPECT_EQ(!list.empty(), c.has);
    EXPECT_EQ(store_.HasCertificateFor(c.csp), c.has);
    // Even when asked as "softhsm csp", every certificate reports the registered spelling.
    for (const auto& cert : list) EXPECT_EQ(cert.cspName, kCsp);
  }
  EXPECT_TRUE(boxes_.boxes().empty());
}

// With no provider registered at all, every call returns empty, no PIN is requested and nothing is
// shown.
TEST_F(KeyStoreTest, NoRegisteredModuleIsAnEmptyStoreWithoutAMessage) {
  test::TempDir empty;
  platform::Registry registry(empty / "hklm.reg", empty / "hkcu.reg");
  CertificateStore store(registry);
  EXPECT_TRUE(store.Certificates(kCsp).empty());
  EXPECT_FALSE(store.HasCertificateFor(kCsp));
  ScriptedPin pin(kPin);
  EXPECT_EQ(store.GetStoreCertificateText(kCsp, "Alice", "Root CA"), "");
  EXPECT_EQ(store.SignWithStoreCertificate(kCsp, "Alice", "Root CA"), "");
  EXPECT_EQ(pin.asked(), 0);
  EXPECT_TRUE(boxes_.boxes().empty());
}

// A label is subject name, "@", then issuer name, each cut on a character boundary. keySpec
// combines kKeySpecSignature and kKeySpecExchange according to what the key may do. The loop
// checks that the same answers come from public keys before login and from private keys after it.
TEST_F(KeyStoreTest, ListsEachCertificateWithAKeyUnderItsLabelAndKeyUse) {
  struct Case {
    const char* made;
    std::string label;
    bool valid;
    uint32_t keySpec;
  };
  // 42 characters of three bytes each, 126 bytes, are all that fit under the cut.
  const std::string cutName = kLongName.substr(0, 42 * 3);
  const Case cases[] = {
      {"alice1", "Alice@Root CA", true, kKeySpecSignature | kKeySpecExchange},
      {"alice2", "Alice@Root CA", true, kKeySpecSignature | kKeySpecExchange},
      {"bob", "Bob@Home@Bob@Home", true, kKeySpecSignature | kKeySpecExchange},
      {"expired", "Expired@Expired", false, kKeySpecSignature | kKeySpecExchange},
      {"signOnly", "SignOnly@SignOnly", true, kKeySpecSignature},
      {"decryptOnly", "DecryptOnly@DecryptOnly", true, kKeySpecExchange},
      {"long", cutName + "@" + cutName, true, kKeySpecSignature | kKeySpecExchange},
      {"twinFull", "Twin@Twin", true, kKeySpecSignature | kKeySpecExchange},
  };
  // Before a login the public keys tell what the hidden private keys are for; after it, the
  // private keys themselves.
  for (bool afterLogin : {false, true}) {
    SCOPED_TRACE(afterLogin ? "after login" : "before login");
    // Fetching Bob's text logs in to alpha, the token holding his key. The PIN handler ends with
    // the scope, but the login stays for the second listing.
    if (afterLogin) {
      ScriptedPin pin(kPin);
      ASSERT_NE(store_.GetStoreCertificateText(kCsp, "Bob@Home", "Bob@Home"), "");
    }
    const auto list = store_.Certificates(kCsp);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.made);
      auto it =
          std::find_if(list.begin(), list.end(), [&](const StoreCertificate& s) { return s.der == Made(c.made).der; });
      ASSERT_NE(it, list.end());
      EXPECT_EQ(it->label, c.label);
      EXPECT_EQ(it->valid, c.valid);
      EXPECT_EQ(it->keySpec, c.keySpec);
      EXPECT_EQ(it->sha1Hex, Sha1Of(c.made));
    }
    auto has = [&](const char* made) {
      return std::any_of(list.begin(), list.end(), [&](const StoreCertificate& s) { return s.der == Made(made).der; });
    };
    // noKey has no key at all, and neither's key allows no use, so neither of them may appear in
    // the list.
    EXPECT_FALSE(has("noKey"));
    EXPECT_FALSE(has("neither"));
    // Its public key stands in for a private key only while the token hides them.
    EXPECT_EQ(has("twinPublic"), !afterLogin);
  }
}

// Checks the store's fingerprint and notAfter against values computed by the openssl and date
// command-line tools from Bob's PEM file.
TEST_F(KeyStoreTest, TheFingerprintAndExpiryAreTheCertificatesOwn) {
  const auto list = store_.Certificates(kCsp);
  auto it = std::find_if(list.begin(), list.end(), [&](const StoreCertificate& s) { return s.der == Made("bob").der; });
  ASSERT_NE(it, list.end());
  auto fingerprint = test::RunShell("openssl x509 -noout -fingerprint -sha1 -in " + Made("bob").certPem.string());
  std::string hex;
  // openssl prints a SHA-1 fingerprint such as "sha1 Fingerprint=AB:CD:..."; taking what follows
  // '=' and keeping only lowercase hex digits gives "abcd...".
  for (char ch : fingerprint.out.substr(fingerprint.out.find('=') + 1))
    if (std::isxdigit(static_cast<unsigned char>(ch)))
      hex += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(it->sha1Hex, hex);
  // GNU date turns the certificate's printed end date into Unix seconds, the unit notAfter uses.
  auto end = test::RunShell("date -u -d \"$(openssl x509 -noout -enddate -in " + Made("bob").certPem.string() +
                            " | cut -d= -f2)\" +%s");
  EXPECT_EQ(it->notAfter, std::stoll(end.out));
}

// SimpleDisplayName(der, false) reads the subject and tries CN, then OU, O, emailAddress, then an
// email subjectAltName. With true it reads the issuer the same way, and the "issuer alt name" case
// shows it also falls back to issuerAltName. A name with only C or L fields gives an empty string.
TEST_F(KeyStoreTest, SimpleDisplayNameFallsBackFromCnToOuOEmailAndAltNameEmail) {
  struct Case {
    const char* what;
    std::string cn;
    test::CertificateOptions options;
    std::string subject;
    std::string issuer;
  };
  // Builds options that add extra subject fields, extension lines and extra issuer fields to a
  // generated certificate.
  auto opts = [](std::string subject, std::vector<std::string> ext, std::string issuer) {
    test::CertificateOptions o;
    o.extraSubject = std::move(subject);
    o.extensions = std::move(ext);
    o.issuerExtra = std::move(issuer);
    return o;
  };
  const std::string email = "user@example.org";
  const Case cases[] = {
      {"cn first", "Carol", opts("/OU=Unit/O=Org/emailAddress=x@y.org", {}, "/O=CA Org"), "Carol", "CA Org"},
      {"ou", "", opts("/O=Org/OU=Unit/emailAddress=x@y.org", {}, "/OU=CA Unit"), "Unit", "CA Unit"},
      {"o", "", opts("/C=CN/O=Org/emailAddress=x@y.org", {}, "/C=CN"), "Org", ""},
      {"email", "", opts("/C=CN/emailAddress=x@y.org", {"subjectAltName=email:" + email}, "/emailAddress=ca@y.org"),
       "x@y.org", "ca@y.org"},
      {"alt name", "", opts("/C=CN", {"subjectAltName=DNS:host.example,email:" + email}, "/C=CN"), email, ""},
      {"issuer alt name", "", opts("/C=CN", {"issuerAltName=email:ca@y.org"}, "/C=CN"), "", "ca@y.org"},
      {"utf-8", "张三", opts("", {}, "/O=中国 CA"), "张三", "中国 CA"},
      {"nothing", "", opts("/C=CN/L=City", {}, "/C=CN"), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Makes a 1024-bit certificate without putting it on a token; only its DER is needed.
    const auto made = shared_->tokens.MakeCertificate(c.cn, "", 1024, 30, c.options);
    EXPECT_EQ(SimpleDisplayName(made.der, false), c.subject);
    EXPECT_EQ(SimpleDisplayName(made.der, true), c.issuer);
  }
  // An empty DER SEQUENCE is no certificate, and the result is an empty name rather than a
  // failure.
  EXPECT_EQ(SimpleDisplayName(std::vector<uint8_t>{0x30, 0x00}, false), "");
}

// CutUtf8 keeps at most max bytes and drops a character that would not fit whole. For example,
// "😀😀" with max 7 keeps the first four-byte character, since the second would end at byte 8.
TEST(CutUtf8Test, NeverSplitsACharacter) {
  struct Case {
    std::string text;
    size_t max;
    std::string cut;
  };
  const Case cases[] = {
      {"abc", 127, "abc"},
      {std::string(128, 'a'), 127, std::string(127, 'a')},
      {std::string(127, 'a'), 127, std::string(127, 'a')},
      {"ab张", 4, "ab"},  // 张 is three bytes: 2 + 3 > 4
      {"ab张", 5, "ab张"},
      {"ab张c", 5, "ab张"},
      {"😀😀", 7, "😀"},  // four-byte characters
      {"😀😀", 8, "😀😀"},
      {"", 0, ""},
      {"张", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CutUtf8(c.text, c.max), c.cut) << c.text << " " << c.max;
}

// Valid certificates come before invalid ones, later notAfter before earlier, then labels and
// fingerprints in ascending order. Tracing the list: the valid entries at 500 sort to a@x/02,
// a@x/03, z@x/01, then a@x/09 at 100. The invalid entries follow as c@x/01 at 950, then b@x/02 at
// 900.
TEST(SortForPageTest, ValidFirstThenLatestExpiryThenLabelThenFingerprint) {
  auto cert = [](const char* label, const char* sha1, bool valid, int64_t notAfter) {
    StoreCertificate c;
    c.label = label;
    c.sha1Hex = sha1;
    c.valid = valid;
    c.notAfter = notAfter;
    return c;
  };
  std::vector<StoreCertificate> list{
      cert("b@x", "02", false, 900), cert("a@x", "09", true, 100), cert("z@x", "01", true, 500),
      cert("a@x", "03", true, 500),  cert("a@x", "02", true, 500), cert("c@x", "01", false, 950),
  };
  CertificateStore::SortForPage(list);
  std::vector<std::pair<std::string, std::string>> order;
  for (const auto& c : list) order.emplace_back(c.label, c.sha1Hex);
  const std::vector<std::pair<std::string, std::string>> expected{{"a@x", "02"}, {"a@x", "03"}, {"z@x", "01"},
                                                                  {"a@x", "09"}, {"c@x", "01"}, {"b@x", "02"}};
  EXPECT_EQ(order, expected);
}

// The certificate text must equal Base64Text of the DER. A signature made with the token key must
// decode to the key size and be accepted by openssl as an MD5 signature over
// hostid::kSignMaterial, checked with the certificate's public key.
TEST_F(KeyStoreTest, A2048BitTokenKeySignsTheBindingThatOpensslVerifiesWithTheCertificate) {
  ScriptedPin pin(kPin);
  const std::string certText = store_.GetStoreCertificateText(kCsp, "Bob@Home", "Bob@Home");
  EXPECT_EQ(FromBase64Text(certText), Made("bob").der);
  EXPECT_EQ(certText, Base64Text(Made("bob").der));
  const std::string sigText = store_.SignWithStoreCertificate(kCsp, "bob@home", "Bob@Home");
  EXPECT_EQ(sigText, "") << "names compare with case";
  const std::string signature = store_.SignWithStoreCertificate(kCsp, "Bob@Home", "Bob@Home");
  const auto bytes = FromBase64Text(signature);
  // A 2048-bit RSA key gives 2048 / 8 = 256 signature bytes.
  ASSERT_EQ(bytes.size(), 256u);
  EXPECT_EQ(signature, Base64Text(bytes));

  test::TempDir work;
  test::WriteFile(work / "material", std::string(hostid::kSignMaterial));
  test::WriteFile(work / "sig", std::string(bytes.begin(), bytes.end()));
  // Extracts the public key into pub.pem inside the work directory, then has openssl check the
  // signature file against the material with MD5. An exit code of 0 means it verified.
  auto verified = test::RunShell("cd " + work.path().string() + " && openssl x509 -pubkey -noout -in " +
                                 Made("bob").certPem.string() +
                                 " > pub.pem && openssl dgst -md5 -verify pub.pem -signature sig material 2>&1");
  EXPECT_EQ(verified.exitCode, 0) << verified.out;
  EXPECT_TRUE(boxes_.boxes().empty());
}

// The store can fetch the certificate text for these keys, but signing must fail with exactly one
// message box carrying the given text and caption.
TEST_F(KeyStoreTest, KeysTheGatewayCannotTakeShowTheWrongCertificateMessage) {
  struct Case {
    const char* name;
  };
  const Case cases[] = {{"Big"}, {"Curve"}};  // 4096-bit RSA, EC P-256
  ScriptedPin pin(kPin);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A recorder for each case, nested over the fixture's, so each case counts only its own box.
    test::RecordingMessageBoxes boxes;
    EXPECT_NE(store_.GetStoreCertificateText(kCsp, c.name, c.name), "");
    EXPECT_EQ(store_.SignWithStoreCertificate(kCsp, c.name, c.name), "");
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].text, "选择的证书不正确，请选择正确的证书！");
    EXPECT_EQ(boxes.boxes()[0].caption, "SSL VPN");
  }
}

// Logging in to a token caches the PIN for later calls on the same store; Release() drops it, so
// the next signature asks again.
TEST_F(KeyStoreTest, ThePinIsAskedOncePerTokenUntilRelease) {
  ScriptedPin pin(kPin);
  EXPECT_NE(store_.GetStoreCertificateText(kCsp, "Bob@Home", "Bob@Home"), "");
  EXPECT_NE(store_.SignWithStoreCertificate(kCsp, "Bob@Home", "Bob@Home"), "");
  EXPECT_NE(store_.SignWithStoreCertificate(kCsp, "Bob@Home", "Bob@Home"), "");
  EXPECT_EQ(pin.asked(), 1);
  store_.Release();
  EXPECT_NE(store_.SignWithStoreCertificate(kCsp, "Bob@Home", "Bob@Home"), "");
  EXPECT_EQ(pin.asked(), 2);
  EXPECT_TRUE(boxes_.boxes().empty());
}

// Each case uses a new store and recorder. Both the text fetch and the signing ask for the PIN
// (two questions). A cancelled prompt shows nothing, while a wrong or empty PIN shows the given
// message once per call.
TEST_F(KeyStoreTest, ACancelledOrWrongPinGivesEmptyTexts) {
  struct Case {
    std::optional<std::string> answer;
    std::vector<std::pair<std::string, std::string>> boxes;  // text, caption
  };
  const Case cases[] = {
      {std::nullopt, {}},
      {std::string("9999"), {{KeyErrorMessage(kKeyPinTooLong), "提示"}, {KeyErrorMessage(kKeyPinTooLong), "提示"}}},
      {std::string(""), {{KeyErrorMessage(kKeyPinTooLong), "提示"}, {KeyErrorMessage(kKeyPinTooLong), "提示"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.value_or("(cancelled)"));
    test::RecordingMessageBoxes boxes;
    CertificateStore store(shared_->registry);
    ScriptedPin pin(c.answer);
    EXPECT_EQ(store.GetStoreCertificateText(kCsp, "Bob@Home", "Bob@Home"), "");
    EXPECT_EQ(store.SignWithStoreCertificate(kCsp, "Bob@Home", "Bob@Home"), "");
    EXPECT_EQ(pin.asked(), 2);
    std::vector<std::pair<std::string, std::string>> shown;
    for (const auto& b : boxes.boxes()) shown.emplace_back(b.text, b.caption);
    EXPECT_EQ(shown, c.boxes);
  }
}

// Alice's two certificates are listed in the order lookups by name use: without a fingerprint, the
// first one listed is chosen. With a fingerprint, exactly that certificate is chosen, and its
// signature verifies only against its own certificate. A fingerprint of another certificate, a
// certificate with no usable private key, or names split differently all give empty text.
TEST_F(KeyStoreTest, SameNamesTakeTheFirstUsableKeyAndTheFingerprintPicksExactlyOne) {
  ScriptedPin pin(kPin);
  const auto list = store_.Certificates(kCsp);
  std::vector<const StoreCertificate*> alices;
  for (const auto& c : list)
    if (c.label == "Alice@Root CA") alices.push_back(&c);
  ASSERT_EQ(alices.size(), 2u);
  EXPECT_EQ(store_.GetStoreCertificateText(kCsp, "Alice", "Root CA"), Base64Text(alices[0]->der));
  EXPECT_TRUE(VerifyBinding(alices[0]->der, FromBase64Text(store_.SignWithStoreCertificate(kCsp, "Alice", "Root CA"))));
  for (const auto* alice : alices) {
    SCOPED_TRACE(alice->sha1Hex);
    EXPECT_EQ(store_.GetStoreCertificateText(kCsp, "Alice", "Root CA", alice->sha1Hex), Base64Text(alice->der));
    const auto signature = FromBase64Text(store_.SignWithStoreCertificate(kCsp, "Alice", "Root CA", alice->sha1Hex));
    // Each signature must verify against its own Alice and fail against the other, whose key pair
    // differs.
    for (const auto* other : alices) EXPECT_EQ(VerifyBinding(other->der, signature), other == alice);
  }
  EXPECT_EQ(store_.GetStoreCertificateText(kCsp, "Alice", "Root CA", Sha1Of("bob")), "");
  // Whichever of the twins comes first, only the one with a private key can be used.
  EXPECT_EQ(store_.GetStoreCertificateText(kCsp, "Twin", "Twin"), Base64Text(Made("twinFull").der));
  // twinPublic's fingerprint selects the copy without a private key, and that copy cannot be used.
  EXPECT_EQ(store_.GetStoreCertificateText(kCsp, "Twin", "Twin", Sha1Of("twinPublic")), "");
  EXPECT_EQ(store_.GetStoreCertificateText(kCsp, "NoKey", "NoKey"), "");
  // A label split at its first "@" no longer names the certificate.
  EXPECT_EQ(store_.GetStoreCertificateText(kCsp, "Bob", "Home@Bob@Home"), "");
  EXPECT_EQ(pin.asked(), 2) << "once for each of the two tokens";
  EXPECT_TRUE(boxes_.boxes().empty());
}

// Three threads each list certificates five times and ask with a differently cased name, while the
// main thread waits. Any listing of a different size or a false answer counts as a mismatch.
TEST_F(KeyStoreTest, OneStoreServesSeveralThreadsInTurn) {
  const auto expected = store_.Certificates(kCsp);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto list = store_.Certificates(kCsp);
        if (list.size() != expected.size() || !store_.HasCertificateFor("softhsm csp")) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// A second store over the same registry signs after the first login without a new PIN. Releasing
// it afterwards must not end store_'s sessions: store_ still signs, and the count stays at one.
TEST_F(KeyStoreTest, ReleasingOneStoreLeavesAnotherStoresSessionsAlone) {
  ScriptedPin pin(kPin);
  {
    CertificateStore other(shared_->registry);
    ASSERT_NE(other.SignWithStoreCertificate(kCsp, "Bob@Home", "Bob@Home"), "");
    ASSERT_NE(store_.SignWithStoreCertificate(kCsp, "Bob@Home", "Bob@Home"), "");
    EXPECT_EQ(pin.asked(), 1) << "a token's login holds for the whole process";
    other.Release();
  }
  EXPECT_TRUE(store_.HasCertificateFor(kCsp));
  EXPECT_NE(store_.SignWithStoreCertificate(kCsp, "Bob@Home", "Bob@Home"), "");
  EXPECT_EQ(pin.asked(), 1);
}

// Tokens of a test's own, for tests that take them away.
class KeyPresenceTest : public ::testing::Test {
 protected:
  // Each test gets its own temp directory, tokens and registry, declared in that order because the
  // later members take paths from dir_.
  test::TempDir dir_;
  test::SoftHsmTokens tokens_{dir_.path()};
  platform::Registry registry_{dir_ / "hklm.reg", dir_ / "hkcu.reg"};
};

// Deletes one token out from under a store that holds a logged-in session on it. The store must
// then list only the other token's certificate, refuse to sign with the deleted one, and report
// nothing once both are gone.
TEST_F(KeyPresenceTest, ATokenDeletedByAnotherProcessIsGone) {
  tokens_.AddToken("gamma", kPin);
  tokens_.AddToken("delta", kPin);
  tokens_.AddCertificate("gamma", kPin, "01", "Gina", "Gina", 2048, 30);
  tokens_.AddCertificate("delta", kPin, "01", "Dora", "Dora", 2048, 30);
  test::SoftHsmTokens::Register(registry_, kCsp);
  CertificateStore store(registry_);
  ASSERT_TRUE(store.HasCertificateFor(kCsp));
  ScriptedPin pin(kPin);
  ASSERT_NE(store.SignWithStoreCertificate(kCsp, "Gina", "Gina"), "");  // a logged-in session on it

  tokens_.DeleteToken("gamma");
  EXPECT_TRUE(store.HasCertificateFor(kCsp)) << "the other token is still there";
  auto list = store.Certificates(kCsp);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].label, "Dora@Dora");
  EXPECT_EQ(store.SignWithStoreCertificate(kCsp, "Gina", "Gina"), "");

  tokens_.DeleteToken("delta");
  EXPECT_FALSE(store.HasCertificateFor(kCsp));
  EXPECT_TRUE(store.Certificates(kCsp).empty());

  // A key put in while the store is open is seen too.
  tokens_.AddToken("epsilon", kPin);
  tokens_.AddCertificate("epsilon", kPin, "01", "Erin", "Erin", 2048, 30);
  // The token added after the store was created is found on the next call, and signing with it
  // succeeds using the PIN handler still in scope.
  EXPECT_TRUE(store.HasCertificateFor(kCsp));
  EXPECT_NE(store.SignWithStoreCertificate(kCsp, "Erin", "Erin"), "");
}

}  // namespace
}  // namespace tessaly::credentials
