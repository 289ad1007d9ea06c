/*
 * Runs the certs subcommand. It parses --gateway and --servercert, and with a gateway it pins the
 * given fingerprint and downloads the key-type configuration into the per-user file. Without
 * --gateway it uses the file fetched on an earlier run. It then prints each configured key type
 * with the certificates the store holds for its provider, in page order, and last one fixed key
 * type.
 */
#include "cli/certs.h"

#include <cstdio>
#include <regex>

#include "app/certificate_page.h"
#include "app/connection.h"
#include "cli/terminal.h"
#include "credentials/csp_config.h"
#include "credentials/key_store.h"
#include "gateway/address.h"
#include "gateway/exchanges.h"
#include "gateway/trust.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/resolve.h"

namespace tessaly::cli {
namespace {

constexpr const char* kCertsUsage =
    "usage: tessaly-cli certs [--gateway HOST[:PORT]] [--servercert sha256:HEX]\n"
    "\n"
    "  --gateway HOST[:PORT]    fetch the key types from this gateway first (they are kept for the\n"
    "                           next runs); otherwise the list fetched last is shown\n"
    "  --servercert sha256:HEX  trust the gateway's certificate with exactly this fingerprint\n"
    "\n"
    "output: keytype LABEL<TAB>PROVIDER for each key type, each followed by its certificates:\n"
    "certificate LABEL<TAB>SHA-1 (valid ones first, then the latest to expire)\n";

}  // namespace

int RunCertsCommand(const std::vector<std::string>& args) {
  std::optional<std::string> gatewayText, serverCert;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") {
      std::fputs(kCertsUsage, stdout);
      return 0;
    }
    // An option with no value after it falls through to the unknown-argument error.
    if ((args[i] == "--gateway" || args[i] == "--servercert") && i + 1 < args.size()) {
      const std::string& v = args[++i];
      if (args[i - 1] == "--gateway") {
        gatewayText = v;
      } else {
        // Accepts 64 hexadecimal digits, either bare or as 32 colon-separated pairs. Both forms
        // become the same 64 lowercase digits: "sha256:AB:CD:…" loses its 7-character prefix and
        // its colons, then A–F are lowered by adding 32.
        if (!std::regex_match(v, std::regex("sha256:([0-9a-fA-F]{64}|([0-9a-fA-F]{2}:){31}[0-9a-fA-F]{2})"))) {
          std::fprintf(stderr, "tessaly-cli certs: --servercert takes sha256: and 64 hexadecimal digits\n%s", kCertsUsage);
          return 2;
        }
        serverCert = v.substr(7);
        std::erase(*serverCert, ':');
        for (auto& c : *serverCert) c = static_cast<char>(c >= 'A' && c <= 'F' ? c + 32 : c);
      }
      continue;
    }
    std::fprintf(stderr, "tessaly-cli certs: unknown argument %s\n%s", TerminalSafe(args[i]).c_str(), kCertsUsage);
    return 2;
  }
  Output out;
  const platform::Registry registry = platform::Registry::FromEnvironment();
  const platform::ClientPaths paths = platform::ClientPaths::Under(platform::ClientRoot());
  if (gatewayText) {
    const auto typed = gateway::SplitTypedGateway(*gatewayText);
    // A port of 0 from ParsePort leaves the address empty, and so does a host that ResolveIpv4
    // cannot turn into an address. Both are reported as a gateway that cannot be resolved.
    const int port = gateway::ParsePort(typed.portText);
    std::string address;
    if (port != 0 && app::IsDottedAddress(typed.host)) {
      address = app::CanonicalAddress(typed.host);
    } else if (port != 0) {
      address = platform::ResolveIpv4(typed.host, nullptr).dotted;
    }
    if (address.empty()) {
      std::fprintf(stderr, "tessaly-cli certs: the gateway %s cannot be resolved\n", TerminalSafe(*gatewayText).c_str());
      return 1;
    }
    // The pin is stored under the typed host and port before the download is tried, and it stays
    // even when the download fails.
    if (serverCert) gateway::TrustStore(registry).Pin(typed.host, static_cast<uint16_t>(port), *serverCert);
    if (!gateway::DownloadCspConfig({typed.host, address, static_cast<uint16_t>(port)}, paths.usbkeyCspConf)) {
      std::fprintf(stderr, "tessaly-cli certs: the key types could not be fetched from %s\n",
                   TerminalSafe(*gatewayText).c_str());
      return 1;
    }
  }
  // When the file gives nothing, the list is empty and only the fixed key type line is printed.
  std::vector<credentials::CspEntry> types = credentials::ReadCspConfig(paths.usbkeyCspConf).value_or(std::vector<credentials::CspEntry>{});
  credentials::CertificateStore store(registry);
  for (const auto& type : types) {
    out.Line("keytype", type.label + "\t" + type.cspName);
    auto list = store.Certificates(type.cspName);
    credentials::CertificateStore::SortForPage(list);
    for (const auto& c : list) out.Line("certificate", c.label + "\t" + c.sha1Hex);
  }
  // The fixed key type always comes last and has no certificate lines.
  out.Line("keytype", std::string(app::kFixedKeyType) + "\t" + app::kFixedCspName);
  return 0;
}

}  // namespace tessaly::cli
