// Any bytes as the tunnel's log: loading never crashes; the lines it indexes hold no line end and
// together hold every other byte of the file, in order; a refresh after more bytes are appended
// indexes the same as loading the whole file afresh.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "state/client_log.h"

namespace {

const std::filesystem::path& LogPath() {
  static const std::filesystem::path path = tessaly::fuzz::ScratchFile("client.log");
  return path;
}

void Write(std::string_view bytes, bool append) {
  std::ofstream out(LogPath(), std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Joined(const tessaly::state::ClientLog& log) {
  std::string all;
  for (size_t i = 0; i < log.size(); ++i) {
    const std::string line = log.Line(i);
    if (line.find('\n') != std::string::npos) std::abort();
    all += line;
    all += '\n';
  }
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tessaly::state::ClientLog;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const size_t cut = size == 0 ? 0 : data[0] % (size + 1);

  Write(bytes.substr(0, cut), false);
  auto log = ClientLog::Load(LogPath());
  if (!log) std::abort();
  Write(bytes.substr(cut), true);
  log->Refresh();
  auto whole = ClientLog::Load(LogPath());
  if (!whole) std::abort();
  if (log->size() != whole->size() || Joined(*log) != Joined(*whole)) std::abort();
  // Every byte but the line ends (LF, or CR LF as a text-mode read takes it) comes back, in order.
  std::string expected;
  for (size_t i = 0; i < bytes.size(); ++i)
    if (bytes[i] != '\n' && !(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')) expected += bytes[i];
  std::string got;
  for (char c : Joined(*whole))
    if (c != '\n') got += c;
  if (got != expected) std::abort();
  return 0;
}
