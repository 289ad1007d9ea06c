#pragma once
#include <string>
#include <vector>

namespace tessaly::cli {

// `reg set KEY NAME DATA [--dword]`, `reg get KEY NAME`, `reg delete KEY [NAME]`; KEY begins
// with HKLM\ or HKCU\ and NAME "@" is the default value. Returns the exit code.
int RunRegCommand(const std::vector<std::string>& args);

}  // namespace tessaly::cli
