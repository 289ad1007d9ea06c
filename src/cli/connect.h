#pragma once
#include <string>
#include <vector>

namespace tessaly::cli {

// `connect --gateway HOST[:PORT] --user NAME [--password-stdin] [--servercert sha256:HEX]
//  [--answer yes|no] [--duration SECONDS] [--remember] [--sms-code-stdin]`, or `--help`: the whole
// login road in a terminal. Exit 0 after `--help`, or after a connection ended by the user (or an
// update started), 1 when the road ended without a connection, 2 for a usage error, 3 when the
// gateway or a failure ended the connection.
int RunConnectCommand(const std::vector<std::string>& args);

}  // namespace tessaly::cli
