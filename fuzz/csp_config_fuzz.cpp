// Any bytes as the key type list: parsing never crashes, every text it gives is well-formed UTF-8
// on one line, and the list is the lists of its lines one after another.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "credentials/csp_config.h"

namespace {

bool WellFormedUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessaly::credentials;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto entries = ParseCspConfig(bytes);

  size_t lines = 1;
  for (char c : bytes) lines += c == '\n';
  if (entries.size() > lines) std::abort();
  for (const CspEntry& entry : entries) {
    if (!WellFormedUtf8(entry.label) || !WellFormedUtf8(entry.cspName)) std::abort();
    if (entry.label.find('\n') != std::string::npos || entry.cspName.find('\n') != std::string::npos) std::abort();
  }

  size_t next = 0;
  for (std::string_view rest = bytes; !rest.empty();) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
    rest.remove_prefix(line.size());
    for (const CspEntry& entry : ParseCspConfig(line)) {
      if (next >= entries.size() || entries[next].label != entry.label || entries[next].cspName != entry.cspName)
        std::abort();
      ++next;
    }
  }
  if (next != entries.size()) std::abort();
  return 0;
}
