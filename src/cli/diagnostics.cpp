/*
 * Prints what the client derives about this machine: `machine-code` collects the hardware text for
 * a code type, prints each component's part and the machine code built from that hardware and the
 * registry key, and `posture` prints the firewall and antivirus answers and the posture digit.
 */
#include "cli/diagnostics.h"

#include <cstdio>

#include "cli/terminal.h"
#include "hostid/machine_code.h"
#include "hostid/posture.h"
#include "platform/posture_sources.h"

namespace tessaly::cli {

int RunMachineCodeCommand(const std::vector<std::string>& args) {
  // The types the client composes a code for; anything else is a mistyped argument, not a code.
  const bool known = args.empty() || (args.size() == 1 && args[0].size() == 1 && args[0][0] >= '1' && args[0][0] <= '7');
  if (!known) {
    if (args.size() == 1) std::fprintf(stderr, "tessaly-cli machine-code: unknown type %s\n", TerminalSafe(args[0]).c_str());
    std::fputs("usage: tessaly-cli machine-code [TYPE]   TYPE 1 to 7, 7 unless given\n", stderr);
    return 2;
  }
  const std::string typeText = args.empty() ? "7" : args[0];
  const int type = hostid::CodeTypeNumber(typeText);
  hostid::SystemHardware hardware;
  hostid::HardwareText text;
  int rc = hostid::CollectHardwareText(type, hardware, text);
  std::printf("code type:     %s (%d)\n", typeText.c_str(), type);
  // The type's bits pick the components: 1 processor, 2 disk, 4 network, so type 5 prints
  // processor and network. Disk shows only when collection fully succeeded, and network not when
  // the processor text failed.
  if (type & 1 && type <= 7) std::printf("processor:     %s\n", rc == hostid::kProcessorTextFailed ? "(not available)" : text.processor.c_str());
  if (type & 2 && type <= 7 && rc == 0) std::printf("disk:          %s\n", text.disk.c_str());
  if (type & 4 && type <= 7 && rc != hostid::kProcessorTextFailed)
    std::printf("network:       %s\n", rc == hostid::kNetworkTextFailed ? "(not available)" : text.network.c_str());
  std::printf("hardware text: %s\n", text.joined.c_str());

  auto key = hostid::LoadMachineKey(platform::Registry::FromEnvironment());
  // A missing or malformed key is only reported; the code is still built with what LoadMachineKey
  // returned.
  if (!key)
    std::fprintf(stderr, "the setting HKLM\\%s %s is not 32 hexadecimal digits\n", hostid::kClientKey,
                 hostid::kMachineKeyValue);
  std::string code;
  rc = hostid::BuildMachineCode(type, code, hardware, key);
  std::printf("machine code:  %s\n", rc == 0 ? code.c_str() : "(none)");
  std::printf("mCode=%s\n", std::string(hostid::MachineCodeCookie(code)).c_str());
  return rc == 0 ? 0 : 1;
}

int RunPostureCommand(const std::vector<std::string>& args) {
  if (!args.empty()) {
    std::fputs("usage: tessaly-cli posture\n", stderr);
    return 2;
  }
  auto filter = platform::IncomingTrafficFilter();
  auto antivirus = platform::OnAccessAntivirus();
  // "1 TEXT" when a filter was found, a bare "0" otherwise.
  std::printf("firewall:  %d%s%s\n", filter ? 1 : 0, filter ? " " : "", filter.value_or("").c_str());
  std::printf("antivirus: %d%s%s\n", antivirus ? 1 : 0, antivirus ? " " : "", antivirus.value_or("").c_str());
  hostid::SystemPosture posture;
  std::printf("cResult=%s\n", hostid::PostureDigit(posture).c_str());
  return 0;
}

}  // namespace tessaly::cli
