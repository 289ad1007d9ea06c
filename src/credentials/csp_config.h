#pragma once
// The key types the gateway offers (usbkey_csp.conf: one "label#(CSP name)#" line each, GBK), and
// the drivers the client can install for some of their CSPs.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace tessaly::credentials {

struct CspEntry {
  std::string label;    // UTF-8
  std::string cspName;  // UTF-8
};

// Every line (CR LF or LF ends) of more than one byte is an entry, in file order: the label is the
// text before the first "#(", the CSP name the text between it and the first ")#" after it. A line
// without "#(" has an empty label and an empty CSP name; one without a closing ")#" an empty CSP name.
std::vector<CspEntry> ParseCspConfig(std::string_view gbkBytes);
// The file's entries; nothing when it cannot be read (missing, not a regular file, too large).
std::optional<std::vector<CspEntry>> ReadCspConfig(const std::filesystem::path& file);

// The installer the gateway serves for a CSP's driver.
struct DriverInstaller {
  std::string name;     // also the local copy's name
  std::string urlPath;  // the object on the gateway
};
// Only three CSPs have one (compared without regard to ASCII case).
std::optional<DriverInstaller> DriverFor(std::string_view cspName);

// Whether a CSP's driver is registered: 0 installed, -1 missing for the three CSPs with an
// installer; 2 installed, 1 missing for any other CSP.
int GetDriverState(const platform::Registry& registry, std::string_view cspName);

}  // namespace tessaly::credentials
