#pragma once
// Which gateway certificates the client accepts. A certificate that verifies against the system's
// trust store for the typed host name is accepted; any other only when its SHA-256 fingerprint is
// the one pinned for that gateway. The first time, the user is asked, unless the gateway once
// showed a verified certificate: then an unverified one is refused like a changed pin.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/registry.h"

namespace tessaly::gateway {

struct CertificateInfo {
  std::string fingerprint;  // SHA-256 of the DER form: 64 lower-case hex digits
  std::string subject;
  std::string issuer;
  std::string notBefore;
  std::string notAfter;

  // Nothing when the bytes are not a DER certificate.
  static std::optional<CertificateInfo> FromDer(std::string_view der);
};

// Pins, kept per user in the registry store (created 0600 under the state root), one value a
// gateway: the typed host without its port, ":", the port. Beside them, the gateways seen with a
// certificate that verified, with the fingerprint it had.
class TrustStore {
 public:
  static constexpr const char* kKey = "Software\\Tessaly\\TrustedGateways";
  static constexpr const char* kVerifiedKey = "Software\\Tessaly\\VerifiedGateways";

  explicit TrustStore(platform::Registry registry) : registry_(std::move(registry)) {}
  static TrustStore FromEnvironment() { return TrustStore(platform::Registry::FromEnvironment()); }

  std::optional<std::string> Find(std::string_view host, uint16_t port) const;
  bool Pin(std::string_view host, uint16_t port, std::string_view fingerprint);

  std::optional<std::string> FindVerified(std::string_view host, uint16_t port) const;
  // Written only when it is news, so an exchange does not rewrite the store.
  bool RecordVerified(std::string_view host, uint16_t port, std::string_view fingerprint);

 private:
  platform::Registry registry_;
};

// Called whenever a certificate is refused (the user said No, or a pinned one changed), so a
// front-end can stop the road instead of asking again at the next exchange.
void SetTrustRefusedHandler(std::function<void()> handler);

// "AB:CD:..." for 64 hex digits: easier to compare by eye than one run.
std::string GroupedFingerprint(std::string_view hex);

// The question about a certificate that did not verify, for a front-end to ask. Its safe answer
// is No: Enter, Escape and an empty line refuse.
struct TrustQuestion {
  std::string gateway;  // host:port as typed
  CertificateInfo certificate;
  std::string text;  // the whole question, fingerprint in groups
  std::string caption;
};
// True trusts. Returns the handler it replaces; without one the question goes to the message box
// handler as a Yes/No box.
using TrustQuestionHandler = std::function<bool(const TrustQuestion&)>;
TrustQuestionHandler SetTrustQuestionHandler(TrustQuestionHandler handler);

// What to do with a certificate that did not verify.
enum class TrustVerdict { kTrustNow, kRefuse };

// Asks the user about an unknown certificate, or tells them that a pinned one changed or that a
// gateway known to verify now does not (both refused without asking). A Yes pins it. Threads that
// meet the same certificate while it is being asked about share the one answer.
TrustVerdict DecideOnUnverified(TrustStore& store, std::string_view host, uint16_t port, const CertificateInfo& cert,
                                std::string_view verifyError);

}  // namespace tessaly::gateway
