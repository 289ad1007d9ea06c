#pragma once
#include <string>
#include <vector>

namespace tessaly::cli {

// `certs [--gateway HOST[:PORT]] [--servercert sha256:HEX]`: the key types (the gateway's when one is
// given) and, after each, the certificates that qualify for it. Exit 0, 1 when the gateway's list
// could not be fetched, 2 for a usage error.
int RunCertsCommand(const std::vector<std::string>& args);

}  // namespace tessaly::cli
