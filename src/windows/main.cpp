/*
 * Prints the client version when the first argument is --version; otherwise returns
 * CTessalyApp::Run's result.
 */
#include <cstdio>
#include <cstring>

#include "tessaly/version.h"
#include "windows/tessaly_app.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("tessaly %s\n", tessaly::kClientVersion);
    return 0;
  }
  return tessaly::windows::CTessalyApp::Run(argc, argv);
}
