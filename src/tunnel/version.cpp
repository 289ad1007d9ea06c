#include "tunnel/version.h"

#include <cstdint>
#include <limits>

namespace tessaly::tunnel {
namespace {

// Reads the next component: its leading digits as a number; moves past the following ".".
uint64_t NextComponent(std::string_view& s) {
  uint64_t n = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    uint64_t digit = static_cast<uint64_t>(s[i] - '0');
    n = n > (std::numeric_limits<uint64_t>::max() - digit) / 10 ? std::numeric_limits<uint64_t>::max() : n * 10 + digit;
  }
  size_t dot = s.find('.', i);
  s.remove_prefix(dot == std::string_view::npos ? s.size() : dot + 1);
  return n;
}

}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
  while (!a.empty() || !b.empty()) {
    uint64_t x = NextComponent(a);
    uint64_t y = NextComponent(b);
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

}  // namespace tessaly::tunnel
