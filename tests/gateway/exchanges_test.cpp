// The wire forms and answer rules of the exchanges.
#include "gateway/exchanges.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "gateway/conventions.h"
#include "gateway/trust.h"
#include "hostid/md5.h"
#include "platform/textconv.h"
#include "support/fast_clock.h"
#include "support/recording_boxes.h"
#include "support/test_gateway.h"

namespace tessaly::gateway {
namespace {

// LoginHeaders yields a fixed Content-Type line plus one Cookie line. The flag picks LoginType=1
// when true and 3 when false. The code loses its trailing "==" padding, so
// "abcdefghijklmnopqrstuv==" becomes mCode=abcdefghijklmnopqrstuv, and the last two arguments go
// in unchanged as codeType and cResult.
TEST(LoginRequest, HeadersAndBodyAreExact) {
  EXPECT_EQ(LoginHeaders(true, "abcdefghijklmnopqrstuv==", "7", "3"),
            "Content-Type: application/x-www-form-urlencoded\r\n"
            "Cookie: LoginType=1; mCode=abcdefghijklmnopqrstuv; codeType=7; cResult=3\r\n");
  EXPECT_EQ(LoginHeaders(false, "", "0", "0"),
            "Content-Type: application/x-www-form-urlencoded\r\nCookie: LoginType=3; mCode=; codeType=0; cResult=0\r\n");
  // The user name is converted to GBK, but neither field is percent-encoded. The password "p&w=d"
  // therefore lands in the body with its & and = as typed. The chkCode and strCode values are the
  // same in both bodies whatever the operation.
  EXPECT_EQ(AccountLoginBody("login2", "张三", "p&w=d"),
            "oper=login2&username=\xD5\xC5\xC8\xFD&passwd=p&w=d&chkCode=5174&strCode=5174")
      << "GBK and not percent-encoded";
  EXPECT_EQ(AccountLoginBody("encode_utf8", "u", "p"), "oper=encode_utf8&username=u&passwd=p&chkCode=5174&strCode=5174");
}

// Each case pins one rule of ClassifyLogin. The "main.cgi?oper=tomain" redirect wins even when an
// alert follows it. The SMS notice is its own class. An alert counts only inside a "<script" tag,
// and a match found at position 0 is treated as no match, both for the redirect and for "<script".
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
  // The failing text is streamed after each expectation, so a broken case names itself.
  for (const auto& c : cases) EXPECT_EQ(ClassifyLogin(c.text), c.kind) << c.text;
}

// AlertText takes what lies between the quote after "alert(" and the quote before ");". Single and
// double quotes both work. Without a closing ");", or with nothing quoted, the result is the empty
// string.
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

// CookieTargets binds these locals so that ParseSessionCookies writes straight into them. Values
// the headers lack can therefore be checked as either kept or reset.
TEST(SessionCookies, Rules) {
  std::string user = "typed", interval = "10", times = "3", password, mode = "0", session, version, pin = "9";
  int sms = 0;
  CookieTargets t{user, sms, interval, times, password, mode, session, version, pin};
  // A cookie value runs to the next ';' but also stops at a line break. SessionId=abc\r\n
  // therefore gives "abc", and Version=1.0.10 with no ';' before the blank line gives "". UserName
  // comes back from GBK as UTF-8. CheckSMS=1x reads as 1, so only its leading digits count.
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

  // With the flag false, LoginMode is left alone even though it is present. All three cookies
  // share one header line, split only by ';'. CheckSMS=abc has no leading digits and becomes 0.
  ParseSessionCookies("HTTP/1.1 200 OK\r\nSet-Cookie: LoginMode=5; CheckSMS=abc; PinDays=30;\r\n", false, t);
  EXPECT_EQ(mode, "2") << "LoginMode only when asked for";
  EXPECT_EQ(sms, 0) << "not a number counts as 0";
  EXPECT_EQ(pin, "30");
  // UserName= found at the very start of the text is ignored, so the name from the first call
  // stays.
  ParseSessionCookies("UserName=atstart;", false, t);
  EXPECT_EQ(user, "张三") << "a name at position 0 does not count";
}

// Every value ends at its first control byte: CR, LF, ESC, BEL, tab, DEL or NUL. Bytes of 0x80 and
// up are kept, so a GBK name survives whole and is then converted.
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
    // Fresh locals for each case keep one header's result from leaking into the next. Each starts
    // as "typed" so that an empty result is visible.
    std::string user = "typed", interval, times, password, mode, session, version, pin;
    int sms = 0;
    ParseSessionCookies(c.headers, true, {user, sms, interval, times, password, mode, session, version, pin});
    EXPECT_EQ(user, c.user) << c.headers;
  }
  // Every cookie, not only the user name.
  std::string user, interval, times, password, mode, session, version, pin;
  int sms = 0;
  // Each value here is followed by a different control byte before its ';'. Every one of the seven
  // text fields must stop at that byte, not at the ';'.
  ParseSessionCookies("x Interval=10\r\n; Times=3\n; PassWord=pw\x1b; LoginMode=2\r; SessionId=s\x01; Version=1.0\x7f; "
                      "PinDays=30\r\n;",
                      true, {user, sms, interval, times, password, mode, session, version, pin});
  // The fields are compared as one vector so that a failure prints all seven values together.
  EXPECT_EQ((std::vector<std::string>{interval, times, password, mode, session, version, pin}),
            (std::vector<std::string>{"10", "3", "pw", "2", "s", "1.0", "30"}));
}

TEST(WireValue, BackInGbkAndOneLine) {
  // WireValue turns UTF-8 back into the GBK bytes that the cookie parser reads in.
  EXPECT_EQ(WireValue("张三"), "\xD5\xC5\xC8\xFD");
  // Everything from the first line break on is dropped, so the text cannot add a second header
  // line.
  EXPECT_EQ(WireValue("u\r\nCookie: evil=1"), "u");
}

// The fixture gives each test a temporary home, a message-box recorder answering kNo, and a test
// gateway that is built only once Start supplies its routes.
class ExchangeTest : public ::testing::Test {
 protected:
  // The routes fragment is wrapped into {"routes": [ ... ]}. The ASSERT in this void helper
  // returns only from Start, per gtest, so a test goes on with a gateway that failed to start. The
  // gateway's certificate fingerprint is then pinned for "gateway.test" at its HTTPS port.
  void Start(const std::string& routes) {
    gateway_.emplace(test::TestGateway::Options{R"({"routes": [)" + routes + "]}"});
    ASSERT_TRUE(gateway_->running());
    TrustStore::FromEnvironment().Pin("gateway.test", gateway_->httpsPort(), gateway_->Fingerprint());
  }
  // Members are built in declaration order. home_ must come before env_, whose initializer reads
  // home_.path().
  test::TempDir home_;
  test::ScopedEnv env_{"TESSALY_HOME", home_.path().string()};
  test::RecordingMessageBoxes boxes_{platform::MbAnswer::kNo};
  // An optional, so the gateway can be built with each test's own routes and not in the
  // constructor.
  std::optional<test::TestGateway> gateway_;
};

TEST_F(ExchangeTest, ClientVersion) {
  // A "responses" list is served one entry per request, in order. The three calls below therefore
  // see three different answers.
  Start(R"({"path": "/software/sslclient_windows_x86.ver", "responses": [{"body": "1.0.4.2\r\n"}, {"body": "1.0.4.1 \n"},
           {"status": 404, "body": "9.9.9"}]})");
  // Trailing CR LF and trailing blanks are cut from the version line.
  EXPECT_EQ(CheckClientVersion(gateway_->Address()), "1.0.4.2");
  EXPECT_EQ(CheckClientVersion(gateway_->Address()), "1.0.4.1");
  EXPECT_EQ(CheckClientVersion(gateway_->Address()), std::nullopt) << "an answer other than 200 is not read";
  auto request = gateway_->RawRequests()[0];
  // The version query uses a plain GET with the agent "http post", not the "https ..." agents of
  // the other queries.
  EXPECT_TRUE(request.starts_with("GET /software/sslclient_windows_x86.ver HTTP/1.1\r\n"));
  EXPECT_NE(request.find("User-Agent: http post\r\n"), std::string::npos);
}

TEST_F(ExchangeTest, CodeType) {
  Start(R"({"oper": "getctype", "responses": [{"body": "x McodeType=3;"}, {"body": "McodeType=5;"},
           {"body": "McodeType=6"}, {"body": "nothing"}]})");
  // The type is the text after "McodeType=" up to the next ';'.
  EXPECT_EQ(QueryCodeType(gateway_->Address()), "3");
  // Unlike ClassifyLogin and the cookie parser, a match at position 0 counts here.
  EXPECT_EQ(QueryCodeType(gateway_->Address()), "5") << "position 0 counts here";
  // A name with no ';' after it gives the empty type, which differs from nullopt for a missing
  // name.
  EXPECT_EQ(QueryCodeType(gateway_->Address()), "") << "no ; gives the empty type";
  EXPECT_EQ(QueryCodeType(gateway_->Address()), std::nullopt);
  // Port 1 on the loopback address is taken to have no listener, so the query fails and yields
  // nullopt.
  EXPECT_EQ(QueryCodeType({"gateway.test", "127.0.0.1", 1}), std::nullopt) << "a failed query";
}

// FetchNotices drops the last five bytes of the answer. A body of exactly five bytes, or fewer
// ("abc"), gives the empty string.
TEST_F(ExchangeTest, NoticesDropTheirLastFiveBytes) {
  Start(R"({"oper": "getnoti", "responses": [{"body": "维护通知：今晚升级12345"}, {"body": "12345"}, {"body": "abc"}]})");
  EXPECT_EQ(FetchNotices(gateway_->Address(), "张三"), "维护通知：今晚升级");
  EXPECT_EQ(FetchNotices(gateway_->Address(), "张三"), "");
  EXPECT_EQ(FetchNotices(gateway_->Address(), "张三"), "");
  // The user name goes out as a GBK cookie value.
  EXPECT_NE(gateway_->RawRequests()[0].find("Cookie: UserName=\xD5\xC5\xC8\xFD\r\n"), std::string::npos);
}

TEST_F(ExchangeTest, AUserNameCookieWithALineBreakReachesNoKeepaliveBody) {
  Start(R"({"path": "/cgi-bin/type.cgi", "response": {"body": "00\r\n\r\n"}})");
  std::string user = "typed", interval, times, password, mode, session, version, pin;
  int sms = 0;
  // The cookie parser cuts UserName at the CR, so the "&Flag=0&Version=9" after it never becomes
  // part of the name.
  ParseSessionCookies("HTTP/1.1 200 OK\r\nSet-Cookie: UserName=evil\r\n&Flag=0&Version=9&--log; path=/\r\n"
                      "Set-Cookie: SessionId=s1; path=/\r\n\r\n",
                      true, {user, sms, interval, times, password, mode, session, version, pin});
  EXPECT_EQ(Keepalive(gateway_->Address(), session, user, 7).answer, KeepaliveAnswer::kAlive);
  const std::string request = gateway_->RawRequests().at(0);
  // The keepalive body is UserName, then Flag from the last Keepalive argument (7 here), then a
  // fixed Version. The request ending with it shows that nothing from the cut-off cookie text
  // reached the body.
  EXPECT_TRUE(request.ends_with("\r\n\r\nUserName=evil&Flag=7&Version=1000")) << request;
}

TEST_F(ExchangeTest, LogoutWireForm) {
  Start(R"({"oper": "logout", "response": {"body": "bye"}})");
  EXPECT_EQ(Logout(gateway_->Address(), "u1"), kExchangeOk);
  // The exact request bytes are pinned: GET, Host with the HTTPS port, agent "https get", the form
  // content type, and a Cookie line that ends in "; ".
  EXPECT_EQ(gateway_->RawRequests()[0],
            "GET /cgi-bin/main.cgi?oper=logout HTTP/1.1\r\nHost: gateway.test:" + std::to_string(gateway_->httpsPort()) +
                "\r\nUser-Agent: https get\r\n"
                "Content-Type: application/x-www-form-urlencoded\r\nCookie: UserName=u1; CharSet=encode_utf8; \r\n\r\n")
      << "the cookie line keeps its trailing blank";
  // A failed exchange is reported as a negative value rather than kExchangeOk.
  EXPECT_LT(Logout({"gateway.test", "127.0.0.1", 1}, "u1"), 0) << "an unreachable gateway";
}


// A text as a JSON string (the scenario's), control bytes escaped.
std::string Json(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Only the first 1024 bytes of the page are searched, and the marker counts only if its first byte
// is not at position 0. For example, 1010 filler bytes plus the 14-byte marker end exactly at byte
// 1024 and count, while 1011 push its last byte to 1025 and it is cut.
TEST_F(ExchangeTest, VirtualIpFailureCountsOnlyAfterTheFirstByteOfTheFirst1024) {
  const std::string marker = "获取虚拟IP失败";  // 14 bytes in GBK
  struct Case {
    std::string body;
    int status;
    bool failure;
  };
  const Case cases[] = {
      {"<p>" + marker + "</p>", 200, true},
      {marker, 200, false},                          // at position 0 it does not count
      {marker + marker, 200, false},                 // the first occurrence decides
      {std::string(1010, 'a') + marker, 200, true},  // its last byte is byte 1024
      {std::string(1011, 'a') + marker, 200, false}, // cut by the 1024-byte read
      {std::string(2000, 'a') + marker, 200, false},
      {std::string("x\0", 2) + marker, 200, false},  // the answer is a text: it ends at a NUL
      {"x" + marker, 500, true},                     // the page decides, not the status
      {"正在分配虚拟IP", 200, false},
      {"", 200, false},
  };
  // Entries are joined with ", " and each body goes through Json, so the NUL and the long fillers
  // survive.
  std::string responses;
  for (const auto& c : cases)
    responses += std::string(responses.empty() ? "" : ", ") + "{\"status\": " + std::to_string(c.status) +
                 ", \"body\": " + Json(c.body) + "}";
  Start(R"({"oper": "prog", "responses": [)" + responses + "]}");
  for (const auto& c : cases)
    EXPECT_EQ(CheckVirtualIpFailure(gateway_->Address(), "张三"), c.failure) << c.body.substr(0, 40) << "...";
  // An unreachable gateway reads as no failure, not as one.
  EXPECT_FALSE(CheckVirtualIpFailure({"gateway.test", "127.0.0.1", 1}, "张三")) << "an unreachable gateway";
}

TEST_F(ExchangeTest, VirtualIpQueryWireForm) {
  Start(R"({"oper": "prog", "response": {"body": "ok"}})");
  // The virtual-IP query is a GET with the agent "https post" and no body. The request ends right
  // after the Cookie line and the blank line.
  const std::string head = "GET /cgi-bin/main.cgi?oper=prog HTTP/1.1\r\nHost: gateway.test:" +
                           std::to_string(gateway_->httpsPort()) +
                           "\r\nUser-Agent: https post\r\nContent-Type: application/x-www-form-urlencoded\r\n";
  struct Case {
    std::string user;
    std::string cookie;
  };
  // The cookie value is GBK and is cut at the first CR or LF, so no extra header line is sent. An
  // empty name still sends "UserName=".
  const Case cases[] = {
      {"张三", "Cookie: UserName=\xD5\xC5\xC8\xFD\r\n\r\n"},
      {"u1\r\nX-Evil: 1", "Cookie: UserName=u1\r\n\r\n"},  // a header value ends at its line break
      {"u2\nX-Evil: 1", "Cookie: UserName=u2\r\n\r\n"},
      {"", "Cookie: UserName=\r\n\r\n"},
  };
  for (const auto& c : cases) EXPECT_FALSE(CheckVirtualIpFailure(gateway_->Address(), c.user));
  const auto requests = gateway_->RawRequests();
  // One request per call, so the cut-off text opened no second request.
  ASSERT_EQ(requests.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(requests[i], head + cases[i].cookie) << cases[i].user;
}

TEST_F(ExchangeTest, ResourceListWireForm) {
  Start(R"({"oper": "getress", "response": {"body": "<Resources/>"}})");
  const auto document = home_ / "cache" / "resources.xml";
  // The user name is sent as one percent-encoded GBK query value: space, '&', '=', CR, LF and ':'
  // all become %XX. No Cookie header is sent.
  ASSERT_TRUE(DownloadResources(gateway_->Address(), "张三 &oper=x\r\nX: 1", document));
  EXPECT_EQ(gateway_->RawRequests().at(0),
            "GET /cgi-bin/main.cgi?oper=getress&username=%D5%C5%C8%FD%20%26oper%3Dx%0D%0AX%3A%201 HTTP/1.1\r\n"
            "Host: gateway.test:" + std::to_string(gateway_->httpsPort()) +
                "\r\nUser-Agent: https post\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n")
      << "the user name is one percent-encoded query value, in GBK; no cookie";
  EXPECT_EQ(test::ReadFile(document), "<Resources/>");
}

TEST_F(ExchangeTest, ResourceDocumentIsReplacedOnlyBySuccessfulDownloads) {
  // A 3000-byte run cycling through the alphabet, so any dropped or doubled read shows up as a
  // shifted letter.
  const std::string pattern = [] {
    std::string s;
    for (int i = 0; i < 3000; ++i) s += static_cast<char>('a' + i % 26);
    return s;
  }();
  struct Case {
    std::string answer;  // the gateway's answer, as scenario JSON
    bool ok;
    std::string document;  // the file afterwards
  };
  // Failed answers (non-200, a redirect, a body shorter than its Content-Length, or text that is
  // not HTTP) return false and leave the previous document untouched. The stored success holds GBK
  // bytes.
  const Case cases[] = {
      {R"({"body": "<Resources><Resource name=\"张三\"/></Resources>"})", true,
       "<Resources><Resource name=\"\xD5\xC5\xC8\xFD\"/></Resources>"},  // the answer's bytes as they came
      {R"({"status": 404, "body": "<Resources>not this</Resources>"})", false,
       "<Resources><Resource name=\"\xD5\xC5\xC8\xFD\"/></Resources>"},
      {R"({"status": 302, "body": "", "headers": [["Location", "/"]]})", false,
       "<Resources><Resource name=\"\xD5\xC5\xC8\xFD\"/></Resources>"},
      {R"({"body": "only this", "content_length": 5000})", false,  // cut off: no answer
       "<Resources><Resource name=\"\xD5\xC5\xC8\xFD\"/></Resources>"},
      {R"({"raw": "not HTTP\r\n\r\n"})", false, "<Resources><Resource name=\"\xD5\xC5\xC8\xFD\"/></Resources>"},
      {R"({"body": )" + Json(pattern) + R"(, "chunk_bytes": 100, "chunk_delay_ms": 1})", true, pattern},
      // The chunk with "<html>" ends the document; what came in whole chunks before it stays.
      {R"({"body": )" + Json(std::string(1500, 'x') + "<html>error</html>") + "}", true, std::string(1024, 'x')},
      {R"({"body": )" + Json(std::string(2048, 'y') + "<html>error</html>") + "}", true, std::string(2048, 'y')},
      {R"({"body": "<html><body>出错了</body></html>"})", true, ""},
  };
  std::string responses;
  for (const auto& c : cases) responses += std::string(responses.empty() ? "" : ", ") + c.answer;
  Start(R"({"oper": "getress", "responses": [)" + responses + "]}");
  const auto cache = home_ / "cache";
  const auto document = cache / "resources.xml";
  for (const auto& c : cases) {
    // Each call takes the next scripted answer. The document is checked after every case, so a
    // failure shows which answer left which bytes.
    EXPECT_EQ(DownloadResources(gateway_->Address(), "u1", document), c.ok) << c.answer.substr(0, 60);
    EXPECT_EQ(test::ReadFile(document), c.document) << c.answer.substr(0, 60);
    struct stat st {};
    ASSERT_EQ(stat(document.c_str(), &st), 0);
    // The permission bits must be 0600 after every case, failures included.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.answer.substr(0, 60);
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(cache)) ++files;
    // Exactly one entry in the cache directory, so no temporary file was left.
    EXPECT_EQ(files, 1u) << "no temporary file is left beside it: " << c.answer.substr(0, 60);
  }
  EXPECT_FALSE(DownloadResources({"gateway.test", "127.0.0.1", 1}, "u1", document)) << "an unreachable gateway";
  // The file still holds the empty document left by the last case.
  EXPECT_EQ(test::ReadFile(document), "");
}

TEST_F(ExchangeTest, StalledGatewayFailsBothQueriesWithinTheirLimit) {
  // Two routes that never answer, so neither query can get a reply.
  Start(R"({"oper": "prog", "response": {"stall": true}}, {"oper": "getress", "response": {"stall": true}})");
  const auto document = home_ / "cache" / "resources.xml";
  test::WriteFile(document, "previous");
  // On a clock that runs ahead, the minute a stalled send may take passes in seconds.
  bool failure = true, downloaded = true;
  std::thread prog([&] {
    test::FastClock clock;
    // Each thread installs its own context with a FastClock in the clock slot. The cancel slot
    // stays empty, so only a time limit can end the stalled send.
    ScopedExchangeContext context({nullptr, &clock, nullptr});
    failure = CheckVirtualIpFailure(gateway_->Address(), "u1");
  });
  std::thread resources([&] {
    test::FastClock clock;
    ScopedExchangeContext context({nullptr, &clock, nullptr});
    downloaded = DownloadResources(gateway_->Address(), "u1", document);
  });
  prog.join();
  resources.join();
  // A stalled virtual-IP query reads as no failure, a stalled download as false, and the old
  // document stays.
  EXPECT_FALSE(failure);
  EXPECT_FALSE(downloaded);
  EXPECT_EQ(test::ReadFile(document), "previous");
}

}  // namespace
}  // namespace tessaly::gateway

namespace tessaly::gateway {
namespace {

mode_t ModeOf(const std::filesystem::path& path) {
  struct stat st {};
  // lstat reports a symlink's own mode rather than its target's. A missing path gives 0, which
  // matches no expected mode.
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

size_t FilesIn(const std::filesystem::path& dir) {
  size_t files = 0;
  // Every entry counts, subdirectories included.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++files;
  return files;
}

TEST_F(ExchangeTest, KeyTypeListWireForm) {
  Start(R"({"path": "/usbkey_csp.conf", "response": {"body": "A#(csp)#\r\n"}})");
  const auto file = home_ / "config" / "usbkey_csp.conf";
  ASSERT_TRUE(DownloadCspConfig(gateway_->Address(), file));
  // The list is fetched by its own path with the agent "https post" and no cookie. It is stored
  // with mode 0600.
  EXPECT_EQ(gateway_->RawRequests().at(0),
            "GET /usbkey_csp.conf HTTP/1.1\r\nHost: gateway.test:" + std::to_string(gateway_->httpsPort()) +
                "\r\nUser-Agent: https post\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n");
  EXPECT_EQ(ModeOf(file), 0600u);
}

TEST_F(ExchangeTest, KeyTypeListIsReplacedOnlyByACompleteList) {
  const std::string text = "国密Key#(General Cryptographic Service Provider 23208)#\r\n";
  // Utf8ToGbk's text field gives the bytes the gateway sends and the file must hold.
  const std::string gbk = platform::Utf8ToGbk(text).text;  // as the gateway sends it
  // Sixty lines of about thirty bytes each, so the list spans many 300-byte chunks.
  const std::string long_list = [] {
    std::string s;
    for (int i = 0; i < 60; ++i) s += "Key" + std::to_string(i) + "#(Provider number " + std::to_string(i) + ")#\r\n";
    return s;
  }();
  struct Case {
    std::string answer;
    bool fresh;
    std::string file;  // afterwards
  };
  // Unlike the resource document, any "<html>" page fails the whole list, with or without a
  // Content-Length. The 1024 bytes before such a tag are not kept either.
  const Case cases[] = {
      {R"({"body": )" + Json(text) + "}", true, gbk},
      {R"({"status": 404, "body": "A#(x)#"})", false, gbk},
      {R"({"body": "A#(x)#", "content_length": 400})", false, gbk},  // cut off
      // An error page at status 200 is no list, with or without a length; what came before it neither.
      {R"({"body": "<html><body>错误</body></html>"})", false, gbk},
      {R"({"body": "<html><body>错误</body></html>", "content_length": null})", false, gbk},
      {R"({"body": )" + Json(std::string(1024, '#') + "<html>x</html>") + R"(, "content_length": null})", false, gbk},
      {R"({"body": )" + Json(long_list) + R"(, "chunk_bytes": 300})", true, long_list},
      {R"({"body": ""})", true, ""},
      {R"({"raw": "garbage\r\n\r\n"})", false, ""},
  };
  std::string responses;
  for (const auto& c : cases) responses += std::string(responses.empty() ? "" : ", ") + c.answer;
  Start(R"({"path": "/usbkey_csp.conf", "responses": [)" + responses + "]}");
  const auto config = home_ / "config";
  const auto file = config / "usbkey_csp.conf";
  for (const auto& c : cases) {
    // DownloadCspConfig is true only when the file was replaced.
    EXPECT_EQ(DownloadCspConfig(gateway_->Address(), file), c.fresh) << c.answer.substr(0, 60);
    EXPECT_EQ(test::ReadFile(file), c.file) << c.answer.substr(0, 60);
    EXPECT_EQ(FilesIn(config), 1u) << "no temporary file is left beside it: " << c.answer.substr(0, 60);
  }
  EXPECT_FALSE(DownloadCspConfig({"gateway.test", "127.0.0.1", 1}, file)) << "an unreachable gateway";
}

// The reply is held back 30 seconds. The fast clock lets the five-second limit pass quickly, and
// the old file stays.
TEST_F(ExchangeTest, KeyTypeListFromAStalledGatewayEndsAfterFiveSeconds) {
  Start(R"({"path": "/usbkey_csp.conf", "response": {"delay_ms": 30000, "body": "late#(x)#"}})");
  const auto file = home_ / "config" / "usbkey_csp.conf";
  test::WriteFile(file, "kept#(x)#");
  test::FastClock clock;
  ScopedExchangeContext context({nullptr, &clock, nullptr});
  EXPECT_FALSE(DownloadCspConfig(gateway_->Address(), file));
  EXPECT_EQ(test::ReadFile(file), "kept#(x)#");
}

TEST_F(ExchangeTest, DriverDownloadWireForm) {
  Start(R"({"path": "/sm1key.exe", "response": {"body": "#!/bin/sh\n"}})");
  const auto local = home_ / "appdata" / "sm1key.exe";
  // The driver download returns kFileDownloaded and writes into a directory the call itself
  // creates under the home.
  ASSERT_EQ(DownloadFile(gateway_->Address(), "/sm1key.exe", local), kFileDownloaded);
  const std::string request = gateway_->RawRequests().at(0);
  EXPECT_TRUE(request.starts_with("GET /sm1key.exe HTTP/1.1\r\nHost: gateway.test:" +
                                  std::to_string(gateway_->httpsPort()) + "\r\n"))
      << request;
  EXPECT_NE(request.find("\r\nUser-Agent:HttpClient\r\n"), std::string::npos) << "it replaces the agent's: " << request;
  EXPECT_EQ(request.find("https get"), std::string::npos) << request;
  EXPECT_NE(request.find("\r\nAccept: text/*\r\n"), std::string::npos) << request;
  // Exactly one request, so a download is sent once.
  EXPECT_EQ(gateway_->RawRequests().size(), 1u) << "one send";
}

TEST_F(ExchangeTest, DriverDownloadOutcomes) {
  std::string binary;
  // 5000 bytes stepping by 7 mod 256 cover every byte value, NUL, CR and LF included. Since '<'
  // plus 7 is not 'h', the run never spells "<html>".
  for (int i = 0; i < 5000; ++i) binary += static_cast<char>(i * 7 % 256);
  // The body travels as Base64 in "body_b64", since raw bytes cannot sit in the scenario JSON.
  // Each 3 bytes become 4 characters, and '=' pads a short final group.
  const std::string b64 = [&] {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < binary.size(); i += 3) {
      uint32_t n = static_cast<uint8_t>(binary[i]) << 16;
      if (i + 1 < binary.size()) n |= static_cast<uint8_t>(binary[i + 1]) << 8;
      if (i + 2 < binary.size()) n |= static_cast<uint8_t>(binary[i + 2]);
      out += kAlphabet[n >> 18 & 63];
      out += kAlphabet[n >> 12 & 63];
      out += i + 1 < binary.size() ? kAlphabet[n >> 6 & 63] : '=';
      out += i + 2 < binary.size() ? kAlphabet[n & 63] : '=';
    }
    return out;
  }();
  struct Case {
    std::string answer;
    int outcome;
    std::optional<std::string> file;  // nothing: no file is left
  };
  // Outcomes differ by kind: not served (404, 500), incomplete (shorter than Content-Length), send
  // failed (not HTTP). None of these leaves a file.
  const Case cases[] = {
      {R"({"body_b64": ")" + b64 + R"("})", kFileDownloaded, binary},
      {R"({"status": 404, "body": "not here"})", kFileNotServed, std::nullopt},
      {R"({"status": 500, "body": "broken"})", kFileNotServed, std::nullopt},
      {R"({"body": "MZ short", "content_length": 9000})", kFileIncomplete, std::nullopt},
      // The copy stops before the read that holds an error page: without a length what came before
      // it is the file; with one, the file is short of it.
      {R"({"body": )" + Json(std::string(2048, 'x') + "<html>oops</html>") + R"(, "content_length": null})",
       kFileDownloaded, std::string(2048, 'x')},
      {R"({"body": )" + Json(std::string(2048, 'x') + "<html>oops</html>") + "}", kFileIncomplete, std::nullopt},
      {R"({"body": "<html>error</html>", "content_length": null})", kFileDownloaded, ""},
      {R"({"body": "<html>error</html>"})", kFileIncomplete, std::nullopt},
      {R"({"body": ")" + std::string(3000, 'z') + R"(", "content_length": null, "chunk_bytes": 700})",
       kFileDownloaded, std::string(3000, 'z')},
      {R"({"raw": "garbage\r\n\r\n"})", kFileSendFailed, std::nullopt},
  };
  std::string responses;
  for (const auto& c : cases) responses += std::string(responses.empty() ? "" : ", ") + c.answer;
  Start(R"({"path": "/software/epass1000_windows_x86.exe", "responses": [)" + responses + "]}");
  const auto dir = home_ / "appdata";
  const auto local = dir / "epass1000_windows_x86.exe";
  for (const auto& c : cases) {
    // Removing the file first makes its presence afterwards depend on this call alone.
    std::filesystem::remove(local);
    EXPECT_EQ(DownloadFile(gateway_->Address(), "/software/epass1000_windows_x86.exe", local), c.outcome)
        << c.answer.substr(0, 60);
    EXPECT_EQ(std::filesystem::exists(local), c.file.has_value()) << c.answer.substr(0, 60);
    if (c.file) {
      EXPECT_EQ(test::ReadFile(local), *c.file) << c.answer.substr(0, 60);
      // A downloaded file is executable by its owner only, 0700, and so is its directory.
      EXPECT_EQ(ModeOf(local), 0700u) << c.answer.substr(0, 60);
    }
    EXPECT_EQ(ModeOf(dir), 0700u);
    EXPECT_EQ(FilesIn(dir), c.file ? 1u : 0u) << "no temporary file is left: " << c.answer.substr(0, 60);
  }
  // A path without a leading '/', or one holding CR LF, is refused as kFileBadPath.
  EXPECT_EQ(DownloadFile(gateway_->Address(), "software/x.exe", local), kFileBadPath);
  EXPECT_EQ(DownloadFile(gateway_->Address(), "/x.exe\r\nX: 1", local), kFileBadPath);
  EXPECT_EQ(DownloadFile({"gateway.test", "127.0.0.1", 1}, "/sm1key.exe", local), kFileSendFailed)
      << "an unreachable gateway";
}

TEST_F(ExchangeTest, DriverDownloadGoesOnlyIntoAPrivateDirectory) {
  Start(R"({"path": "/sm1key.exe", "response": {"body": "installer"}})");
  const auto shared = home_ / "shared";
  std::filesystem::create_directories(shared);
  // A directory anyone may write to is refused with kFileNotCreated, and nothing is written there.
  ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
  EXPECT_EQ(DownloadFile(gateway_->Address(), "/sm1key.exe", shared / "sm1key.exe"), kFileNotCreated);
  EXPECT_FALSE(std::filesystem::exists(shared / "sm1key.exe"));
  // A file that lies there already is replaced by a fresh one of its own mode.
  const auto dir = home_ / "appdata";
  test::WriteFile(dir / "sm1key.exe", "old");
  // The old file is 0666 inside a 0700 directory. It is replaced, and the new file has mode 0700
  // whatever the old one had.
  ASSERT_EQ(chmod((dir / "sm1key.exe").c_str(), 0666), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
  EXPECT_EQ(DownloadFile(gateway_->Address(), "/sm1key.exe", dir / "sm1key.exe"), kFileDownloaded);
  EXPECT_EQ(test::ReadFile(dir / "sm1key.exe"), "installer");
  EXPECT_EQ(ModeOf(dir / "sm1key.exe"), 0700u);
}

TEST_F(ExchangeTest, DriverDownloadFromAStalledGatewayEndsAfterFiveSeconds) {
  Start(R"({"path": "/sm1key.exe", "response": {"stall": true}})");
  test::FastClock clock;
  ScopedExchangeContext context({nullptr, &clock, nullptr});
  // A reply that never comes ends as kFileSendFailed once the fast clock passes the limit.
  EXPECT_EQ(DownloadFile(gateway_->Address(), "/sm1key.exe", home_ / "appdata" / "sm1key.exe"), kFileSendFailed);
}

TEST_F(ExchangeTest, DriverDownloadEndsWhenCalledOff) {
  Start(R"({"path": "/sm1key.exe", "response": {"stall": true}})");
  platform::CancelToken cancel;
  // The token is cancelled before either call, so both end at once without any clock, the download
  // with a negative result and the list with false.
  cancel.Cancel();
  ScopedExchangeContext context({&cancel, nullptr, nullptr});
  EXPECT_LT(DownloadFile(gateway_->Address(), "/sm1key.exe", home_ / "appdata" / "sm1key.exe"), 0);
  EXPECT_FALSE(DownloadCspConfig(gateway_->Address(), home_ / "config" / "usbkey_csp.conf"));
}

}  // namespace
}  // namespace tessaly::gateway

namespace tessaly::gateway {
namespace {

// Certificates and signatures over the sign material, made with the openssl command.
class Binding {
 public:
  // Two RSA-2048 self-signed certificates ("rsa", "other") and one P-256 EC certificate are
  // written as PEM and DER. Signatures are made over the sign material: MD5 with each RSA key, MD5
  // by "rsa" over the material plus ".", and SHA-256 with the EC key.
  Binding() {
    const std::string d = dir_.path().string();
    test::WriteFile(dir_ / "material.txt", std::string(hostid::kSignMaterial));
    test::WriteFile(dir_ / "other.txt", std::string(hostid::kSignMaterial) + ".");
    // ok_ is true only if the whole shell chain exits 0. The loop's "|| exit 1" stops at the first
    // failed RSA step.
    ok_ = test::RunShell(
              "cd '" + d + "' && for k in rsa other; do "
              "openssl req -x509 -newkey rsa:2048 -nodes -keyout $k.key -out $k.pem -subj /CN=$k -days 2 2>/dev/null "
              "&& openssl x509 -in $k.pem -outform DER -out $k.der || exit 1; done; "
              "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ec.key -out ec.pem "
              "-subj /CN=ec -days 2 2>/dev/null && openssl x509 -in ec.pem -outform DER -out ec.der && "
              "openssl dgst -md5 -sign rsa.key -out rsa.sig material.txt && "
              "openssl dgst -md5 -sign other.key -out other.sig material.txt && "
              "openssl dgst -md5 -sign rsa.key -out rsa-other.sig other.txt && "
              "openssl dgst -sha256 -sign ec.key -out ec.sig material.txt")
              .exitCode == 0;
  }
  bool ok() const { return ok_; }
  // Both accessors read the files the constructor made. Their names follow the key names used in
  // the shell script.
  std::string Der(const std::string& name) const { return test::ReadFile(dir_ / (name + ".der")); }
  std::string Sig(const std::string& name) const { return test::ReadFile(dir_ / (name + ".sig")); }

 private:
  test::TempDir dir_;
  bool ok_ = false;
};

// Base64 in lines of 64 characters, each ended by `eol`.
std::string Wrapped(const std::string& bytes, const std::string& eol) {
  // The same Base64 as the driver test. The flat text is then cut into 64-character lines, the
  // last one possibly shorter, each followed by eol, and empty input gives the empty string.
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string flat;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // Three bytes are packed big-endian into 24 bits. Each 6-bit group then indexes the alphabet,
    // and a missing byte's slot becomes '='.
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 2]);
    flat += kAlphabet[n >> 18 & 63];
    flat += kAlphabet[n >> 12 & 63];
    flat += i + 1 < bytes.size() ? kAlphabet[n >> 6 & 63] : '=';
    flat += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  std::string out;
  for (size_t i = 0; i < flat.size(); i += 64) out += flat.substr(i, 64) + eol;
  return out;
}

TEST_F(ExchangeTest, TheGatewayChecksTheCertificateBinding) {
  Binding made;
  ASSERT_TRUE(made.ok());
  std::string tampered = made.Sig("rsa");
  // Flipping one bit in the middle of the signature must be enough to make the check refuse it.
  tampered[tampered.size() / 2] ^= 0x01;
  struct Case {
    std::string name;
    std::string body;
    std::string binding;  // as the gateway's log records it
  };
  // The body holds the wrapped Base64 of the certificate and signature, each URL-encoded.
  auto body = [](const std::string& cert, const std::string& sig) {
    return "cert=" + UrlEncode(cert) + "&sig=" + UrlEncode(sig);
  };
  // Only a genuine RSA signature over the exact material by the certificate's own key is verified,
  // in LF or CR LF lines, with or without a leading break. The account login carries no binding,
  // so the log records "absent".
  const Case cases[] = {
      {"LF lines after a line break", body("\n" + Wrapped(made.Der("rsa"), "\n"), Wrapped(made.Sig("rsa"), "\n")),
       "verified"},
      {"CR LF lines", body(Wrapped(made.Der("rsa"), "\r\n"), Wrapped(made.Sig("rsa"), "\r\n")), "verified"},
      {"one flipped bit", body("\n" + Wrapped(made.Der("rsa"), "\n"), Wrapped(tampered, "\n")), "refused"},
      {"another key's signature", body("\n" + Wrapped(made.Der("rsa"), "\n"), Wrapped(made.Sig("other"), "\n")),
       "refused"},
      {"a signature of another text", body(Wrapped(made.Der("rsa"), "\n"), Wrapped(made.Sig("rsa-other"), "\n")),
       "refused"},
      {"a key that is not RSA", body(Wrapped(made.Der("ec"), "\n"), Wrapped(made.Sig("ec"), "\n")), "refused"},
      {"no Base64", body("not a certificate!", Wrapped(made.Sig("rsa"), "\n")), "refused"},
      {"an empty signature", body(Wrapped(made.Der("rsa"), "\n"), ""), "refused"},
      {"an account login", "oper=login2&username=u&passwd=p&chkCode=5174&strCode=5174", "absent"},
  };
  std::string requests;
  // The checked route answers with a redirect not at position 0 unless the binding is refused, in
  // which case it answers with an alert page. The second route has no check at all.
  Start(R"({"method": "POST", "path": "/cgi-bin/main.cgi", "response": {"body": "x main.cgi?oper=tomain"},
           "check_binding": {"refused": {"body": "<html><script>alert('证书绑定校验失败');</script>"}}},
          {"method": "POST", "path": "/cgi-bin/other.cgi", "response": {"body": "unchecked"}})");
  for (const auto& c : cases) {
    // Outcome 0 means the exchange itself succeeded. The refusal shows only in the answer text,
    // which ClassifyLogin turns into kAlert.
    auto answer = PostLogin(gateway_->Address(), "Content-Type: application/x-www-form-urlencoded\r\n", c.body,
                            kAnswerText, std::nullopt);
    ASSERT_EQ(answer.outcome, 0) << c.name;
    EXPECT_EQ(ClassifyLogin(answer.text), c.binding == "refused" ? LoginClass::kAlert : LoginClass::kLoggedIn)
        << c.name;
  }
  // The tampered-signature body is sent to the unchecked route and is answered normally.
  auto unchecked = PostLogin(gateway_->Address(), "", cases[2].body, kAnswerText, std::nullopt, "/cgi-bin/other.cgi");
  EXPECT_EQ(unchecked.text, "unchecked") << "a route without the check answers whatever was signed";

  std::vector<std::string> lines;
  std::string log = gateway_->Log();
  // The log is split at each '\n'. Text after the last newline is not a line.
  for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(log.substr(at, end - at));
  // One log line per checked request plus one for the unchecked request, in send order.
  ASSERT_EQ(lines.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_NE(lines[i].find("\"binding\": \"" + cases[i].binding + "\""), std::string::npos) << cases[i].name;
  // The unchecked route's line has no binding field at all.
  EXPECT_EQ(lines.back().find("\"binding\""), std::string::npos);
}

}  // namespace
}  // namespace tessaly::gateway
