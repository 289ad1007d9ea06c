#include "tunnel/cleanup.h"

#include <sstream>

#include "platform/files.h"
#include "platform/named_objects.h"
#include "platform/routes.h"

namespace tessaly::tunnel {

int DeleteRecordedRoutes(const std::filesystem::path& routeFile) {
  auto text = platform::ReadWholeFile(routeFile);
  if (!text) return -1;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    long index = 0;
    std::string destination, mask, nextHop;
    if (!(fields >> index >> destination >> mask >> nextHop) || index < 0) continue;  // -1 marks a line to skip
    auto dst = platform::ParseIpv4(destination);
    auto prefix = platform::MaskPrefixLength(mask);
    auto gateway = platform::ParseIpv4(nextHop);
    if (!dst || !prefix || !gateway) continue;
    platform::DeleteRoute({*dst, *prefix, *gateway, static_cast<int>(index)});
  }
  return 0;
}

void RunHostRouteCommand(const std::string& serverIp) { platform::DeleteHostRoutes(serverIp); }

void SignalExitDnsRecv() {
  if (auto event = platform::NamedEvent::CreateOrOpen(platform::NamedEvent::ExitDnsRecvName())) event->Signal();
}

void KillTunnelProcesses(std::optional<platform::Process>& tunnel, std::optional<platform::Process>& keySniffer,
                         std::initializer_list<const char*> names) {
  for (auto* started : {&tunnel, &keySniffer}) {
    if (*started) (*started)->Terminate(256);
    started->reset();
  }
  for (const char* name : names)
    if (platform::IsProcessRunning(name)) platform::KillProcessesByName(name);
}

}  // namespace tessaly::tunnel
