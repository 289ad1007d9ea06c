// Which gateway certificates are accepted: verified ones silently, others once the user trusts
// them, changed ones never.
#include "gateway/trust.h"

#include <gtest/gtest.h>

#include "gateway/conventions.h"
#include "gateway/http.h"
#include "support/recording_boxes.h"
#include "support/test_gateway.h"

namespace tessaly::gateway {
namespace {

using platform::MbAnswer;
using platform::MbButtons;
using test::TestGateway;

// One route answering ok at the path the login posts to; Exchange checks that body, so a pass
// means the request reached the gateway's handler.
constexpr const char* kScenario = R"({"routes": [{"path": "/cgi-bin/main.cgi", "response": {"body": "ok"}}]})";

class TrustTest : public ::testing::Test {
 protected:
  // One exchange as the login makes it; its status.
  int Exchange(const TestGateway& gateway, const std::string& host = "gateway.test") {
    // Built as the login builds it, a form POST with OptionSet::kSecure, so the certificate
    // decision comes before Send can deliver the credentials; the host is the typed name, which
    // pins and verified records are kept under together with the port.
    auto session = HttpSession::Open(kAgentHttpsPost);
    auto connection = HttpConnection::Connect(*session, gateway.Address(host));
    auto request = HttpRequest::Open(*connection, "POST", "/cgi-bin/main.cgi", OptionSet::kSecure);
    request->AddHeaders("Content-Type: application/x-www-form-urlencoded\r\n", HeaderMode::kAddReplace);
    int status = request->Send("username=a&password=secret");
    std::string text;
    // A successful send whose answer cannot be read or is not ok becomes kReadFailed, so expecting
    // kExchangeOk cannot pass on the status alone.
    if (status == kExchangeOk && (!request->ReadText(kAnswerText, text) || text != "ok")) return kReadFailed;
    return status;
  }

  // Declared before env_, so the directory exists when env_ points TESSALY_HOME at it, and each
  // test starts with an empty trust store.
  test::TempDir home_;
  test::ScopedEnv env_{"TESSALY_HOME", home_.path().string()};
};

// With every box answered Yes, the first exchange asks one Yes/No question and stores the
// fingerprint for host and port; the second goes through without asking, and both requests reach
// the gateway.
TEST_F(TrustTest, UnknownCertificateIsAskedAboutOnceThenPinned) {
  TestGateway gateway({kScenario});
  test::RecordingMessageBoxes boxes(MbAnswer::kYes);
  EXPECT_EQ(Exchange(gateway), kExchangeOk);
  auto asked = boxes.boxes();
  ASSERT_EQ(asked.size(), 1u);
  const auto& question = asked[0];
  EXPECT_EQ(question.buttons, MbButtons::kYesNo);
  EXPECT_NE(question.text.find(GroupedFingerprint(gateway.Fingerprint())), std::string::npos)
      << "the whole fingerprint is shown, in groups";
  EXPECT_NE(question.text.find("gateway.test"), std::string::npos) << "and the subject";
  // Looked up as GATEWAY.test, so the stored host matches without regard to case.
  EXPECT_EQ(TrustStore::FromEnvironment().Find("GATEWAY.test", gateway.httpsPort()), gateway.Fingerprint());

  EXPECT_EQ(Exchange(gateway), kExchangeOk);
  EXPECT_EQ(boxes.boxes().size(), 1u) << "a pinned gateway is not asked about again";
  EXPECT_EQ(gateway.RawRequests().size(), 2u);
}

TEST_F(TrustTest, AnsweringNoSendsNothing) {
  TestGateway gateway({kScenario});
  test::RecordingMessageBoxes boxes(MbAnswer::kNo);
  // No refuses before anything is sent: kSendFailed, no request at the gateway, nothing stored.
  EXPECT_EQ(Exchange(gateway), kSendFailed);
  EXPECT_EQ(boxes.boxes().size(), 1u);
  EXPECT_TRUE(gateway.RawRequests().empty()) << "no credentials went to an untrusted gateway";
  EXPECT_FALSE(TrustStore::FromEnvironment().Find("gateway.test", gateway.httpsPort()));
}

TEST_F(TrustTest, ChangedCertificateIsRefusedNamingBothFingerprints) {
  TestGateway gateway({kScenario});
  // A 64-character fingerprint that differs from the gateway's, pinned before any exchange.
  const std::string old(64, 'a');
  ASSERT_TRUE(TrustStore::FromEnvironment().Pin("gateway.test", gateway.httpsPort(), old));
  test::RecordingMessageBoxes boxes(MbAnswer::kYes);
  // Even with every box answered Yes, a certificate differing from its pin is refused with an OK
  // notice showing both fingerprints, and the pin is kept.
  EXPECT_EQ(Exchange(gateway), kSendFailed);
  ASSERT_EQ(boxes.boxes().size(), 1u);
  EXPECT_EQ(boxes.boxes()[0].buttons, MbButtons::kOk) << "told, not asked";
  EXPECT_NE(boxes.boxes()[0].text.find(GroupedFingerprint(old)), std::string::npos);
  EXPECT_NE(boxes.boxes()[0].text.find(GroupedFingerprint(gateway.Fingerprint())), std::string::npos);
  EXPECT_TRUE(gateway.RawRequests().empty());
  EXPECT_EQ(TrustStore::FromEnvironment().Find("gateway.test", gateway.httpsPort()), old) << "the pin stays";
}

TEST_F(TrustTest, PinsAreKeptPerHostAndPort) {
  TestGateway gateway({kScenario});
  TrustStore store = TrustStore::FromEnvironment();
  ASSERT_TRUE(store.Pin("gateway.test", gateway.httpsPort(), gateway.Fingerprint()));
  // other.test is pinned to another fingerprint, so reaching the same gateway under that name is a
  // changed certificate.
  ASSERT_TRUE(store.Pin("other.test", gateway.httpsPort(), std::string(64, 'b')));
  test::RecordingMessageBoxes boxes(MbAnswer::kNo);
  EXPECT_EQ(Exchange(gateway), kExchangeOk);
  // localhost has no pin, so it is asked about and refused by No; with the other.test notice that
  // makes the two boxes below.
  EXPECT_EQ(Exchange(gateway, "localhost"), kSendFailed) << "another typed host is another gateway";
  EXPECT_EQ(Exchange(gateway, "other.test"), kSendFailed);
  EXPECT_EQ(boxes.boxes().size(), 2u);
  // Neither the next port nor a shorter host finds the gateway.test pin: the key is the whole host
  // and the port.
  EXPECT_FALSE(store.Find("gateway.test", static_cast<uint16_t>(gateway.httpsPort() + 1)));
  EXPECT_FALSE(store.Find("gateway.tes", gateway.httpsPort())) << "never a prefix";
}

TEST_F(TrustTest, CertificateFromATrustedCaForTheTypedNameNeedsNoQuestion) {
  // The ca option makes the gateway present a certificate from a test CA, and SSL_CERT_FILE points
  // the system verification at that CA.
  TestGateway gateway({kScenario, "ca"});
  test::ScopedEnv trusted("SSL_CERT_FILE", gateway.CaFile().string());
  test::RecordingMessageBoxes boxes(MbAnswer::kNo);
  EXPECT_EQ(Exchange(gateway, "gateway.test"), kExchangeOk);
  EXPECT_EQ(Exchange(gateway, "127.0.0.1"), kExchangeOk) << "an address the certificate names";
  EXPECT_TRUE(boxes.boxes().empty());
  // A verified certificate is not pinned, but FindVerified returns its fingerprint for this host
  // and port.
  EXPECT_FALSE(TrustStore::FromEnvironment().Find("gateway.test", gateway.httpsPort())) << "nothing to pin";
  EXPECT_EQ(TrustStore::FromEnvironment().FindVerified("gateway.test", gateway.httpsPort()), gateway.Fingerprint())
      << "but the gateway is known to verify";

  // A name the certificate lacks fails verification and falls back to the Yes/No question,
  // answered No, which names the typed host.
  EXPECT_EQ(Exchange(gateway, "elsewhere.test"), kSendFailed) << "a name the certificate does not carry";
  ASSERT_EQ(boxes.boxes().size(), 1u);
  EXPECT_NE(boxes.boxes()[0].text.find("elsewhere.test"), std::string::npos);
}

TEST_F(TrustTest, CaNotTrustedByTheSystemIsLikeSelfSigned) {
  TestGateway gateway({kScenario, "ca"});
  // With both SSL_CERT_FILE and SSL_CERT_DIR at a missing path there are no trusted roots, so the
  // CA-issued certificate gets the question a self-signed one gets.
  test::ScopedEnv trusted("SSL_CERT_FILE", "/nonexistent");
  test::ScopedEnv trustedDir("SSL_CERT_DIR", "/nonexistent");
  test::RecordingMessageBoxes boxes(MbAnswer::kYes);
  EXPECT_EQ(Exchange(gateway), kExchangeOk);
  EXPECT_EQ(boxes.boxes().size(), 1u);
}

TEST_F(TrustTest, AGatewayOnceVerifiedIsNeverAskedAboutAnUnverifiedCertificate) {
  TestGateway gateway({kScenario, "ca"});
  {
    // Only inside this block is the CA trusted; this exchange verifies and records gateway.test at
    // this port as verified.
    test::ScopedEnv trusted("SSL_CERT_FILE", gateway.CaFile().string());
    ASSERT_EQ(Exchange(gateway), kExchangeOk);
  }
  // Later the same host and port show a certificate the system cannot verify (here: the CA is no
  // longer trusted, as for a self-signed certificate put in its place).
  test::ScopedEnv untrusted("SSL_CERT_FILE", "/nonexistent");
  test::ScopedEnv untrustedDir("SSL_CERT_DIR", "/nonexistent");
  test::RecordingMessageBoxes boxes(MbAnswer::kYes);
  int refusals = 0;
  // Counts refusals, and is cleared right after so no handler holding this test's local variable
  // stays installed.
  SetTrustRefusedHandler([&] { ++refusals; });
  EXPECT_EQ(Exchange(gateway), kSendFailed);
  SetTrustRefusedHandler(nullptr);
  ASSERT_EQ(boxes.boxes().size(), 1u);
  EXPECT_EQ(boxes.boxes()[0].buttons, MbButtons::kOk) << "told, not asked";
  EXPECT_NE(boxes.boxes()[0].text.find(GroupedFingerprint(gateway.Fingerprint())), std::string::npos);
  EXPECT_EQ(refusals, 1) << "the road is stopped as for a changed pin";
  EXPECT_EQ(gateway.RawRequests().size(), 1u) << "only the verified exchange reached it";
  EXPECT_FALSE(TrustStore::FromEnvironment().Find("gateway.test", gateway.httpsPort())) << "nothing was pinned";

  // localhost was never verified, so the ordinary question appears and Yes lets the exchange
  // through.
  EXPECT_EQ(Exchange(gateway, "localhost"), kExchangeOk) << "another typed host is another gateway: asked, and trusted";
  ASSERT_EQ(boxes.boxes().size(), 2u);
  EXPECT_EQ(boxes.boxes()[1].buttons, MbButtons::kYesNo);
  EXPECT_FALSE(TrustStore::FromEnvironment().FindVerified("localhost", gateway.httpsPort()))
      << "a certificate trusted by the user is pinned, not taken as verified";
}

TEST_F(TrustTest, ASelfSignedCertificateWhereAVerifiedOneWasIsRefusedWithoutAQuestion) {
  TestGateway gateway({kScenario});  // self-signed, at a host and port known to have verified
  TrustStore store = TrustStore::FromEnvironment();
  // Recorded as Gateway.Test yet matched by the gateway.test exchange; the notice shows the
  // recorded fingerprint of d's.
  ASSERT_TRUE(store.RecordVerified("Gateway.Test", gateway.httpsPort(), std::string(64, 'd')));
  test::RecordingMessageBoxes boxes(MbAnswer::kYes);
  EXPECT_EQ(Exchange(gateway), kSendFailed);
  ASSERT_EQ(boxes.boxes().size(), 1u);
  EXPECT_EQ(boxes.boxes()[0].buttons, MbButtons::kOk) << boxes.boxes()[0].text;
  EXPECT_NE(boxes.boxes()[0].text.find(GroupedFingerprint(std::string(64, 'd'))), std::string::npos);
  EXPECT_TRUE(gateway.RawRequests().empty()) << "no credentials went to it";
  EXPECT_FALSE(store.Find("gateway.test", gateway.httpsPort()));
}

TEST_F(TrustTest, TheQuestionGoesToItsOwnHandlerWhenOneIsInstalled) {
  TestGateway gateway({kScenario});
  test::RecordingMessageBoxes boxes(MbAnswer::kYes);  // a Yes to every other question is no Yes to this one
  std::vector<TrustQuestion> asked;
  // An installed question handler takes the place of the message box and returns whether to trust;
  // the handler it replaces is put back afterwards.
  auto previous = SetTrustQuestionHandler([&](const TrustQuestion& q) {
    asked.push_back(q);
    return false;
  });
  EXPECT_EQ(Exchange(gateway), kSendFailed);
  SetTrustQuestionHandler(previous);
  EXPECT_TRUE(boxes.boxes().empty());
  ASSERT_EQ(asked.size(), 1u);
  // The question names the gateway as host:port and carries the certificate's fingerprint.
  EXPECT_EQ(asked[0].gateway, "gateway.test:" + std::to_string(gateway.httpsPort()));
  EXPECT_EQ(asked[0].certificate.fingerprint, gateway.Fingerprint());
  EXPECT_TRUE(gateway.RawRequests().empty());
}

TEST(GroupedFingerprint, PairsInCapitalsJoinedByColons) {
  EXPECT_EQ(GroupedFingerprint("0a1b2c"), "0A:1B:2C");
  // 64 characters give 32 pairs joined by 31 colons, 95 in all.
  EXPECT_EQ(GroupedFingerprint(std::string(64, 'f')).size(), 64u + 31u);
  EXPECT_EQ(GroupedFingerprint(""), "");
}

}  // namespace
}  // namespace tessaly::gateway
