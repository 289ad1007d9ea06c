// Stand-in for the tunnel program's companion: it stays while the tunnel runs, and ends when asked.
// A program rather than a script, so that its executable lies in the package's directory, which
// is how the client recognises the package's processes.
#include <signal.h>

#include <initializer_list>

int main() {
  sigset_t ending;
  sigemptyset(&ending);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ending, s);
  sigprocmask(SIG_BLOCK, &ending, nullptr);
  int signal = 0;
  sigwait(&ending, &signal);
  return 0;
}
