// The interface table and the adapter list: the status a link's flags give, and a real tun device
// in a network namespace of the test's own (status down, up without carrier, running; addresses;
// counters moved by packets through it).
#include "platform/adapters.h"

#include <gtest/gtest.h>
#include <linux/if.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "support/netns.h"
#include "support/tun_device.h"

namespace tessaly::platform {
namespace {

constexpr const char* kAlias = "Virtual Network Adapter V9";

TEST(LinkOperStatus, FlagsAndOperstateGiveTheStatus) {
  struct Case {
    const char* what;
    unsigned flags;
    int operState;
    int status;
  };
  constexpr unsigned kUpCarrier = IFF_UP | IFF_LOWER_UP;
  const Case cases[] = {
      {"down, whatever the operstate says", 0, IF_OPER_UP, kOperNonOperational},
      {"down with a carrier", IFF_LOWER_UP | IFF_RUNNING, IF_OPER_UNKNOWN, kOperNonOperational},
      {"up without carrier", IFF_UP, IF_OPER_DOWN, kOperDisconnected},
      {"up without carrier, operstate up", IFF_UP, IF_OPER_UP, kOperDisconnected},
      {"lower layer down", kUpCarrier, IF_OPER_LOWERLAYERDOWN, kOperDisconnected},
      {"dormant", kUpCarrier, IF_OPER_DORMANT, kOperConnecting},
      {"testing", kUpCarrier | IFF_RUNNING, IF_OPER_TESTING, kOperConnecting},
      {"operstate up", kUpCarrier | IFF_RUNNING, IF_OPER_UP, kOperOperational},
      {"unknown and running (a tun device)", kUpCarrier | IFF_RUNNING, IF_OPER_UNKNOWN, kOperOperational},
      {"unknown, not running", kUpCarrier, IF_OPER_UNKNOWN, kOperNonOperational},
      {"up with a carrier, operstate down", kUpCarrier, IF_OPER_DOWN, kOperNonOperational},
      {"not present", kUpCarrier, IF_OPER_NOTPRESENT, kOperNonOperational},
  };
  for (const Case& c : cases) EXPECT_EQ(LinkOperStatus(c.flags, c.operState), c.status) << c.what;
}

class AdapterSources : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    ASSERT_TRUE(netns_.ok());
    tun_.emplace("vnic0", kAlias);  // only once inside the namespace
    ASSERT_TRUE(tun_->made());
  }
  // The rows carrying the adapter's alias.
  static std::vector<InterfaceRow> AdapterRows() {
    auto table = GetIfTable();
    EXPECT_TRUE(table.has_value());
    std::vector<InterfaceRow> rows;
    if (table) std::copy_if(table->begin(), table->end(), std::back_inserter(rows),
                            [](const InterfaceRow& r) { return r.description == kAlias; });
    return rows;
  }
  static InterfaceRow AdapterRow() {
    auto rows = AdapterRows();
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? InterfaceRow{} : rows.front();
  }
  // The adapter's status once it is `expected`, or the last one seen in a few seconds: the kernel
  // settles a link's operstate a moment after its carrier changes.
  static int SettledStatus(int expected) {
    int status = AdapterRow().operStatus;
    for (int i = 0; i < 250 && status != expected; ++i) {
      usleep(20000);
      status = AdapterRow().operStatus;
    }
    return status;
  }
  static std::optional<AdapterEntry> Adapter() {
    auto adapters = GetAdaptersInfo();
    EXPECT_TRUE(adapters.has_value());
    if (!adapters) return std::nullopt;
    auto found = std::find_if(adapters->begin(), adapters->end(),
                              [](const AdapterEntry& a) { return a.description == kAlias; });
    if (found == adapters->end()) return std::nullopt;
    return *found;
  }

  test::ScopedNetworkNamespace netns_;  // first made, last gone: the device lives in it
  std::optional<test::TunDevice> tun_;
};

TEST_F(AdapterSources, TheCallersNamespaceShowsTheDeviceDownThenWithoutCarrierThenRunning) {
  auto table = GetIfTable();
  ASSERT_TRUE(table);
  // Only this namespace's links: its loopback (no alias) and the device, in index order.
  ASSERT_GE(table->size(), 2u);
  EXPECT_EQ(table->front().description, "") << "the loopback comes first and has no alias";
  EXPECT_EQ(table->front().operStatus, kOperOperational);
  EXPECT_EQ(AdapterRow().operStatus, kOperNonOperational);

  ASSERT_TRUE(tun_->Ip("link set DEV up"));
  EXPECT_EQ(SettledStatus(kOperDisconnected), kOperDisconnected) << "nobody holds the device: no carrier";

  ASSERT_TRUE(tun_->Attach());
  EXPECT_EQ(SettledStatus(kOperOperational), kOperOperational);

  ASSERT_TRUE(tun_->Ip("link set DEV down"));
  EXPECT_EQ(SettledStatus(kOperNonOperational), kOperNonOperational);
}

TEST_F(AdapterSources, AddressesInTheirOrderTheLocalOneOfAPointToPointPair) {
  auto before = Adapter();
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->addresses.empty());

  ASSERT_TRUE(tun_->Ip("addr add 10.9.0.2/24 dev DEV"));
  ASSERT_TRUE(tun_->Ip("addr add 10.9.1.2 peer 10.9.1.1 dev DEV"));
  if (std::filesystem::exists("/proc/sys/net/ipv6")) {  // an IPv6 address is not one of them
    ASSERT_EQ(test::RunShell("echo 0 > /proc/sys/net/ipv6/conf/vnic0/disable_ipv6").exitCode, 0);
    ASSERT_TRUE(tun_->Ip("-6 addr add 2001:db8::2/64 dev DEV nodad"));
  }
  auto after = Adapter();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->addresses, (std::vector<std::string>{"10.9.0.2", "10.9.1.2"}));

  auto adapters = GetAdaptersInfo();
  ASSERT_TRUE(adapters);
  ASSERT_FALSE(adapters->empty());
  EXPECT_EQ(adapters->front().addresses, std::vector<std::string>{"127.0.0.1"}) << "the loopback, first by index";
}

TEST_F(AdapterSources, CountersFollowThePacketsBothWays) {
  ASSERT_TRUE(tun_->Ip("addr add 10.9.0.2/24 dev DEV"));
  ASSERT_TRUE(tun_->Attach());
  ASSERT_TRUE(tun_->Ip("link set DEV up"));
  int listener = test::BoundUdpSocket("10.9.0.2", 5000);
  ASSERT_GE(listener, 0);
  const InterfaceRow start = AdapterRow();

  // Into the tunnel's far end and back: what comes out of the device is received.
  const std::string payload(1200, 'r');
  size_t written = tun_->Inject("10.9.0.1", "10.9.0.2", 5000, payload);
  ASSERT_GT(written, payload.size());
  char got[2048];
  ssize_t n = recv(listener, got, sizeof got, 0);  // the datagram arrived, so the device counted it
  close(listener);
  EXPECT_EQ(n, static_cast<ssize_t>(payload.size()));
  InterfaceRow afterIn = AdapterRow();
  EXPECT_EQ(afterIn.inOctets - start.inOctets, written);

  // Out through the route into the device: what the tunnel program reads was sent.
  ASSERT_TRUE(test::SendUdp("10.9.0.77", 9, "outbound marker"));
  auto read = tun_->ReadUntil("outbound marker");
  ASSERT_TRUE(read);
  InterfaceRow afterOut = AdapterRow();
  EXPECT_GE(afterOut.outOctets - start.outOctets, *read);
  EXPECT_GE(*read, 20u + 8u + std::string("outbound marker").size());
  EXPECT_EQ(afterOut.inOctets, afterIn.inOctets) << "sending received nothing";
}

}  // namespace
}  // namespace tessaly::platform
