#pragma once
// Whether this computer runs a firewall and an on-access antivirus scanner.
#include <optional>
#include <string>

namespace tessaly::platform {

// What filters incoming traffic, described ("nftables inet filter input: policy drop", "ufw"),
// or nothing. An input chain of nftables (ip, ip6, inet) or of legacy iptables with rules or a
// dropping policy counts, and so does an active firewall service (firewalld, ufw). What cannot
// be asked (the rule sets need CAP_NET_ADMIN) counts as nothing.
std::optional<std::string> IncomingTrafficFilter();

// The on-access antivirus scanner that runs, or nothing.
std::optional<std::string> OnAccessAntivirus();

}  // namespace tessaly::platform
