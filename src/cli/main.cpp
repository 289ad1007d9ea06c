/*
 * Entry point of tessaly-cli. It copies the arguments after the program name, answers help and
 * version itself, and hands everything after the first word to the matching subcommand, whose
 * return value becomes the exit status. Help goes to standard output and exits 0. No arguments, or
 * an unknown first word, print the usage to standard error and exit 2.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "cli/certs.h"
#include "cli/connect.h"
#include "cli/diagnostics.h"
#include "cli/reg_command.h"
#include "cli/terminal.h"
#include "tessaly/version.h"

namespace {

constexpr const char* kUsage =
    "usage: tessaly-cli connect --gateway HOST[:PORT] --user NAME [OPTIONS]   log in and keep the tunnel up\n"
    "                                                (tessaly-cli connect --help for its options)\n"
    "       tessaly-cli connect --gateway HOST[:PORT] --key-type LABEL [--cert LABEL] [OPTIONS]\n"
    "                                                the same with a certificate or USB key\n"
    "       tessaly-cli certs [--gateway HOST[:PORT]]  the key types and their certificates\n"
    "       tessaly-cli machine-code [TYPE]           the machine code for TYPE 1 to 7 (7 unless given)\n"
    "                                                and what it is made of\n"
    "       tessaly-cli posture                       the firewall and antivirus answers\n"
    "       tessaly-cli reg set|get|delete ...        the client's settings (tessaly-cli reg for details)\n"
    "       tessaly-cli --version\n"
    "       tessaly-cli --help\n";

}  // namespace

int main(int argc, char** argv) {
  // argv[0] is skipped, so an empty vector means no command word was given.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (args[0] == "--version") {
    std::printf("tessaly-cli %s\n", tessaly::kClientVersion);
    return 0;
  }
  // Each subcommand sees only its own arguments: `reg get HKLM\X N` reaches RunRegCommand as
  // {"HKLM\X", "N"}.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "reg") return tessaly::cli::RunRegCommand(rest);
  if (args[0] == "certs") return tessaly::cli::RunCertsCommand(rest);
  if (args[0] == "connect") return tessaly::cli::RunConnectCommand(rest);
  if (args[0] == "machine-code") return tessaly::cli::RunMachineCodeCommand(rest);
  if (args[0] == "posture") return tessaly::cli::RunPostureCommand(rest);
  // The unknown word goes through TerminalSafe before printing, so control bytes typed in it
  // cannot act on the terminal.
  std::fprintf(stderr, "tessaly-cli: unknown command %s\n%s", tessaly::cli::TerminalSafe(args[0]).c_str(), kUsage);
  return 2;
}
