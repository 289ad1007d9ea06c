// The connection status window over a real tun device in a network namespace of the test's own
// (the test's thread goes into it for the test and back at its end): status, address, user,
// gateway, counters that move with traffic, the timer that goes on while hidden, and a layout in
// which the largest values fit without overlapping anything.
#include "windows/state_window.h"

#include <QTest>
#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>

#include "support/netns.h"
#include "support/tun_device.h"

namespace tessaly::windows {
namespace {

constexpr const char* kTun = "vnic0";

QString Text(const QDialog& window, const char* objectName) {
  auto* label = window.findChild<QLabel*>(objectName);
  return label ? label->text() : QStringLiteral("<no %1>").arg(objectName);
}

// The adapter's counters as the platform reports them now, as the window shows them.
std::pair<QString, QString> CounterTexts() {
  platform::InterfaceRow row;
  if (auto table = platform::GetIfTable())
    for (const auto& r : *table)
      if (r.description == app::kAdapterDescription) row = r;
  return {QString::fromStdString(app::WithThousandsSeparators(row.outOctets)),
          QString::fromStdString(app::WithThousandsSeparators(row.inOctets))};
}

class StateWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    ASSERT_TRUE(netns_.ok());
  }
  test::ScopedNetworkNamespace netns_;
  app::CStateModel model_;
};

TEST_F(StateWindow, ShowsTheAdapterAndItsCountersMoveWhileShownAndHidden) {
  test::TunDevice tun(kTun, app::kAdapterDescription);
  ASSERT_TRUE(tun.made());
  ASSERT_TRUE(tun.Ip("addr add 10.9.0.2/24 dev DEV"));
  ASSERT_TRUE(tun.Attach());
  ASSERT_TRUE(tun.Ip("link set DEV up"));
  int listener = test::BoundUdpSocket("10.9.0.2", 5000);
  ASSERT_GE(listener, 0);
  model_.user = "u1";
  model_.gateway = "vpn.example.com:4433";

  CStateDlg window(model_, nullptr);
  EXPECT_EQ(window.objectName(), "dialog140");
  EXPECT_EQ(window.windowTitle(), QStringLiteral("SSL VPN连接状态"));
  // Nothing is read before the first show.
  EXPECT_FALSE(window.timer().isActive());
  EXPECT_EQ(Text(window, "static1041"), "");
  EXPECT_EQ(Text(window, "static1042"), "0.0.0.0");
  EXPECT_EQ(Text(window, "static1018"), "0");
  EXPECT_EQ(Text(window, "static1021"), "0");

  window.show();
  EXPECT_TRUE(window.timer().isActive());
  EXPECT_EQ(window.timer().interval(), 2000);
  EXPECT_EQ(Text(window, "static1042"), "10.9.0.2") << "read at the show itself";
  EXPECT_EQ(Text(window, "static1065"), "u1");
  EXPECT_EQ(Text(window, "static1066"), "vpn.example.com:4433");
  EXPECT_TRUE(QTest::qWaitFor([&] { return Text(window, "static1041") == QStringLiteral("连通"); }, 10000))
      << Text(window, "static1041").toStdString();

  // Traffic both ways; the timer brings it to the labels.
  const QString receivedBefore = Text(window, "static1021");
  for (int i = 0; i < 3; ++i) ASSERT_GT(tun.Inject("10.9.0.1", "10.9.0.2", 5000, std::string(1400, 'r')), 1400u);
  char got[2048];
  for (int i = 0; i < 3; ++i) ASSERT_EQ(recv(listener, got, sizeof got, 0), 1400);
  close(listener);
  ASSERT_TRUE(test::SendUdp("10.9.0.77", 9, std::string(1400, 's') + "marker"));
  ASSERT_TRUE(tun.ReadUntil("marker"));
  const auto [sent, received] = CounterTexts();
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return Text(window, "static1018") == sent && Text(window, "static1021") == received; }, 10000))
      << Text(window, "static1018").toStdString() << " / " << Text(window, "static1021").toStdString()
      << ", the platform says " << sent.toStdString() << " / " << received.toStdString();
  EXPECT_NE(Text(window, "static1021"), receivedBefore);
  EXPECT_TRUE(Text(window, "static1021").contains(',')) << "over 4000 bytes in";
  EXPECT_TRUE(Text(window, "static1018").contains(',')) << "over 1400 bytes out";

  // Hidden, the window keeps refreshing until it is destroyed.
  window.hide();
  EXPECT_TRUE(window.timer().isActive());
  model_.user = "u2";  // the core writes these; the next refresh shows them
  ASSERT_TRUE(test::SendUdp("10.9.0.77", 9, std::string(3000, 'h') + "hidden"));
  ASSERT_TRUE(tun.ReadUntil("hidden"));
  const auto [sentHidden, receivedHidden] = CounterTexts();
  EXPECT_NE(sentHidden, sent);
  EXPECT_TRUE(QTest::qWaitFor([&] { return Text(window, "static1018") == sentHidden; }, 10000));
  EXPECT_EQ(Text(window, "static1065"), "u2");

  // The device gone: the last values stay.
  ASSERT_TRUE(tun.Ip("link del DEV"));
  window.Refresh();
  EXPECT_EQ(Text(window, "static1041"), QStringLiteral("连通"));
  EXPECT_EQ(Text(window, "static1042"), "10.9.0.2");
  EXPECT_EQ(Text(window, "static1018"), sentHidden);
}

TEST_F(StateWindow, FixedTextsAndTheLargestValuesFitWithoutOverlap) {
  // No adapter in this namespace: a refresh keeps what the model holds.
  const std::string largest = app::WithThousandsSeparators(std::numeric_limits<uint64_t>::max());
  model_.status = "已断开";
  model_.address = "255.255.255.255";
  model_.sent = largest;
  model_.received = largest;
  model_.user = "a-rather-long-account-name@example.com";
  model_.gateway = "gateway.with.a.long.name.example.com:44300";
  CStateDlg window(model_, nullptr);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_EQ(Text(window, "static1018"), QString::fromStdString(largest));
  EXPECT_EQ(Text(window, "static1065"), "a-rather-long-account-name@example.com");

  const QStringList fixed = {"连接状态：", "当前用户：", "服务器IP：", "虚拟IP地址：", "字节：", "发送流量  ————",
                             "————   接收流量"};
  QList<QLabel*> labels = window.findChildren<QLabel*>();
  for (const QString& text : fixed)
    EXPECT_EQ(std::count_if(labels.begin(), labels.end(), [&](QLabel* l) { return l->text() == text; }), 1)
        << text.toStdString();

  auto* header = window.findChild<QLabel*>("bitmap188");
  ASSERT_TRUE(header);
  EXPECT_FALSE(header->pixmap().isNull());
  EXPECT_EQ(header->geometry().top(), 0);
  EXPECT_EQ(header->width(), window.width()) << "across the whole top";

  const QSize before = window.size();
  window.resize(before.width() + 100, before.height() + 100);
  QCoreApplication::processEvents();
  EXPECT_EQ(window.size(), before) << "a fixed size";

  for (QLabel* label : labels) {
    const QRect r = label->geometry();
    const std::string name = label->text().isEmpty() ? label->objectName().toStdString() : label->text().toStdString();
    EXPECT_TRUE(window.rect().contains(r)) << name << " lies inside the window";
    if (label == header) continue;
    EXPECT_GE(r.width(), label->sizeHint().width()) << name << " is not cut";
    EXPECT_GE(r.height(), label->sizeHint().height()) << name << " is not cut";
    for (QLabel* other : labels) {
      if (other == label || other == header) continue;
      EXPECT_FALSE(r.intersects(other->geometry())) << name << " overlaps " << other->text().toStdString();
    }
  }
}

}  // namespace
}  // namespace tessaly::windows
