// The wire forms and answer rules of the exchanges.
#include "gateway/exchanges.h"

#include <gtest/gtest.h>

#include "gateway/trust.h"
#include "platform/textconv.h"
#include "support/recording_boxes.h"
#include "support/test_gateway.h"

namespace tessaly::gateway {
namespace {

TEST(LoginRequest, HeadersAndBodyAreExact) {
  EXPECT_EQ(LoginHeaders(true, "abcdefghijklmnopqrstuv==", "7", "3"),
            "Content-Type: application/x-www-form-urlencoded\r\n"
            "Cookie: LoginType=1; mCode=abcdefghijklmnopqrstuv; codeType=7; cResult=3\r\n");
  EXPECT_EQ(LoginHeaders(false, "", "0", "0"),
            "Content-Type: application/x-www-form-urlencoded\r\nCookie: LoginType=3; mCode=; codeType=0; cResult=0\r\n");
  EXPECT_EQ(AccountLoginBody("login2", "张三", "p&w=d"),
            "oper=login2&username=\xD5\xC5\xC8\xFD&passwd=p&w=d&chkCode=5174&strCode=5174")
      << "GBK and not percent-encoded";
  EXPECT_EQ(AccountLoginBody("encode_utf8", "u", "p"), "oper=encode_utf8&username=u&passwd=p&chkCode=5174&strCode=5174");
}

TEST(LoginAnswer, Classes) {
  struct Case {
    std::string text;
    LoginClass kind;
  };
  const Case cases[] = {
      {"<script>location='main.cgi?oper=tomain'</script>", LoginClass::kLoggedIn},
      {"x main.cgi?oper=tomain <script>alert('no');</script>", LoginClass::kLoggedIn},
      {"main.cgi?oper=tomain", LoginClass::kUnknown},  // at position 0 it does not count
      {"<p>VPN开启了短信校验<br>短信校验码已经发往您的手机</p>", LoginClass::kSmsCode},
      {"<script>alert('密码错误');</script>", LoginClass::kUnknown},  // "<script" at position 0
      {"<html><script>alert('密码错误');</script>", LoginClass::kAlert},
      {"<html>alert('x')</html>", LoginClass::kUnknown},
      {"", LoginClass::kUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyLogin(c.text), c.kind) << c.text;
}

TEST(LoginAnswer, AlertText) {
  struct Case {
    const char* text;
    const char* alert;
  };
  const Case cases[] = {
      {"<html><script>alert('用户名或密码错误');</script>", "用户名或密码错误"},
      {"<script>alert(\"locked\");history.back();</script>", "locked"},
      {"<script>alert('no end')</script>", ""},  // no ");": an empty box
      {"no alert here", ""},
      {"alert();", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(AlertText(c.text), c.alert) << c.text;
}

TEST(SessionCookies, Rules) {
  std::string user = "typed", interval = "10", times = "3", password, mode = "0", session, version, pin = "9";
  int sms = 0;
  CookieTargets t{user, sms, interval, times, password, mode, session, version, pin};
  ParseSessionCookies("HTTP/1.1 200 OK\r\nSet-Cookie: UserName=\xD5\xC5\xC8\xFD; path=/\r\n"
                      "Set-Cookie: CheckSMS=1x; path=/\r\nSet-Cookie: SessionId=abc\r\nSet-Cookie: x=1;\r\n"
                      "Set-Cookie: LoginMode=2;\r\nSet-Cookie: Version=1.0.10\r\n\r\n",
                      true, t);
  EXPECT_EQ(user, "张三");
  EXPECT_EQ(sms, 1);
  EXPECT_EQ(session, "abc") << "the value runs to the next ; but ends at the line break";
  EXPECT_EQ(mode, "2");
  EXPECT_EQ(version, "") << "no ; after it: empty";
  EXPECT_EQ(pin, "0") << "absent PinDays becomes 0";
  EXPECT_EQ(interval, "10") << "absent: kept";
  EXPECT_EQ(times, "3");

  ParseSessionCookies("HTTP/1.1 200 OK\r\nSet-Cookie: LoginMode=5; CheckSMS=abc; PinDays=30;\r\n", false, t);
  EXPECT_EQ(mode, "2") << "LoginMode only when asked for";
  EXPECT_EQ(sms, 0) << "not a number counts as 0";
  EXPECT_EQ(pin, "30");
  ParseSessionCookies("UserName=atstart;", false, t);
  EXPECT_EQ(user, "张三") << "a name at position 0 does not count";
}

TEST(SessionCookies, ValuesEndAtTheirFirstControlCharacter) {
  using namespace std::string_literals;
  struct Case {
    std::string headers;
    std::string user;
  };
  const Case cases[] = {
      {"x\r\nSet-Cookie: UserName=evil\r\n--log /tmp/x; path=/\r\n", "evil"},
      {"x\r\nSet-Cookie: UserName=evil\n--log; path=/\r\n", "evil"},
      {"x\r\nSet-Cookie: UserName=\x1b]0;title\x07; path=/\r\n", ""},  // an escape sequence at the start
      {"x\r\nSet-Cookie: UserName=ab\tcd; path=/\r\n", "ab"},         // a tab is a control too
      {"x\r\nSet-Cookie: UserName=ab\x7f" "cd; path=/\r\n", "ab"},
      {"x\r\nSet-Cookie: UserName=ab\0cd; path=/\r\n"s, "ab"},
      {"x\r\nSet-Cookie: UserName=\xD5\xC5\xC8\xFD\r; path=/\r\n", "张三"},  // GBK stays whole
      {"x\r\nSet-Cookie: UserName=a b-c_d.e@f; path=/\r\n", "a b-c_d.e@f"},  // printable text is kept
  };
  for (const auto& c : cases) {
    std::string user = "typed", interval, times, password, mode, session, version, pin;
    int sms = 0;
    ParseSessionCookies(c.headers, true, {user, sms, interval, times, password, mode, session, version, pin});
    EXPECT_EQ(user, c.user) << c.headers;
  }
  // Every cookie, not only the user name.
  std::string user, interval, times, password, mode, session, version, pin;
  int sms = 0;
  ParseSessionCookies("x Interval=10\r\n; Times=3\n; PassWord=pw\x1b; LoginMode=2\r; SessionId=s\x01; Version=1.0\x7f; "
                      "PinDays=30\r\n;",
                      true, {user, sms, interval, times, password, mode, session, version, pin});
  EXPECT_EQ((std::vector<std::string>{interval, times, password, mode, session, version, pin}),
            (std::vector<std::string>{"10", "3", "pw", "2", "s", "1.0", "30"}));
}

TEST(WireValue, BackInGbkAndOneLine) {
  EXPECT_EQ(WireValue("张三"), "\xD5\xC5\xC8\xFD");
  EXPECT_EQ(WireValue("u\r\nCookie: evil=1"), "u");
}

class ExchangeTest : public ::testing::Test {
 protected:
  void Start(const std::string& routes) {
    gateway_.emplace(test::TestGateway::Options{R"({"routes": [)" + routes + "]}"});
    ASSERT_TRUE(gateway_->running());
    TrustStore::FromEnvironment().Pin("gateway.test", gateway_->httpsPort(), gateway_->Fingerprint());
  }
  test::TempDir home_;
  test::ScopedEnv env_{"TESSALY_HOME", home_.path().string()};
  test::RecordingMessageBoxes boxes_{platform::MbAnswer::kNo};
  std::optional<test::TestGateway> gateway_;
};

TEST_F(ExchangeTest, ClientVersion) {
  Start(R"({"path": "/software/sslclient_windows_x86.ver", "responses": [{"body": "1.0.4.2\r\n"}, {"body": "1.0.4.1 \n"},
           {"status": 404, "body": "9.9.9"}]})");
  EXPECT_EQ(CheckClientVersion(gateway_->Address()), "1.0.4.2");
  EXPECT_EQ(CheckClientVersion(gateway_->Address()), "1.0.4.1");
  EXPECT_EQ(CheckClientVersion(gateway_->Address()), std::nullopt) << "an answer other than 200 is not read";
  auto request = gateway_->RawRequests()[0];
  EXPECT_TRUE(request.starts_with("GET /software/sslclient_windows_x86.ver HTTP/1.1\r\n"));
  EXPECT_NE(request.find("User-Agent: http post\r\n"), std::string::npos);
}

TEST_F(ExchangeTest, CodeType) {
  Start(R"({"oper": "getctype", "responses": [{"body": "x McodeType=3;"}, {"body": "McodeType=5;"},
           {"body": "McodeType=6"}, {"body": "nothing"}]})");
  EXPECT_EQ(QueryCodeType(gateway_->Address()), "3");
  EXPECT_EQ(QueryCodeType(gateway_->Address()), "5") << "position 0 counts here";
  EXPECT_EQ(QueryCodeType(gateway_->Address()), "") << "no ; gives the empty type";
  EXPECT_EQ(QueryCodeType(gateway_->Address()), std::nullopt);
  EXPECT_EQ(QueryCodeType({"gateway.test", "127.0.0.1", 1}), std::nullopt) << "a failed query";
}

TEST_F(ExchangeTest, NoticesDropTheirLastFiveBytes) {
  Start(R"({"oper": "getnoti", "responses": [{"body": "维护通知：今晚升级12345"}, {"body": "12345"}, {"body": "abc"}]})");
  EXPECT_EQ(FetchNotices(gateway_->Address(), "张三"), "维护通知：今晚升级");
  EXPECT_EQ(FetchNotices(gateway_->Address(), "张三"), "");
  EXPECT_EQ(FetchNotices(gateway_->Address(), "张三"), "");
  EXPECT_NE(gateway_->RawRequests()[0].find("Cookie: UserName=\xD5\xC5\xC8\xFD\r\n"), std::string::npos);
}

TEST_F(ExchangeTest, AUserNameCookieWithALineBreakReachesNoKeepaliveBody) {
  Start(R"({"path": "/cgi-bin/type.cgi", "response": {"body": "00\r\n\r\n"}})");
  std::string user = "typed", interval, times, password, mode, session, version, pin;
  int sms = 0;
  ParseSessionCookies("HTTP/1.1 200 OK\r\nSet-Cookie: UserName=evil\r\n&Flag=0&Version=9&--log; path=/\r\n"
                      "Set-Cookie: SessionId=s1; path=/\r\n\r\n",
                      true, {user, sms, interval, times, password, mode, session, version, pin});
  EXPECT_EQ(Keepalive(gateway_->Address(), session, user, 7).answer, KeepaliveAnswer::kAlive);
  const std::string request = gateway_->RawRequests().at(0);
  EXPECT_TRUE(request.ends_with("\r\n\r\nUserName=evil&Flag=7&Version=1000")) << request;
}

TEST_F(ExchangeTest, LogoutWireForm) {
  Start(R"({"oper": "logout", "response": {"body": "bye"}})");
  EXPECT_EQ(Logout(gateway_->Address(), "u1"), kExchangeOk);
  EXPECT_EQ(gateway_->RawRequests()[0],
            "GET /cgi-bin/main.cgi?oper=logout HTTP/1.1\r\nHost: gateway.test:" + std::to_string(gateway_->httpsPort()) +
                "\r\nUser-Agent: https get\r\n"
                "Content-Type: application/x-www-form-urlencoded\r\nCookie: UserName=u1; CharSet=encode_utf8; \r\n\r\n")
      << "the cookie line keeps its trailing blank";
  EXPECT_LT(Logout({"gateway.test", "127.0.0.1", 1}, "u1"), 0) << "an unreachable gateway";
}

}  // namespace
}  // namespace tessaly::gateway
