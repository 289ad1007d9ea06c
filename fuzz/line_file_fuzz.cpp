// Any bytes as a state file of the client's line format (logininfo.tmp, server.tmp): decoding never
// crashes; every value is well-formed UTF-8 without a line feed, and there are no more values than
// lines; the server list read from the same bytes names a current server only from its entries.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "state/line_file.h"
#include "state/server_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessaly::state;
  using tessaly::fuzz::WellFormedUtf8;
  static const std::filesystem::path file = tessaly::fuzz::ScratchFile("server.tmp");
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto values = DecodeLines(bytes);
  const size_t lines = static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n')) + 1;
  if (values.size() > lines) std::abort();
  for (const auto& value : values)
    if (!WellFormedUtf8(value) || value.find('\n') != std::string::npos) std::abort();

  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const ServerChoices choices = ReadServerChoices(file);
  if (!std::is_sorted(choices.entries.begin(), choices.entries.end(),
                      [](const std::string& a, const std::string& b) { return CompareServerNames(a, b) < 0; }))
    std::abort();
  if (choices.selected && *choices.selected >= choices.entries.size()) std::abort();
  if (const auto current = CurrentServer(file); current && !WellFormedUtf8(*current)) std::abort();
  return 0;
}
