#pragma once
// Undoing a tunnel: its routes, the name-resolution helper, its processes.
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>

#include "platform/process.h"

namespace tessaly::tunnel {

// Deletes the routes the tunnel package recorded ("%d %s %s %s": interface index, destination,
// mask, next hop; lines with index -1 and malformed lines are skipped). 0, or -1 without a file.
int DeleteRecordedRoutes(const std::filesystem::path& routeFile);

// Removes the host route to the gateway (every route to exactly that address).
void RunHostRouteCommand(const std::string& serverIp);

// Tells the package's name-resolution helper to end.
void SignalExitDnsRecv();

// Ends the started tunnel program and key monitor (exit code 256) and forgets them, then every
// process with one of `names`.
void KillTunnelProcesses(std::optional<platform::Process>& tunnel, std::optional<platform::Process>& keySniffer,
                         std::initializer_list<const char*> names);

}  // namespace tessaly::tunnel
