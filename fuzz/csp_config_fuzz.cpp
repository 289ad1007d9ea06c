// Any bytes as the key type list: parsing never crashes, every text it gives is well-formed UTF-8
// on one line, and the list is the lists of its lines one after another.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "credentials/csp_config.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessaly::credentials;
  using tessaly::fuzz::WellFormedUtf8;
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
