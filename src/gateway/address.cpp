/*
 * Splits a typed gateway at its first colon and turns port text into a number from 1 to 65535, or
 * 0 otherwise.
 */
#include "gateway/address.h"

#include <cstdlib>

namespace tessaly::gateway {

TypedGateway SplitTypedGateway(std::string_view typed) {
  size_t colon = typed.find(':');
  if (colon == std::string_view::npos || colon == 0) return {std::string(typed), "443"};
  return {std::string(typed.substr(0, colon)), std::string(typed.substr(colon + 1))};
}

int ParsePort(const std::string& portText) {
  char* end = nullptr;
  // strtol reads leading digits: "8443" gives 8443, "70000" gives 0.
  long port = std::strtol(portText.c_str(), &end, 10);
  return port >= 1 && port <= 65535 ? static_cast<int>(port) : 0;
}

}  // namespace tessaly::gateway
