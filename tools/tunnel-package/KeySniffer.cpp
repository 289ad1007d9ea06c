// Stand-in for the USB key monitor: records the key type the client chose in the package's log
// directory and stays running until it is asked to end.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>

#include "platform/files.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

int main() {
  sigset_t ending;
  sigemptyset(&ending);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ending, s);
  sigprocmask(SIG_BLOCK, &ending, nullptr);

  std::error_code ec;
  const fs::path package = fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path();
  if (!ec) {
    fs::create_directories(package / "log", ec);
    auto keyType = tessaly::platform::ReadWholeFile(tessaly::platform::StateRoots::FromEnvironment().DriveC() / "keytype.tmp");
    std::ofstream(package / "log/keysniffer.log", std::ios::binary) << "key type: " << keyType.value_or("") << '\n';
  }
  int signal = 0;
  sigwait(&ending, &signal);
  return 0;
}
