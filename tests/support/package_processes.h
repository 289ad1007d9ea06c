#pragma once
// The stand-in tunnel package's processes, found only where a test installed the package, so a
// test never ends the tunnel of another checkout's tests or of the developer.
#include <filesystem>

#include "platform/process.h"

namespace tessaly::test {

// Where the stand-in installer unpacks the package when TESSALY_HOME is `home`.
inline std::filesystem::path InstalledPackageDir(const std::filesystem::path& home) { return home / "sslvpn-package"; }

// Ends every program of the stand-in package (tunnel, companion, resolver, key monitor) whose
// executable lies in `packageDir`: SIGTERM, then SIGKILL after a short grace.
inline void EndPackageProcesses(const std::filesystem::path& packageDir) {
  for (const char* name : {"sslvpn", "SSLVPNCP", "KeySniffer", "sslvpndns"})
    platform::KillProcessesByName(name, packageDir, std::chrono::milliseconds(2000));
}

}  // namespace tessaly::test
