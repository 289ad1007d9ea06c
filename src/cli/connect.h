#pragma once
#include <string>
#include <vector>

namespace tessaly::cli {

// `connect --gateway HOST[:PORT] --user NAME --password-stdin [--answer yes|no]
//  [--servercert sha256:HEX] [--duration SECONDS] [--remember] [--sms-code-stdin]`: the whole login road in a
// terminal. Exit 0 after a connection ended by the user (or an update started), 1 when the road
// ended without a connection, 2 for a usage error, 3 when the gateway or a failure ended the
// connection.
int RunConnectCommand(const std::vector<std::string>& args);

}  // namespace tessaly::cli
