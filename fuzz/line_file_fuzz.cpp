// Any bytes as a state file of the client's line format (logininfo.tmp, server.tmp): decoding never
// crashes; every value is well-formed UTF-8 without a line feed, and there are no more values than
// lines; the server list read from the same bytes names a current server only from its entries.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "state/line_file.h"
#include "state/server_list.h"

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

const std::filesystem::path& FilePath() {
  static const std::filesystem::path path = [] {
    static char dir[] = "/tmp/line-file-fuzz.XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    return std::filesystem::path(dir) / "server.tmp";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessaly::state;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto values = DecodeLines(bytes);
  const size_t lines = static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n')) + 1;
  if (values.size() > lines) std::abort();
  for (const auto& value : values)
    if (!WellFormedUtf8(value) || value.find('\n') != std::string::npos) std::abort();

  {
    std::ofstream out(FilePath(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const ServerChoices choices = ReadServerChoices(FilePath());
  if (!std::is_sorted(choices.entries.begin(), choices.entries.end(),
                      [](const std::string& a, const std::string& b) { return CompareServerNames(a, b) < 0; }))
    std::abort();
  if (choices.selected && *choices.selected >= choices.entries.size()) std::abort();
  if (const auto current = CurrentServer(FilePath()); current && !WellFormedUtf8(*current)) std::abort();
  return 0;
}
