// Any bytes as the tunnel package's route file: parsing never crashes, and every route it gives has
// an interface index of its own, a prefix length a mask can have, and no more routes than lines.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tunnel/cleanup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto routes = tessaly::tunnel::ParseRouteFile(bytes);
  const size_t lines = static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n')) + 1;
  if (routes.size() > lines) std::abort();
  for (const auto& route : routes)
    if (route.interfaceIndex < 0 || route.prefixLength < 0 || route.prefixLength > 32) std::abort();
  return 0;
}
