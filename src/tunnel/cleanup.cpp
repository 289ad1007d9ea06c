/*
 * Undoes a tunnel session by deleting routes recorded in a text file, removing host routes to the
 * gateway, signalling the name-resolution helper through a named event, and ending the package's
 * processes. Processes started by the client are ended through their handles first, then the rest
 * by executable name, either limited to the tunnel package's install directory from the registry
 * or, in the last overload, across the whole machine. When no package is registered, its directory
 * is empty and the directory-limited kills do nothing.
 */
#include "tunnel/cleanup.h"

#include <climits>
#include <sstream>

#include "platform/files.h"
#include "platform/named_objects.h"
#include "platform/paths.h"
#include "platform/routes.h"

namespace tessaly::tunnel {

std::vector<platform::Ipv4Route> ParseRouteFile(std::string_view text) {
  std::vector<platform::Ipv4Route> routes;
  std::istringstream lines{std::string(text)};
  // Each line is parsed on its own, so one malformed line skips only itself.
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    long index = 0;
    std::string destination, mask, nextHop;
    // -1 marks a line to skip; an index no interface can have is a malformed line.
    if (!(fields >> index >> destination >> mask >> nextHop) || index < 0 || index > INT_MAX) continue;
    auto dst = platform::ParseIpv4(destination);
    auto prefix = platform::MaskPrefixLength(mask);
    auto gateway = platform::ParseIpv4(nextHop);
    // An address or mask the platform parsers reject drops the whole line.
    if (!dst || !prefix || !gateway) continue;
    routes.push_back({*dst, *prefix, *gateway, static_cast<int>(index)});
  }
  return routes;
}

int DeleteRecordedRoutes(const std::filesystem::path& routeFile) {
  auto text = platform::ReadWholeFile(routeFile);
  if (!text) return -1;
  // Deletion results are not checked: the return is 0 whenever the file could be read, however
  // many routes were removed.
  for (const auto& route : ParseRouteFile(*text)) platform::DeleteRoute(route);
  return 0;
}

void RunHostRouteCommand(const std::string& serverIp) { platform::DeleteHostRoutes(serverIp); }

void SignalExitDnsRecv() {
  if (auto event = platform::NamedEvent::CreateOrOpen(platform::NamedEvent::ExitDnsRecvName())) event->Signal();
}

namespace {

void EndStarted(std::optional<platform::Process>& started) {
  // The handle is reset even when it held no process, so a second call is harmless and the
  // caller's optional ends empty.
  if (started) started->Terminate(256);
  started.reset();
}

std::filesystem::path PackageDir(const platform::Registry& registry) {
  auto paths = platform::FindTunnelPackage(registry);
  // An empty path stands for no registered package and is what KillPackageProcesses treats as
  // nothing to do.
  return paths ? paths->installDir : std::filesystem::path();
}

}  // namespace

bool TunnelProcessRunning(const platform::Registry& registry, std::string_view name) {
  auto dir = PackageDir(registry);
  // Without a registered package the answer is false before any process is looked up.
  return !dir.empty() && platform::IsProcessRunning(name, dir);
}

void KillPackageProcesses(const std::filesystem::path& packageDir, std::initializer_list<std::string_view> names) {
  // An empty directory would not limit the kill to the package, so nothing is ended at all.
  if (packageDir.empty()) return;
  for (auto name : names) platform::KillProcessesByName(name, packageDir);
}

void KillTunnel(std::optional<platform::Process>& tunnel, const platform::Registry& registry) {
  EndStarted(tunnel);
  KillPackageProcesses(PackageDir(registry), {kTunnelProgramName, kTunnelCompanionName});
}

void KillTunnelProcesses(std::optional<platform::Process>& tunnel, std::optional<platform::Process>& keySniffer,
                         const std::filesystem::path& packageDir, std::initializer_list<std::string_view> names) {
  EndStarted(tunnel);
  EndStarted(keySniffer);
  KillPackageProcesses(packageDir, names);
}

void KillTunnelProcesses(std::optional<platform::Process>& tunnel, std::optional<platform::Process>& keySniffer,
                         const platform::Registry& registry, std::initializer_list<std::string_view> names) {
  KillTunnelProcesses(tunnel, keySniffer, PackageDir(registry), names);
}

void KillTunnelProcesses(std::optional<platform::Process>& tunnel, std::optional<platform::Process>& keySniffer,
                         std::initializer_list<const char*> names) {
  EndStarted(tunnel);
  EndStarted(keySniffer);
  // Checks that a process of the name runs before killing by name; no directory limits either
  // call.
  for (const char* name : names)
    if (platform::IsProcessRunning(name)) platform::KillProcessesByName(name);
}

}  // namespace tessaly::tunnel
