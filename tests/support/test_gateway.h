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
    // The tunnel side too: OpenVPN servers behind the veth pair tvpn-cl (192.0.2.2) - 192.0.2.1,
    // the test network 198.51.100.0/24 behind them, and the two proxies. Needs root and a network
    // namespace of the test's own.
    bool tunnel = false;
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

  // With `tunnel`: the HTTP CONNECT and SOCKS5 proxies on 127.0.0.1 (0 without a tunnel).
  uint16_t connectProxyPort() const { return connectProxyPort_; }
  uint16_t socksProxyPort() const { return socksProxyPort_; }
  // The tunnel side's events, one JSON line each (user checks and proxied connections).
  std::string TunnelLog() const;
  // The process holding the tunnel servers' network namespace (/proc/PID/ns/net); 0 without one.
  pid_t TunnelHolderPid() const { return tunnelHolderPid_; }

 private:
  TempDir dir_;
  std::optional<platform::Process> process_;
  uint16_t httpsPort_ = 0;
  uint16_t httpPort_ = 0;
  uint16_t connectProxyPort_ = 0;
  uint16_t socksProxyPort_ = 0;
  pid_t tunnelHolderPid_ = 0;
};

}  // namespace tessaly::test
