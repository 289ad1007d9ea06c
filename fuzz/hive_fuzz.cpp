// Any bytes as a hive file: parsing never crashes, and what it parses survives a round trip.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessaly::platform;
  auto sections = ParseHive(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string text = FormatHive(sections);
  auto again = ParseHive(text);
  if (FormatHive(again) != text) std::abort();
  return 0;
}
