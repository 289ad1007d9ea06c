#pragma once
// Runs tests/gateway/gateway.py for a test: started with a scenario, stopped at the end.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "gateway/http.h"
#include "platform/process.h"
#include "support/test_util.h"

namespace tessaly::test {

class TestGateway {
 public:
  struct Options {
    std::string scenarioJson;
    std::string tls = "self-signed";  // or "ca"
    bool http = false;
    uint16_t port = 0;  // the HTTPS port; 0: any free one
  };
  explicit TestGateway(const Options& options);
  ~TestGateway();

  bool running() const { return httpsPort_ != 0; }
  uint16_t httpsPort() const { return httpsPort_; }
  uint16_t httpPort() const { return httpPort_; }
  // The gateway as typed ("gateway.test", which its certificate names) at 127.0.0.1.
  gateway::GatewayAddress Address(const std::string& host = "gateway.test") const {
    return {host, "127.0.0.1", httpsPort_};
  }
  std::filesystem::path CaFile() const { return dir_ / "state/tls/ca.pem"; }
  std::string Fingerprint() const;

  // The exact bytes of each request received so far, in order.
  std::vector<std::string> RawRequests() const;
  // The header block the gateway sent in answer to request `n` (from 1).
  std::string AnswerHead(int n) const;
  // The request log, one JSON line a request (with the server name TLS asked for).
  std::string Log() const;

 private:
  TempDir dir_;
  std::optional<platform::Process> process_;
  uint16_t httpsPort_ = 0;
  uint16_t httpPort_ = 0;
};

}  // namespace tessaly::test
