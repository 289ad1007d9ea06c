// The reconnect policy as a table: report, failures so far, Times, SMS login, tunnel running.
#include "app/keepalive.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace tessaly::app {
namespace {

using A = KeepaliveAction;

TEST(KeepalivePolicy, Table) {
  struct Case {
    const char* command;
    int failures;
    const char* times;
    bool sms;
    bool tunnel;
    A action;
    int after;
  };
  const Case cases[] = {
      // Below the threshold: failures count, a good report clears them and looks at the tunnel.
      {"keepalive_4", 0, "3", false, true, A::kNone, 1},
      {"keepalive_4", 2, "3", false, true, A::kNone, 3},
      {"keepalive_1", 2, "3", false, true, A::kTunnelAlive, 0},
      {"keepalive_1", 2, "3", false, false, A::kRelaunch, 3},  // a relaunch counts as a failure
      {"keepalive_1", 0, "3", true, false, A::kRelaunch, 1},
      // At the threshold any report acts, and the count starts again.
      {"keepalive_4", 3, "3", false, true, A::kReconnect, 0},
      {"keepalive_1", 3, "3", false, true, A::kReconnect, 0},
      {"keepalive_1", 5, "3", false, false, A::kReconnect, 0},
      {"keepalive_4", 3, "3", true, true, A::kDisconnect, 0},
      {"keepalive_1", 3, "3", true, true, A::kDisconnect, 0},
      // Times 0 or not a number: every failure acts; a good report with nothing counted does not.
      {"keepalive_4", 0, "0", false, true, A::kReconnect, 0},
      {"keepalive_4", 0, "x", false, true, A::kReconnect, 0},
      {"keepalive_1", 0, "0", false, true, A::kTunnelAlive, 0},
      {"keepalive_1", 0, "", false, false, A::kRelaunch, 1},
      {"keepalive_4", 0, "-2", false, true, A::kReconnect, 0},
      // The gateway ends the connection, whatever was counted.
      {"keepalive_2", 2, "3", false, true, A::kLoggedInElsewhere, 0},
      {"keepalive_3", 7, "3", true, true, A::kKickedOut, 0},
      // Other commands change nothing.
      {"keepalive_5", 2, "3", false, true, A::kNone, 2},
      {"loginok", 1, "3", false, true, A::kNone, 1},
  };
  for (const auto& c : cases) {
    auto d = DecideKeepalive(c.command, c.failures, c.times, c.sms, c.tunnel);
    EXPECT_EQ(d.action, c.action) << c.command << " " << c.failures << " " << c.times;
    EXPECT_EQ(d.failures, c.after) << c.command << " " << c.failures << " " << c.times;
  }
}

// A tunnel that vanishes after every launch (its token refused): Times relaunches, then the
// threshold's re-login (or the SMS login's logout), and the round starts again.
TEST(KeepalivePolicy, ATunnelThatKeepsVanishingEndsInTheThresholdsAction) {
  for (bool sms : {false, true}) {
    std::vector<A> actions;
    int failures = 0;
    for (int cycle = 0; cycle < 8; ++cycle) {
      auto d = DecideKeepalive("keepalive_1", failures, "3", sms, false);
      actions.push_back(d.action);
      failures = d.failures;
    }
    const A threshold = sms ? A::kDisconnect : A::kReconnect;
    EXPECT_EQ(actions, (std::vector<A>{A::kRelaunch, A::kRelaunch, A::kRelaunch, threshold, A::kRelaunch, A::kRelaunch,
                                       A::kRelaunch, threshold}));
  }
}

// Over a long run, the policy reconnects exactly once per Times failures in a row (plus the report
// after them), and never while failures are below the threshold.
TEST(KeepalivePolicy, LongRunsReconnectOncePerThresholdOfFailures) {
  std::mt19937 random(20261213);
  for (int times = 1; times <= 4; ++times) {
    int failures = 0, reconnects = 0, expected = 0, streak = 0;
    for (int cycle = 0; cycle < 5000; ++cycle) {
      const bool alive = random() % 3 == 0;
      auto d = DecideKeepalive(alive ? "keepalive_1" : "keepalive_4", failures, std::to_string(times), false, true);
      if (d.action == A::kReconnect) ++reconnects;
      // The model: the report that finds `times` counted failures acts.
      if (streak >= times) {
        ++expected;
        streak = 0;
      } else {
        streak = alive ? 0 : streak + 1;
      }
      failures = d.failures;
      EXPECT_LE(failures, times);
    }
    EXPECT_EQ(reconnects, expected) << "Times " << times;
    EXPECT_GT(reconnects, 0);
  }
}

}  // namespace
}  // namespace tessaly::app
