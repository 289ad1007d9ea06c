/*
 * Converts lists of UTF-8 values to and from the GBK line format of the state files, and reads or
 * replaces whole files through the platform file helpers.
 */
#include "state/line_file.h"

#include "platform/files.h"
#include "platform/message_box.h"
#include "platform/textconv.h"

namespace tessaly::state {

std::string EncodeLines(const std::vector<std::string>& values) {
  std::string out;
  for (const auto& v : values) {
    out += platform::Utf8ToGbk(v).text;
    // The value "ab" is written as ab CR CR LF; reading removes the CR before the LF, then drops
    // the other CR, which gives "ab" back.
    out += "\r\r\n";
  }
  return out;
}

std::vector<std::string> DecodeLines(std::string_view bytes) {
  std::vector<std::string> out;
  while (!bytes.empty()) {
    size_t lf = bytes.find('\n');
    std::string_view line = bytes.substr(0, lf);
    // A last line with no LF keeps any trailing CR, and that CR is then dropped as the line's last
    // character.
    bytes.remove_prefix(lf == std::string_view::npos ? bytes.size() : lf + 1);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);  // as a text-mode read does
    // An empty value, written as CR CR LF, is cut down to a single CR here and then skipped, so
    // empty values do not read back.
    if (line.size() <= 1) continue;
    line.remove_suffix(1);
    out.push_back(platform::GbkToUtf8(line).text);
  }
  return out;
}

std::optional<std::vector<std::string>> ReadLineFile(const std::filesystem::path& path) {
  auto bytes = platform::ReadWholeFile(path, platform::kStateFileCap);
  if (!bytes) return std::nullopt;
  return DecodeLines(*bytes);
}

bool WriteLineFile(const std::filesystem::path& path, const std::vector<std::string>& values) {
  std::string error;
  if (!platform::EnsurePrivateDirectory(path.parent_path(), error)) {
    platform::ShowMessageBox(error, "SSL VPN");  // what is not remembered, and why
    return false;
  }
  return platform::WriteFileAtomically(path, EncodeLines(values), 0600) == 0;
}

}  // namespace tessaly::state
