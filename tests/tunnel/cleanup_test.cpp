// Route clean-up for real, inside a network namespace of the test's own.
#include "tunnel/cleanup.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <chrono>
#include <thread>

#include "platform/named_objects.h"
#include "platform/process.h"
#include "support/netns.h"

namespace tessaly::tunnel {
namespace {

using test::RunShell;

class RouteCleanup : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a namespace of its own, so the veth pair d0/d1 and every route added here
    // vanish with it.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    ASSERT_TRUE(test::EnterFreshNetworkNamespace());
    ASSERT_EQ(RunShell("ip link add d0 type veth peer name d1 && ip link set d1 up && ip link set d0 up && ip addr add 10.99.0.1/24 dev d0").exitCode, 0);
    index_ = static_cast<int>(if_nametoindex("d0"));  // /sys shows the namespace it was mounted in
    ASSERT_GT(index_, 0);
  }
  // The route exists exactly when `ip route show` prints anything for the prefix.
  static bool HasRoute(const std::string& prefix) { return !RunShell("ip route show " + prefix).out.empty(); }
  int index_ = 0;
  test::TempDir dir_;
};

TEST_F(RouteCleanup, RecordedRoutesGoAndSkippedLinesStay) {
  // Four routes: 10.50/16 via the peer on d0, 10.60/16 via the peer with no device named, 10.70/24
  // on-link on d0, and 10.80/16 via the peer.
  ASSERT_EQ(RunShell("ip route add 10.50.0.0/16 via 10.99.0.2 dev d0 && ip route add 10.60.0.0/16 via 10.99.0.2 && "
                     "ip route add 10.70.0.0/24 dev d0 && ip route add 10.80.0.0/16 via 10.99.0.2")
                .exitCode,
            0);
  const std::string i = std::to_string(index_);
  test::WriteFile(dir_ / "sslvpndr.txt", i + " 10.50.0.0 255.255.0.0 10.99.0.2\n"
                                         "-1 10.60.0.0 255.255.0.0 10.99.0.2\n"
                                         "this line is not a route\n"
                                         + i + " 10.80.0.0 255.0.255.0 10.99.0.2\n"  // a mask with holes
                                         + i + " 10.70.0.0 255.255.255.0 0.0.0.0\n"
                                         + i + " 10.90.0.0 255.255.0.0 10.99.0.2\n");  // not in the table
  // The result is 0 even though lines were skipped and one route was absent.
  EXPECT_EQ(DeleteRecordedRoutes(dir_ / "sslvpndr.txt"), 0);
  EXPECT_FALSE(HasRoute("10.50.0.0/16"));
  EXPECT_FALSE(HasRoute("10.70.0.0/24"));
  EXPECT_TRUE(HasRoute("10.60.0.0/16")) << "a -1 line deletes nothing";
  EXPECT_TRUE(HasRoute("10.80.0.0/16"));
}

TEST_F(RouteCleanup, HostRouteToTheGatewayGoes) {
  ASSERT_EQ(RunShell("ip route add 192.0.2.7/32 via 10.99.0.2 && ip route add 192.0.2.0/24 via 10.99.0.2").exitCode, 0);
  // Only the /32 host route to that address goes; the covering /24 is left.
  RunHostRouteCommand("192.0.2.7");
  EXPECT_FALSE(HasRoute("192.0.2.7/32"));
  EXPECT_TRUE(HasRoute("192.0.2.0/24")) << "only the host route";
  RunHostRouteCommand("192.0.2.7");  // a second time finds nothing, quietly
  // Neither the repeat nor an unparsable address may throw or crash the test.
  RunHostRouteCommand("not an address");
}

TEST(ExitDnsRecv, TheWaitingHelperEnds) {
  test::TempDir home;
  test::ScopedEnv env("TESSALY_HOME", home.path().string());
  auto helper = platform::Process::Start({std::string(TESSALY_PACKAGE_BIN) + "/sslvpndns"});
  ASSERT_TRUE(helper);
  EXPECT_FALSE(helper->Wait(std::chrono::milliseconds(200))) << "it waits";
  // It forgets signals from before it started waiting: signal until it has seen one.
  std::optional<int> code;
  // Up to 50 rounds of a signal followed by a 100 ms wait, about 5 s in all. The loop ends as soon
  // as Wait reports an exit code.
  for (int i = 0; i < 50 && !code; ++i) {
    SignalExitDnsRecv();
    code = helper->Wait(std::chrono::milliseconds(100));
  }
  // An empty optional (the helper never exited) also fails this check.
  EXPECT_EQ(code, 0);
  // Removes the named event, so that a later test's helper does not find it left over.
  platform::NamedEvent::Remove(platform::NamedEvent::ExitDnsRecvName());
}

}  // namespace
}  // namespace tessaly::tunnel
