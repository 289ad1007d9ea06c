#pragma once
// The stand-in tunnel package's processes, found only where a test installed the package, so a
// test never ends the tunnel of another checkout's tests or of the developer.
#include <signal.h>

#include <filesystem>
#include <fstream>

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

// An installer served as the tunnel package's that writes its process id to
// TESSALY_HOME/installer.pid and then sleeps for a minute.
inline constexpr const char* kSleepingInstaller =
    R"({"body": "#!/bin/sh\necho $$ > \"$TESSALY_HOME/installer.pid\"\nexec sleep 60\n"})";
inline std::filesystem::path SleepingInstallerPidFile(const std::filesystem::path& home) { return home / "installer.pid"; }
// The sleeping installer's process id; 0 when it never ran.
inline pid_t SleepingInstallerPid(const std::filesystem::path& home) {
  std::ifstream in(SleepingInstallerPidFile(home));
  pid_t pid = 0;
  in >> pid;
  return pid;
}
inline bool ProcessGone(pid_t pid) { return pid > 0 && kill(pid, 0) != 0; }

}  // namespace tessaly::test
