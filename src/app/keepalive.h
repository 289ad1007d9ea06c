#pragma once
// The reconnect policy: what a keepalive report leads to, given the failures counted so far and
// the session's settings. A pure function, so the whole policy is one table.
#include <atomic>
#include <string_view>

namespace tessaly::app {

enum class KeepaliveAction {
  kNone,               // counted (or cleared); nothing else
  kDisconnect,         // the threshold under an SMS login: log out
  kReconnect,          // the threshold otherwise: end the tunnel, log in again, relaunch
  kTunnelAlive,        // a good report while the tunnel runs: the icon, an empty balloon
  kRelaunch,           // a good report, but the tunnel has gone: launch it again
  kLoggedInElsewhere,  // the connection ends
  kKickedOut,          // the connection ends
};

struct KeepaliveDecision {
  KeepaliveAction action = KeepaliveAction::kNone;
  int failures = 0;  // the count after this report
};

// `command` is a keepalive report; `times` the gateway's Times text (not a number counts as 0).
// The threshold needs a counted failure unless this report is itself one.
KeepaliveDecision DecideKeepalive(std::string_view command, int failures, std::string_view times, bool smsLogin,
                                  bool tunnelRunning);

// Steer the connection's keepalive worker: written on the window thread, read by the worker.
struct KeepaliveFlags {
  std::atomic<bool> m_bKeepaliveRunning{false};   // the worker is inside its loop
  std::atomic<bool> m_bKeepaliveContinue{true};   // the worker goes on to a next cycle
};

}  // namespace tessaly::app
