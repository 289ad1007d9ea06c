/*
 * Reads the gateway's key-type list and answers two questions about a CSP: which installer the
 * gateway serves for its driver, and whether that driver appears in the registry. The
 * configuration text is split into lines, and each line's parts around the "#(" and ")#" markers
 * are converted from GBK to UTF-8. Driver checks look for fixed keys under HKLM. For the three
 * named CSPs they try both the native path and its Wow6432Node variant.
 */
#include "credentials/csp_config.h"

#include "platform/ascii.h"
#include "platform/files.h"
#include "platform/textconv.h"

namespace tessaly::credentials {
namespace {

constexpr std::string_view kEpassPrivate = "ePass1000 Private";
constexpr std::string_view kEpassCsp = "FTSafe ePass1000 RSA Cryptographic Service Provider";
constexpr std::string_view kGeaCsp = "General Cryptographic Service Provider 23208";

constexpr std::string_view kProviderKey = "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\";
constexpr std::string_view kProviderKey32 = "SOFTWARE\\Wow6432Node\\Microsoft\\Cryptography\\Defaults\\Provider\\";
constexpr std::string_view kTokenKey = "SOFTWARE\\USB Token 1000";
constexpr std::string_view kTokenKey32 = "SOFTWARE\\Wow6432Node\\USB Token 1000";

// The configuration file is a few lines; anything this large is not one.
constexpr size_t kConfigCap = size_t{1} << 20;

// "Key#(Provider)#" yields label "Key" and cspName "Provider". Text after the closing marker is
// ignored, and only the converted .text is kept.
CspEntry ParseLine(std::string_view line) {
  CspEntry entry;
  size_t open = line.find("#(");
  if (open == std::string_view::npos) return entry;
  entry.label = platform::GbkToUtf8(line.substr(0, open)).text;
  // The search for the close starts after "#(", so "#()#" gives an empty name instead of reusing
  // the opening characters.
  size_t close = line.find(")#", open + 2);
  if (close != std::string_view::npos)
    entry.cspName = platform::GbkToUtf8(line.substr(open + 2, close - open - 2)).text;
  return entry;
}

// The CSP name is appended to the prefix as a subkey; the key merely existing counts as
// registered.
bool HasProviderKey(const platform::Registry& registry, std::string_view prefix, std::string_view cspName) {
  return registry.OpenKey(platform::Hive::kLocalMachine, std::string(prefix) + std::string(cspName)).has_value();
}

bool HasTokenPath(const platform::Registry& registry, std::string_view key) {
  auto opened = registry.OpenKey(platform::Hive::kLocalMachine, key);
  // The token counts as installed only when its key also has a Path value.
  return opened && opened->Find("Path") != nullptr;
}

}  // namespace

std::vector<CspEntry> ParseCspConfig(std::string_view bytes) {
  std::vector<CspEntry> entries;
  while (!bytes.empty()) {
    size_t end = bytes.find('\n');
    std::string_view line = bytes.substr(0, end);
    // A last line without a newline is still taken, and the remainder becomes empty so the loop
    // ends.
    bytes = end == std::string_view::npos ? std::string_view() : bytes.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Lines of zero or one byte after the CR is dropped are skipped, such as blank lines.
    if (line.size() > 1) entries.push_back(ParseLine(line));
  }
  return entries;
}

std::optional<std::vector<CspEntry>> ReadCspConfig(const std::filesystem::path& file) {
  // Reading is capped at 1 << 20 bytes; a larger or unreadable file gives nothing.
  auto bytes = platform::ReadWholeFile(file, kConfigCap);
  if (!bytes) return std::nullopt;
  return ParseCspConfig(*bytes);
}

std::optional<DriverInstaller> DriverFor(std::string_view cspName) {
  using platform::EqualsIgnoreAsciiCase;
  if (EqualsIgnoreAsciiCase(cspName, kEpassPrivate) || EqualsIgnoreAsciiCase(cspName, kEpassCsp))
    return DriverInstaller{"epass1000_windows_x86.exe", "/software/epass1000_windows_x86.exe"};
  if (EqualsIgnoreAsciiCase(cspName, kGeaCsp)) return DriverInstaller{"sm1key.exe", "/sm1key.exe"};
  return std::nullopt;
}

// The three named CSPs report 0 or -1, and any other reports 2 or 1, so the number tells both
// whether an installer exists and whether the driver is present.
int GetDriverState(const platform::Registry& registry, std::string_view cspName) {
  using platform::EqualsIgnoreAsciiCase;
  if (EqualsIgnoreAsciiCase(cspName, kEpassPrivate))
    return HasTokenPath(registry, kTokenKey) || HasTokenPath(registry, kTokenKey32) ? 0 : -1;
  if (EqualsIgnoreAsciiCase(cspName, kEpassCsp) || EqualsIgnoreAsciiCase(cspName, kGeaCsp))
    return HasProviderKey(registry, kProviderKey, cspName) || HasProviderKey(registry, kProviderKey32, cspName) ? 0
                                                                                                              : -1;
  // A name that is empty or holds a key separator would address another key than its own.
  if (cspName.empty() || cspName.find('\\') != std::string_view::npos) return 1;
  // Other CSPs are looked up only under the native provider path, not the Wow6432Node one.
  return HasProviderKey(registry, kProviderKey, cspName) ? 2 : 1;
}

}  // namespace tessaly::credentials
