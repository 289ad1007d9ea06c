#include <cstdio>
#include <string>
#include <vector>

#include "cli/reg_command.h"
#include "tessaly/version.h"

namespace {

int Usage() {
  std::fputs(
      "usage: tessaly-cli --version\n"
      "       tessaly-cli reg set|get|delete ...   (tessaly-cli reg for details)\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage();
  if (args[0] == "--version") {
    std::printf("tessaly-cli %s\n", tessaly::kClientVersion);
    return 0;
  }
  if (args[0] == "reg") return tessaly::cli::RunRegCommand({args.begin() + 1, args.end()});
  return Usage();
}
