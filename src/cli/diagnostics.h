#pragma once
#include <string>
#include <vector>

namespace tessaly::cli {

// `machine-code [TYPE]`: the hardware text of each component and the machine code for TYPE
// (default 7, every component).
int RunMachineCodeCommand(const std::vector<std::string>& args);

// `posture`: the firewall and antivirus answers, what they rest on, and the posture digit.
int RunPostureCommand(const std::vector<std::string>& args);

}  // namespace tessaly::cli
