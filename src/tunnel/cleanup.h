#pragma once
// Undoing a tunnel: its routes, the name-resolution helper, its processes.
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "platform/registry.h"
#include "platform/routes.h"

namespace tessaly::tunnel {

// The routes of a route file ("%d %s %s %s": interface index, destination, mask, next hop); lines
// with index -1 and malformed lines are left out.
std::vector<platform::Ipv4Route> ParseRouteFile(std::string_view text);

// Deletes the routes the tunnel package recorded ("%d %s %s %s": interface index, destination,
// mask, next hop; lines with index -1 and malformed lines are skipped). 0, or -1 without a file.
int DeleteRecordedRoutes(const std::filesystem::path& routeFile);

// Removes the host route to the gateway (every route to exactly that address).
void RunHostRouteCommand(const std::string& serverIp);

// Tells the package's name-resolution helper to end.
void SignalExitDnsRecv();

// The names the package's programs are ended by. The reconnect (keepalive threshold, re-login)
// ends the tunnel program and its companion; only a disconnect's clean-up ends the key monitor.
inline constexpr const char* kTunnelProgramName = "SSLVPN.EXE";
inline constexpr const char* kTunnelCompanionName = "SSLVPNCP.EXE";
inline constexpr const char* kKeyMonitorName = "KeySniffer.EXE";

// Whether a process of that name runs from the registered package's directory; a process of that
// name anywhere else (another user's, say) does not count. False without a registered package.
// Whether the started tunnel itself runs is asked of its handle (Process::Running), not by name.
bool TunnelProcessRunning(const platform::Registry& registry, std::string_view name);

// Ends every process of one of `names` whose executable lies in `packageDir`.
void KillPackageProcesses(const std::filesystem::path& packageDir, std::initializer_list<std::string_view> names);

// The reconnect's kill: the started tunnel through its handle (exit code 256, then forgotten),
// then the tunnel program and its companion by name in the registered package's directory. The
// key monitor keeps running.
void KillTunnel(std::optional<platform::Process>& tunnel, const platform::Registry& registry);

// A disconnect's clean-up: the started tunnel program and key monitor through their handles (exit
// code 256, then forgotten), then every process of one of `names` in the registered package's
// directory (or in `packageDir`).
void KillTunnelProcesses(std::optional<platform::Process>& tunnel, std::optional<platform::Process>& keySniffer,
                         const platform::Registry& registry, std::initializer_list<std::string_view> names);
void KillTunnelProcesses(std::optional<platform::Process>& tunnel, std::optional<platform::Process>& keySniffer,
                         const std::filesystem::path& packageDir, std::initializer_list<std::string_view> names);

// Old form, by name on the whole machine: kept only until its callers move to the forms above.
void KillTunnelProcesses(std::optional<platform::Process>& tunnel, std::optional<platform::Process>& keySniffer,
                         std::initializer_list<const char*> names);

}  // namespace tessaly::tunnel
