// A certificate login from the desktop client: the key type and certificate picked on the
// certificate page, the PIN typed into its prompt, a tunnel at the end, and a gateway that checked
// the binding signature.
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "gateway/trust.h"
#include "platform/textconv.h"
#include "road/road_support.h"
#include "support/netns.h"
#include "support/softhsm_token.h"
#include "windows/gui_support.h"
#include "windows/pages.h"

namespace tessaly::windows {
namespace {

// The same PIN creates the token and is typed into the prompt when it appears.
constexpr const char* kPin = "975310";

// boxes_ records the message boxes shown, for the failure text of the connect wait. gateway_ stays
// empty until the scenario is built, and tokens_ keeps its tokens under the test home.
class CertificateLoginTest : public GuiTest {
 protected:
  BoxWatcher boxes_;
  std::optional<test::TestGateway> gateway_;
  test::SoftHsmTokens tokens_{home_.path()};
};

TEST_F(CertificateLoginTest, ATokenCertificateFromThePageToATunnel) {
  // As root, the test first moves into a fresh network namespace, so what the tunnel sets up stays
  // off the host's network; otherwise it runs where it is.
  if (geteuid() == 0) {
    ASSERT_TRUE(test::EnterFreshNetworkNamespace());
  }
  tokens_.AddToken("desk-token", kPin);
  tokens_.AddCertificate("desk-token", kPin, "01", "王小明", "Tessaly Test CA", 2048, 365);
  platform::Registry registry = platform::Registry::FromEnvironment();
  test::SoftHsmTokens::Register(registry, "Desk Token CSP");
  // The key-type file is written GBK-encoded with CRLF, with the label before the CSP name in
  // #(...)#. That label must come out as the first key type.
  std::ofstream(client_ / "config" / "usbkey_csp.conf") << platform::Utf8ToGbk("桌面令牌#(Desk Token CSP)#\r\n").text;

  test::RoadScenario s;
  // The gateway accepts the login and keeps a page for a refused binding check; the log checks at
  // the end expect the binding verified instead.
  s.login = std::string(R"("responses": [)") + test::LoginOk("UserName=wang; PassWord=t1; SessionId=s-1; Version=1.0.10") +
            R"(], "check_binding": {"refused": {"body": "<html><script>alert('refused');</script></html>"}})";
  gateway_.emplace(RoadGateway(s.Json()));
  ASSERT_TRUE(gateway_->running());
  // Pins the gateway's certificate fingerprint for localhost and its HTTPS port, so the client
  // accepts the test gateway.
  gateway::TrustStore::FromEnvironment().Pin("localhost", gateway_->httpsPort(), gateway_->Fingerprint());

  MainWindow& w = Start();
  w.gatewayField()->setText(QString("localhost:%1").arg(gateway_->httpsPort()));
  w.authMode()->setCurrentIndex(1);  // "USB-Key"
  CPage3* page = w.certificatePage();
  ASSERT_TRUE(WaitFor([&] { return page->keyTypes()->count() == 2; })) << page->keyTypes()->count();
  EXPECT_FALSE(page->keyTypes()->isEditable());
  EXPECT_EQ(page->keyTypes()->itemText(0), "桌面令牌");
  EXPECT_EQ(page->keyTypes()->itemText(1), "ePass 1000 private");
  page->keyTypes()->setCurrentIndex(0);
  // setCurrentIndex alone does not emit activated, the signal the page treats as a pick, so it is
  // emitted by hand.
  emit page->keyTypes()->activated(0);  // as the user's pick
  ASSERT_TRUE(WaitFor([&] { return page->certificates()->count() == 1 && !w.core().certificatePageBusy(); }));
  EXPECT_EQ(page->certificates()->currentText(), "王小明@Tessaly Test CA");

  // The PIN goes into its prompt when it comes.
  int prompts = 0;
  QTimer typist;
  // Every 20 ms, looks for the visible PIN dialog, checks that it hides the input, fills in the
  // PIN and accepts; each dialog found is counted.
  QObject::connect(&typist, &QTimer::timeout, [&] {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      auto* dialog = qobject_cast<QDialog*>(widget);
      if (!dialog || !dialog->isVisible() || dialog->objectName() != "dialog174") continue;
      ++prompts;
      EXPECT_EQ(dialog->windowTitle(), "请输入用户PIN码");
      auto* field = dialog->findChild<QLineEdit*>("edit1053");
      ASSERT_NE(field, nullptr);
      EXPECT_EQ(field->echoMode(), QLineEdit::Password);
      field->setText(kPin);
      dialog->accept();
    }
  });
  typist.start(20);
  QTest::mouseClick(w.loginButton(), Qt::LeftButton);
  // Waits up to 60 s for the tunnel; on failure the message lists every box that was shown.
  ASSERT_TRUE(WaitFor([&] { return w.state() == app::ConnectionState::kConnected; }, 60000)) << Describe(boxes_.seen());
  typist.stop();
  EXPECT_EQ(prompts, 1);
  const std::string log = gateway_->Log();
  EXPECT_NE(log.find("\"binding\": \"verified\""), std::string::npos) << log;
  EXPECT_EQ(log.find("\"binding\": \"refused\""), std::string::npos);
}

}  // namespace
}  // namespace tessaly::windows
