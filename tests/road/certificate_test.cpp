// Certificate and USB-key logins on the whole road: a SoftHSM2 token and key files on the simulated
// USB key, through tessaly-cli and through the core, against the test gateway, which checks every
// binding signature it gets.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "app/connection.h"
#include "platform/ascii.h"
#include "platform/secret_prompt.h"
#include "platform/textconv.h"
#include "road/core_support.h"
#include "road/road_support.h"
#include "support/simulated_keys.h"
#include "support/softhsm_token.h"
#include "support/test_util.h"

namespace tessaly {
namespace {

using test::LoginOk;
using test::RoadScenario;

constexpr const char* kTokenCsp = "Tessaly Token CSP";
constexpr const char* kTokenPin = "246810";
constexpr const char* kKeyPin = "13579";
constexpr const char* kKeyPassword = "口令-pw 1";
constexpr const char* kRefused = R"({"body": "<html><script>alert('证书绑定校验失败');</script></html>"})";
constexpr const char* kAlive = R"({"body": "00\r\n\r\n"})";
constexpr const char* kBad = R"({"body": "01\r\n\r\n"})";

// A login route that checks the binding signature: refused like a failed login when it is wrong.
std::string CheckedLogin(const std::string& answers) {
  return R"("responses": [)" + answers + R"(], "check_binding": {"refused": )" + kRefused + "}";
}

std::string Gbk(const std::string& utf8) { return platform::Utf8ToGbk(utf8).text; }

std::string Slurp(const std::filesystem::path& p) { return test::ReadFile(p); }

// The lines of a PEM file between its markers: what must never show up anywhere.
std::vector<std::string> PemBodyLines(const std::filesystem::path& pem) {
  std::vector<std::string> lines;
  std::istringstream in(Slurp(pem));
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line.find("-----") == std::string::npos) lines.push_back(line);
  return lines;
}

class CertificateRoadTest : public test::CoreRoadTest {
 protected:
  void SetUp() override {
    CoreRoadTest::SetUp();
    registry_.emplace(platform::Registry::ForStateRoots({home_.path(), home_.path(), home_.path()}));
  }

  // A token with one certificate, registered under kTokenCsp, and the key types that name it.
  test::TokenCertificate MakeToken(int bits = 2048) {
    tokens_.AddToken("user-token", kTokenPin);
    auto cert = tokens_.AddCertificate("user-token", kTokenPin, "01", "张三", "Tessaly Test CA", bits, 365);
    test::SoftHsmTokens::Register(*registry_, kTokenCsp);
    WriteKeyTypes("令牌#(" + std::string(kTokenCsp) + ")#\r\n");
    return cert;
  }
  void WriteKeyTypes(const std::string& utf8) { std::ofstream(client_ / "config" / "usbkey_csp.conf") << Gbk(utf8); }

  // The simulated USB key with `file1` (and `file0`) on it, and the vendor's libraries registered.
  test::SimulatedKeys& MakeUsbKey(const std::string& file1, const std::string& file0 = "") {
    keys_.MakeEpassKey(kKeyPin);
    keys_.SetEpassFile(1, file1);
    if (!file0.empty()) keys_.SetEpassFile(0, file0);
    test::RegisterKeyLibraries(*registry_);
    return keys_;
  }

  // A key and certificate as files, and the PKCS#12 blob of both under `password`.
  std::string Pkcs12(const test::TokenCertificate& c, const std::string& password) {
    const auto out = home_ / "key.p12";
    auto r = test::RunShell("openssl pkcs12 -export -in '" + c.certPem.string() + "' -inkey '" + c.keyPem.string() +
                            "' -passout 'pass:" + password + "' -out '" + out.string() + "' 2>&1");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    return Slurp(out);
  }

  // tessaly-cli connect for a certificate login; the lines of standard input first.
  test::CommandResult ConnectWith(const std::string& stdinLines, const std::string& args) {
    return Connect(stdinLines, "--gateway " + Gateway() + Pin() + " " + args,
                   "TESSALY_KEY_LIBRARY_DIR='" + test::KeyLibraryDirectory().string() + "' ");
  }
  int Verified() const { return Occurrences(gateway_->Log(), "\"binding\": \"verified\""); }
  int Refused() const { return Occurrences(gateway_->Log(), "\"binding\": \"refused\""); }
  static int Occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // The token's certificate, or key files (PKCS#12 under `password`) on the USB key: the key type
  // and certificate to choose on the page.
  std::pair<std::string, std::string> MakeKeyOfKind(bool usbKey, const std::string& password) {
    if (!usbKey) {
      MakeToken();
      return {"令牌", "张三@Tessaly Test CA"};
    }
    auto made = tokens_.MakeCertificate("李四", "Tessaly Test CA", 2048, 365);
    MakeUsbKey(Pkcs12(made, password));
    pin_ = kKeyPin;
    return {"ePass 1000 private", ""};
  }

  // The core's certificate page worked as a user would: key type `keyType`, then certificate `cert`.
  void ChooseInCore(const std::string& keyType, const std::string& cert) {
    app::CTessalyDlg& dlg = Dlg();
    dlg.m_bAccountLogin = false;
    dlg.m_form = {Gateway(), "", ""};
    dlg.OnCertificatePageInit();
    ASSERT_TRUE(RunUntil([&] { return !dlg.certificatePageBusy(); }));
    auto& types = dlg.m_pageCert.keyTypes;
    auto t = std::find_if(types.begin(), types.end(), [&](auto& e) { return platform::EqualsIgnoreAsciiCase(e.label, keyType); });
    ASSERT_NE(t, types.end()) << keyType;
    dlg.OnKeyTypeChosen(static_cast<int>(t - types.begin()));
    ASSERT_TRUE(RunUntil([&] { return !dlg.certificatePageBusy(); }));
    if (cert.empty()) return;
    auto& certs = dlg.m_pageCert.certificates;
    auto c = std::find_if(certs.begin(), certs.end(), [&](auto& e) { return e.label == cert; });
    ASSERT_NE(c, certs.end()) << cert;
    dlg.OnCertificateChosen(static_cast<int>(c - certs.begin()));
  }
  // Logs in with the page's choice and runs until connected.
  void LoginInCore(const RoadScenario& s, const std::string& keyType, const std::string& cert) {
    StartGateway(s.Json());
    gateway::TrustStore(*registry_).Pin("localhost", gateway_->httpsPort(), gateway_->Fingerprint());
    ChooseInCore(keyType, cert);
    Dlg().OnBnClickedLogin();
    ASSERT_TRUE(RunUntil([&] { return frontEnd_.state() == app::ConnectionState::kConnected; }))
        << boxes_.boxes().size() << (boxes_.boxes().empty() ? "" : boxes_.boxes().back().text);
  }

  // The secret prompt as a user answering it: the PIN and the key password, counted.
  struct Answers {
    std::mutex mutex;
    int pins = 0, passwords = 0;
  };
  void AnswerSecrets(Answers& answers) {
    platform::SetSecretPromptHandler([&answers, this](const platform::SecretRequest& r) -> std::optional<std::string> {
      std::lock_guard lock(answers.mutex);
      if (r.kind == platform::SecretKind::kPin) {
        ++answers.pins;
        return pin_;
      }
      ++answers.passwords;
      return std::string(kKeyPassword);
    });
  }
  void TearDown() override {
    CoreRoadTest::TearDown();  // ends the core first: nothing asks any more
    platform::SetSecretPromptHandler(nullptr);
  }

  // Everything the state tree and the client root hold, to look for secrets in.
  std::string EverythingOnDisk() const {
    std::string all;
    for (const auto& root : {home_.path(), client_.path()})
      for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator(); ++it) {
        if (!it->is_regular_file() || it->path().string().find("/softhsm/") != std::string::npos ||
            it->path().string().find("/simulated-keys/") != std::string::npos || it->path().extension() == ".pem" ||
            it->path().extension() == ".p12")
          continue;  // the test's own key material
        all += Slurp(it->path());
      }
    return all;
  }

  test::ScopedEnv keyLibraries_{"TESSALY_KEY_LIBRARY_DIR", test::KeyLibraryDirectory().string()};
  std::optional<platform::Registry> registry_;
  test::SoftHsmTokens tokens_{home_.path()};
  test::SimulatedKeys keys_{home_ / "simulated-keys"};
  std::string pin_ = kTokenPin;
};

// The whole road from the console with a token certificate: the gateway gets a signature that
// verifies, the tunnel runs, the login info keeps the key type, and no PIN or key is anywhere.
TEST_F(CertificateRoadTest, ATokenCertificateLogsInFromTheConsole) {
  auto cert = MakeToken();
  RoadScenario s;
  s.extraRoutes = R"({"path": "/usbkey_csp.conf", "response": {"body": "令牌#(Tessaly Token CSP)#\r\n"}},)";
  s.login = CheckedLogin(LoginOk("UserName=zhang; PassWord=t1; SessionId=s-1; Version=1.0.10"));
  StartGateway(s.Json());
  auto r = ConnectWith(std::string(kTokenPin) + "\\n",
                       "--key-type 令牌 --cert '张三@Tessaly Test CA' --pin-stdin --duration 1 --remember");
  const std::string err = Slurp(home_ / "stderr");
  EXPECT_EQ(r.exitCode, 0) << r.out << err;
  EXPECT_EQ(Verified(), 1) << gateway_->Log();
  EXPECT_EQ(Count("LoginType=3"), 1);
  EXPECT_NE(r.out.find("balloon [SSL VPN客户端] SSL隧道客户端成功启动！"), std::string::npos) << r.out;
  // The certificate login's form of the login info file: key type, then certificate.
  auto lines = Slurp(client_ / "config" / "logininfo.tmp");
  EXPECT_NE(lines.find(Gbk("\r\r\n0\r\r\n令牌\r\r\n张三@Tessaly Test CA\r\r\n1\r\r\n")), std::string::npos) << lines;
  for (const std::string& secret : PemBodyLines(cert.keyPem)) {
    EXPECT_EQ(r.out.find(secret), std::string::npos);
    EXPECT_EQ(EverythingOnDisk().find(secret), std::string::npos);
  }
  EXPECT_EQ((r.out + err + EverythingOnDisk()).find(kTokenPin), std::string::npos);
}

// tessaly-cli certs: the gateway's key types (kept for the next run), each with its certificates,
// valid ones first; the fixed key type last.
TEST_F(CertificateRoadTest, TheConsoleListsKeyTypesAndCertificates) {
  tokens_.AddToken("user-token", kTokenPin);
  tokens_.AddCertificate("user-token", kTokenPin, "01", "旧证书", "Tessaly Test CA", 2048, -3);
  tokens_.AddCertificate("user-token", kTokenPin, "02", "张三", "Tessaly Test CA", 2048, 365);
  test::SoftHsmTokens::Register(*registry_, kTokenCsp);
  RoadScenario s;
  s.extraRoutes = R"({"path": "/usbkey_csp.conf", "response": {"body": "令牌#(Tessaly Token CSP)#\r\n别的#(Other CSP)#\r\n"}},)";
  StartGateway(s.Json());
  const std::string env = "TESSALY_HOME='" + home_.path().string() + "' TESSALY_CLIENT_ROOT='" + client_.path().string() + "' ";
  auto r = test::RunShell(env + "'" TESSALY_CLI "' certs --gateway " + Gateway() + Pin() + " 2>&1");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  const std::string expected =
      "keytype 令牌\tTessaly Token CSP\n"
      "certificate 张三@Tessaly Test CA\t";
  EXPECT_EQ(r.out.rfind(expected, 0), 0u) << r.out;
  const size_t expired = r.out.find("certificate 旧证书@Tessaly Test CA\t"), other = r.out.find("keytype 别的\tOther CSP\n");
  EXPECT_NE(expired, std::string::npos) << r.out;
  EXPECT_LT(expired, other) << "an expired certificate is listed after the valid one";
  EXPECT_TRUE(r.out.ends_with("keytype ePass 1000 private\tePass1000 Private\n")) << r.out;
  // Without the gateway, the list fetched last.
  auto again = test::RunShell(env + "'" TESSALY_CLI "' certs 2>&1");
  EXPECT_EQ(again.out, r.out);
}

// The label splits at its first "@": a long subject is found again by its cut label; a subject
// holding "@" is found by nothing, and the user is told.
TEST_F(CertificateRoadTest, TheLabelNamesTheCertificate) {
  std::string longName;
  for (int i = 0; i < 43; ++i) longName += "张";  // 129 bytes: the label holds 42 of them
  const std::string cutName = longName.substr(0, 126);
  tokens_.AddToken("user-token", kTokenPin);
  tokens_.AddCertificate("user-token", kTokenPin, "01", longName, "Tessaly Test CA", 2048, 365);
  tokens_.AddCertificate("user-token", kTokenPin, "02", "Bob@Home", "Tessaly Test CA", 2048, 365);
  test::SoftHsmTokens::Register(*registry_, kTokenCsp);
  WriteKeyTypes("令牌#(" + std::string(kTokenCsp) + ")#\r\n");
  RoadScenario s;
  s.login = CheckedLogin(LoginOk("UserName=zhang; PassWord=t1; SessionId=s-1; Version=1.0.10"));
  StartGateway(s.Json());
  struct Case {
    std::string label;
    int exitCode;
    int logins;
    bool notFound;
  } cases[] = {
      {cutName + "@Tessaly Test CA", 0, 1, false},
      {"Bob@Home@Tessaly Test CA", 1, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = ConnectWith(std::string(kTokenPin) + "\\n", "--key-type 令牌 --cert '" + c.label + "' --pin-stdin --duration 1");
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << Slurp(home_ / "stderr");
    EXPECT_EQ(Count("LoginType=3"), c.logins);
    EXPECT_EQ(r.out.find("message [提示] 没有找到证书") != std::string::npos, c.notFound) << r.out;
  }
}

// Key files on the USB key: PKCS#12 without and with a password, a PEM certificate and key; the
// PIN and the password from standard input, never shown or kept.
TEST_F(CertificateRoadTest, KeyFilesOnTheUsbKeyLogInFromTheConsole) {
  auto made = tokens_.MakeCertificate("李四", "Tessaly Test CA", 2048, 365);
  struct Case {
    const char* name;
    std::string file1, file0, stdinLines, flags;
  } cases[] = {
      {"PKCS#12 without a password", Pkcs12(made, ""), "", std::string(kKeyPin) + "\\n", "--pin-stdin"},
      {"PKCS#12 with a password", Pkcs12(made, kKeyPassword), "",
       std::string(kKeyPin) + "\\n" + kKeyPassword + "\\n", "--pin-stdin --key-password-stdin"},
      {"PEM certificate and key", Slurp(made.certPem), Slurp(made.keyPem), std::string(kKeyPin) + "\\n", "--pin-stdin"},
  };
  RoadScenario s;
  s.login = CheckedLogin(LoginOk("UserName=li; PassWord=t1; SessionId=s-1; Version=1.0.10"));
  StartGateway(s.Json());
  int verified = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeUsbKey(c.file1, c.file0);
    auto r = ConnectWith(c.stdinLines, "--key-type 'ePass 1000 private' --duration 1 " + c.flags);
    const std::string err = Slurp(home_ / "stderr");
    EXPECT_EQ(r.exitCode, 0) << r.out << err;
    EXPECT_EQ(Verified(), ++verified) << gateway_->Log();
    const std::string seen = r.out + err + EverythingOnDisk();
    EXPECT_EQ(seen.find(kKeyPin), std::string::npos);
    EXPECT_EQ(seen.find(kKeyPassword), std::string::npos);
    for (const std::string& secret : PemBodyLines(made.keyPem)) EXPECT_EQ(seen.find(secret), std::string::npos);
  }
  EXPECT_EQ(Refused(), 0);
}

// A signature the gateway cannot verify is refused like a failed login: the certificate of one key
// with the private key of another.
TEST_F(CertificateRoadTest, AMismatchedKeyNeverReachesTheGateway) {
  auto one = tokens_.MakeCertificate("王五", "Tessaly Test CA", 2048, 365);
  test::CertificateOptions other;
  other.key = 1;
  auto two = tokens_.MakeCertificate("王五", "Tessaly Test CA", 2048, 365, other);
  MakeUsbKey(Slurp(one.certPem), Slurp(two.keyPem));
  RoadScenario s;
  s.login = CheckedLogin(LoginOk("UserName=wang; PassWord=t1; SessionId=s-1; Version=1.0.10"));
  StartGateway(s.Json());
  auto r = ConnectWith(std::string(kKeyPin) + "\\n", "--key-type 'ePass 1000 private' --pin-stdin --duration 1");
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_EQ(Count("LoginType=3"), 0) << "a signature that does not verify is not sent";
}

// After keepalive failures the connection logs in again with the same certificate: from the
// token (whose session still holds the PIN) and with the USB key's texts kept from the login.
// One fixture a case: each gets a core, a gateway and an event loop of its own.
class CertificateReloginTest : public CertificateRoadTest, public ::testing::WithParamInterface<int> {};

TEST_P(CertificateReloginTest, KeepaliveFailuresLogInAgainWithTheCertificate) {
  struct Case {
    const char* name;
    bool usbKey;
  } cases[] = {{"token", false}, {"USB key", true}};
  {
    const auto& c = cases[GetParam()];
    SCOPED_TRACE(c.name);
    Answers answers;
    AnswerSecrets(answers);
    const auto [keyType, cert] = MakeKeyOfKind(c.usbKey, kKeyPassword);
    RoadScenario s;
    s.login = CheckedLogin(LoginOk("UserName=u1; Interval=1; Times=3; SessionId=s-1; PassWord=t1; Version=1.0.10") +
                           ", " + LoginOk("SessionId=s-2; PassWord=t2"));
    s.keepalive = std::string(R"("responses": [)") + kBad + "," + kBad + "," + kBad + "," + kAlive + "]";
    LoginInCore(s, keyType, cert);
    ASSERT_TRUE(RunUntil([&] { return Count("LoginType=3") >= 2; }, std::chrono::seconds(300))) << gateway_->Log();
    EXPECT_EQ(Verified(), 2);
    {
      std::lock_guard lock(answers.mutex);
      EXPECT_EQ(answers.pins, 1) << "the PIN is asked once per connection";
      EXPECT_EQ(answers.passwords, c.usbKey ? 1 : 0);
    }
    Dlg().OnLogout();
    ASSERT_TRUE(RunUntil([&] { return Dlg().CleanedUp(); }));
  }
}

std::string CertificateReloginTestName(const ::testing::TestParamInfo<int>& param) {
  const char* caseNames[] = {"Token", "UsbKey"};
  return caseNames[param.param];
}
INSTANTIATE_TEST_SUITE_P(Cases, CertificateReloginTest, ::testing::Values(0, 1), CertificateReloginTestName);

// The key pulled while connected: the reconnect after keepalive failures does not log in again.
// One fixture a case: each gets a core, a gateway and an event loop of its own.
class PulledKeyTest : public CertificateRoadTest, public ::testing::WithParamInterface<int> {};

TEST_P(PulledKeyTest, APulledKeyStopsTheReconnect) {
  struct Case {
    const char* name;
    bool usbKey;
  } cases[] = {{"token deleted", false}, {"USB key pulled", true}};
  {
    const auto& c = cases[GetParam()];
    SCOPED_TRACE(c.name);
    Answers answers;
    AnswerSecrets(answers);
    const auto [keyType, cert] = MakeKeyOfKind(c.usbKey, "");
    RoadScenario s;
    s.login = CheckedLogin(LoginOk("UserName=u1; Interval=1; Times=2; SessionId=s-1; PassWord=t1; Version=1.0.10"));
    // Connected first; then the key goes, and only then does the keepalive fail.
    s.keepalive = std::string(R"("responses": [)") + kAlive + "," + kAlive + "," + kBad + "]";
    LoginInCore(s, keyType, cert);
    if (c.usbKey)
      keys_.SetPresent(false);
    else
      tokens_.DeleteToken("user-token");
    ASSERT_TRUE(RunUntil([&] { return Count("/cgi-bin/type.cgi") >= 8; }, std::chrono::seconds(300)));
    EXPECT_EQ(Count("LoginType=3"), 1) << "no new login without the key";
    const auto shown = boxes_.boxes();
    EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [](const platform::MessageBoxRequest& b) {
      return b.caption == "提示!" && b.text == "隧道已断开或未成功建立，正在尝试重新连接，请稍侯！";
    }));
    Dlg().OnLogout();
    ASSERT_TRUE(RunUntil([&] { return Dlg().CleanedUp(); }));
  }
}

std::string PulledKeyTestName(const ::testing::TestParamInfo<int>& param) {
  const char* caseNames[] = {"TokenDeleted", "UsbKeyPulled"};
  return caseNames[param.param];
}
INSTANTIATE_TEST_SUITE_P(Cases, PulledKeyTest, ::testing::Values(0, 1), PulledKeyTestName);

// The PIN of a key that reports an old change date: after the login the session is given back and
// no tunnel starts; at a re-login the connection ends with that one logout.
// One fixture a case: each gets a core, a gateway and an event loop of its own.
class OldPinTest : public CertificateRoadTest, public ::testing::WithParamInterface<int> {};

TEST_P(OldPinTest, AnOldPinEndsTheSession) {
  const char* tooOld = "您的pin码已很久未修改了，请修改pin码后再次尝试登录！";
  struct Case {
    const char* name;
    bool atRelogin;
  } cases[] = {{"after the login", false}, {"at the re-login", true}};
  {
    const auto& c = cases[GetParam()];
    SCOPED_TRACE(c.name);
    Answers answers;
    AnswerSecrets(answers);
    MakeToken();
    keys_.RemoveGeaReaders();
    if (!c.atRelogin) keys_.AddGeaReader("Reader 0", 0x20, test::DateRecordBytes({2000, 1, 1, 0, 0, 0}));
    RoadScenario s;
    s.login = CheckedLogin(LoginOk("UserName=u1; Interval=1; Times=1; SessionId=s-1; PassWord=t1; PinDays=30; Version=1.0.10"));
    s.keepalive = std::string(R"("responses": [)") + kAlive + "," + kBad + "]";
    StartGateway(s.Json());
    gateway::TrustStore(*registry_).Pin("localhost", gateway_->httpsPort(), gateway_->Fingerprint());
    ChooseInCore("令牌", "张三@Tessaly Test CA");
    Dlg().OnBnClickedLogin();
    if (c.atRelogin) {
      ASSERT_TRUE(RunUntil([&] { return frontEnd_.state() == app::ConnectionState::kConnected; }));
      keys_.AddGeaReader("Reader 0", 0x20, test::DateRecordBytes({2000, 1, 1, 0, 0, 0}));
      ASSERT_TRUE(RunUntil([&] { return Count("LoginType=3") >= 2; }, std::chrono::seconds(300)));
    }
    ASSERT_TRUE(RunUntil([&] { return frontEnd_.state() == app::ConnectionState::kIdle && Count("oper=logout") >= 1 &&
                                      Dlg().CleanedUp(); },
                         std::chrono::seconds(300)));
    const auto shown = boxes_.boxes();
    EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [&](auto& b) { return b.caption == "警告" && b.text == tooOld; }));
    EXPECT_EQ(Count("oper=logout"), 1) << "one logout, not a second one from the clean-up";
    EXPECT_TRUE(Dlg().loginEnabled());
    EXPECT_FALSE(PackageRunning());
    if (!c.atRelogin) {
      EXPECT_EQ(Count("/client.conf"), 0) << "no tunnel after a refused PIN";
    }
  }
}

std::string OldPinTestName(const ::testing::TestParamInfo<int>& param) {
  const char* caseNames[] = {"AfterTheLogin", "AtTheRelogin"};
  return caseNames[param.param];
}
INSTANTIATE_TEST_SUITE_P(Cases, OldPinTest, ::testing::Values(0, 1), OldPinTestName);

// Leaving the client after a certificate login asks for the key to be pulled, until it is or the
// user cancels; the exit goes on either way.
// One fixture a case: each gets a core, a gateway and an event loop of its own.
class ExitWaitTest : public CertificateRoadTest, public ::testing::WithParamInterface<int> {};

TEST_P(ExitWaitTest, TheExitAsksForTheKeyToBePulled) {
  const char* pullIt = "您已经断开了与VPN的连接，为了您的账号安全，请拔出USB Key！";
  struct Case {
    const char* name;
    bool pullsIt;
  } cases[] = {{"the key is pulled", true}, {"the user cancels", false}};
  {
    const auto& c = cases[GetParam()];
    SCOPED_TRACE(c.name);
    Answers answers;
    AnswerSecrets(answers);
    auto made = tokens_.MakeCertificate("李四", "Tessaly Test CA", 2048, 365);
    MakeUsbKey(Pkcs12(made, ""));
    pin_ = kKeyPin;
    RoadScenario s;
    s.login = CheckedLogin(LoginOk("UserName=u1; SessionId=s-1; PassWord=t1; Version=1.0.10"));
    LoginInCore(s, "ePass 1000 private", "");
    std::mutex mutex;
    int asked = 0;
    auto previous = platform::SetMessageBoxHandler([&](const platform::MessageBoxRequest& box) {
      if (box.text != pullIt) return platform::MbAnswer::kYes;  // yes, leave
      std::lock_guard lock(mutex);
      if (++asked > 3) return platform::MbAnswer::kCancel;  // a loop that never ends would fail below
      if (!c.pullsIt) return platform::MbAnswer::kCancel;
      keys_.SetPresent(false);
      return platform::MbAnswer::kOk;
    });
    Dlg().OnExit();
    const bool ended = RunUntil([&] { return !frontEnd_.ends.empty(); });
    platform::SetMessageBoxHandler(previous);
    ASSERT_TRUE(ended);
    EXPECT_EQ(frontEnd_.ends.back(), app::EndReason::kExit);
    std::lock_guard lock(mutex);
    EXPECT_EQ(asked, 1);
  }
}

std::string ExitWaitTestName(const ::testing::TestParamInfo<int>& param) {
  const char* caseNames[] = {"KeyPulled", "UserCancels"};
  return caseNames[param.param];
}
INSTANTIATE_TEST_SUITE_P(Cases, ExitWaitTest, ::testing::Values(0, 1), ExitWaitTestName);

}  // namespace
}  // namespace tessaly
