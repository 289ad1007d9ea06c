#include <cstdio>
#include <string>
#include <vector>

#include "cli/connect.h"
#include "cli/diagnostics.h"
#include "cli/reg_command.h"
#include "tessaly/version.h"

namespace {

int Usage() {
  std::fputs(
      "usage: tessaly-cli --version\n"
      "       tessaly-cli reg set|get|delete ...   (tessaly-cli reg for details)\n"
      "       tessaly-cli connect --gateway HOST[:PORT] --user NAME --password-stdin [--answer yes|no]\n"
      "                   [--servercert sha256:HEX] [--duration SECONDS] [--remember] [--sms-code-stdin]\n"
      "       tessaly-cli machine-code [TYPE]       the machine code and what it is made of\n"
      "       tessaly-cli posture                   the firewall and antivirus answers\n",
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
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "reg") return tessaly::cli::RunRegCommand(rest);
  if (args[0] == "connect") return tessaly::cli::RunConnectCommand(rest);
  if (args[0] == "machine-code") return tessaly::cli::RunMachineCodeCommand(rest);
  if (args[0] == "posture") return tessaly::cli::RunPostureCommand(rest);
  return Usage();
}
