#pragma once
// Which gateway certificates the client accepts. A certificate that verifies against the system's
// trust store for the typed host name is accepted; any other only when its SHA-256 fingerprint is
// the one pinned for that gateway. The first time, the user is asked.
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
// gateway: the typed host without its port, ":", the port.
class TrustStore {
 public:
  static constexpr const char* kKey = "Software\\Tessaly\\TrustedGateways";

  explicit TrustStore(platform::Registry registry) : registry_(std::move(registry)) {}
  static TrustStore FromEnvironment() { return TrustStore(platform::Registry::FromEnvironment()); }

  std::optional<std::string> Find(std::string_view host, uint16_t port) const;
  bool Pin(std::string_view host, uint16_t port, std::string_view fingerprint);

 private:
  platform::Registry registry_;
};

// Called whenever a certificate is refused (the user said No, or a pinned one changed), so a
// front-end can stop the road instead of asking again at the next exchange.
void SetTrustRefusedHandler(std::function<void()> handler);

// What to do with a certificate that did not verify.
enum class TrustVerdict { kTrustNow, kRefuse };

// Asks the user about an unknown certificate, or tells them that a pinned one changed (refused
// without asking). A Yes pins it.
TrustVerdict DecideOnUnverified(TrustStore& store, std::string_view host, uint16_t port, const CertificateInfo& cert,
                                std::string_view verifyError);

}  // namespace tessaly::gateway
