#pragma once
// The gateway as the user types it: "host" or "host:port".
#include <string>
#include <string_view>

namespace tessaly::gateway {

struct TypedGateway {
  std::string host;      // the text before the first ":" (all of it without one, or when it starts with ":")
  std::string portText;  // the text after it; "443" without one
};
TypedGateway SplitTypedGateway(std::string_view typed);

// The port of a typed gateway: 1 to 65535, else 0.
int ParsePort(const std::string& portText);

}  // namespace tessaly::gateway
