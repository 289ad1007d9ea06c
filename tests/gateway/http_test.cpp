// The request layer against the test gateway: the bytes on the wire, reading answers, time
// limits, downloads and bad answers.
#include "gateway/http.h"

#include <gtest/gtest.h>

#include "gateway/conventions.h"
#include "gateway/trust.h"
#include "platform/textconv.h"
#include "support/recording_boxes.h"
#include "support/test_gateway.h"

namespace tessaly::gateway {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using test::TestGateway;

constexpr const char* kScenario = R"({"routes": [
  {"method": "POST", "path": "/cgi-bin/main.cgi", "response": {"body": "登录成功",
     "headers": [["Set-Cookie", "SessionId=abc"], ["Set-Cookie", "UserName=张三"]]}},
  {"oper": "bigheaders", "response": {"body": "ok", "header_padding": 3072,
     "headers": [["Set-Cookie", "SessionId=big"]]}},
  {"oper": "hugeheaders", "response": {"body": "ok", "header_padding": 70000}},
  {"oper": "tenmegheaders", "response": {"body": "ok", "header_padding": 10000000}},
  {"oper": "giantline", "response": {"body": "ok", "header_line_bytes": 10000000}},
  {"oper": "pieces", "response": {"body_b64": "PIECES", "chunk_bytes": 7, "chunk_delay_ms": 1}},
  {"oper": "short", "response": {"body": "short answer"}},
  {"oper": "nul", "response": {"body_b64": "YWJjAGRlZg=="}},
  {"oper": "stall", "response": {"stall": true}},
  {"oper": "garbage", "response": {"raw": "this is not HTTP at all\r\n\r\n"}},
  {"oper": "closeinheaders", "response": {"body": "x", "close_in_headers": true,
     "headers": [["Set-Cookie", "A=1"], ["Set-Cookie", "B=2"]]}},
  {"oper": "endless", "response": {"endless_body": true, "content_length": null}},
  {"path": "/files/good.conf", "response": {"body_b64": "GOOD"}},
  {"path": "/files/nolength.conf", "response": {"body_b64": "GOOD", "content_length": null}},
  {"path": "/files/error-page", "response": {"body_b64": "ERRORPAGE"}},
  {"path": "/files/error-page-nolength", "response": {"body_b64": "ERRORPAGE", "content_length": null}},
  {"path": "/files/cut", "response": {"body": "only this", "content_length": 5000}},
  {"path": "/files/missing", "response": {"status": 404, "reason": "Not Found", "body": "no"}}
]})";

// Builds n bytes cycling through the lowercase alphabet, so Pattern(28) is "abc…z" followed by
// "ab"; a prefix of a longer pattern equals the shorter pattern, which the ReadText cases rely on.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Standard Base64 with '=' padding; the loop consumes whole 3-byte groups and the tail handles one
// or two leftover bytes, e.g. a 2-byte input gives three letters and one '=', a 1-byte input two
// letters and "==".
std::string Base64(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // Each char goes through uint8_t first so bytes such as 0xff do not sign-extend into the
    // higher bits of v.
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 | static_cast<uint8_t>(bytes[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[v >> k & 63];
  }
  if (i < bytes.size()) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | (i + 1 < bytes.size() ? static_cast<uint8_t>(bytes[i + 1]) << 8 : 0);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += i + 1 < bytes.size() ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

// A binary file with NULs, and an error page after 3000 bytes of it.
const std::string kGoodFile = Pattern(5000) + std::string("\0\x01\xff", 3) + "end";
// Its first 3000 bytes match kGoodFile, so only the tail tells the two apart.
const std::string kErrorPage = Pattern(3000) + "<html><body>500 Internal Server Error</body></html>";

// Turns the placeholder markers in the route table into real Base64 before the gateway loads it.
std::string Scenario() {
  std::string s = kScenario;
  auto put = [&](const std::string& marker, const std::string& bytes) {
    // at + 1 skips the opening quote so the quotes stay around the encoded bytes; the loop repeats
    // until no quoted marker remains, covering markers used by more than one route.
    for (size_t at; (at = s.find("\"" + marker + "\"")) != std::string::npos;) s.replace(at + 1, marker.size(), Base64(bytes));
  };
  put("PIECES", Pattern(5000));
  put("GOOD", kGoodFile);
  put("ERRORPAGE", kErrorPage);
  return s;
}

class HttpTest : public ::testing::Test {
 protected:
  // One gateway serves the whole suite; tests tell their traffic apart through before_ rather than
  // by restarting it.
  static void SetUpTestSuite() { gateway_ = new TestGateway({Scenario()}); }
  static void TearDownTestSuite() {
    delete gateway_;
    gateway_ = nullptr;
  }

  // Runs before each test, after home_ and env_ have pointed TESSALY_HOME at a fresh directory, so
  // the pin lands in this test's own store.
  void SetUp() override {
    ASSERT_TRUE(gateway_->running());
    // This gateway is already trusted, so no test here prompts.
    ASSERT_TRUE(TrustStore::FromEnvironment().Pin("gateway.test", gateway_->httpsPort(), gateway_->Fingerprint()));
    // Snapshot of how many requests the gateway had already seen, the cut point Requests() uses.
    before_ = gateway_->RawRequests().size();
  }

  // Every request is opened with OptionSet::kSecure; the agent string chooses the User-Agent line
  // checked in the byte-for-byte tests.
  std::unique_ptr<HttpRequest> Open(const std::string& method, const std::string& object,
                                    const char* agent = kAgentHttpsPost) {
    auto session = HttpSession::Open(agent);
    auto connection = HttpConnection::Connect(*session, gateway_->Address());
    return HttpRequest::Open(*connection, method, object, OptionSet::kSecure);
  }
  // The requests this test made.
  std::vector<std::string> Requests() const {
    auto all = gateway_->RawRequests();
    // Drops the requests of earlier tests by skipping the first before_ entries.
    return {all.begin() + static_cast<long>(before_), all.end()};
  }
  // The total count of requests the gateway has recorded, used to name the latest one to
  // AnswerHead.
  int LastRequestNumber() const { return static_cast<int>(gateway_->RawRequests().size()); }

  // Declared before env_ on purpose: members initialise in declaration order and env_ reads
  // home_.path().
  TempDir home_;
  test::ScopedEnv env_{"TESSALY_HOME", home_.path().string()};
  // Records every message box instead of showing it and answers each with kNo; tests inspect
  // boxes() afterwards.
  test::RecordingMessageBoxes boxes_{platform::MbAnswer::kNo};
  size_t before_ = 0;
  static TestGateway* gateway_;
};

TestGateway* HttpTest::gateway_ = nullptr;

// Covers the login POST: header replacement, Host with port, Content-Length, and the body passed
// through untouched.
TEST_F(HttpTest, LoginShapedPostGoesOutByteForByte) {
  auto request = Open("POST", "/cgi-bin/main.cgi");
  ASSERT_TRUE(request);
  const std::string block = "Content-Type: application/x-www-form-urlencoded\r\nCookie: loginMode=0\r\n";
  ASSERT_TRUE(request->AddHeaders(block, HeaderMode::kAddReplace));
  ASSERT_TRUE(request->AddHeaders(block, HeaderMode::kAddReplace)) << "the send adds the block again";
  // The user name goes out as GBK bytes and the spaces, '+' and '%' are not encoded by Send, as
  // the exact comparison below proves.
  const std::string body = "username=" + platform::Utf8ToGbk("张三").text + "&password=p w+%&x";
  ASSERT_EQ(request->Send(body), kExchangeOk);

  auto sent = Requests();
  ASSERT_EQ(sent.size(), 1u);
  // Header order is fixed: request line, Host with the HTTPS port, User-Agent, the added block
  // once, then Content-Length.
  EXPECT_EQ(sent[0], "POST /cgi-bin/main.cgi HTTP/1.1\r\n"
                     "Host: gateway.test:" + std::to_string(gateway_->httpsPort()) + "\r\n"
                     "User-Agent: https post\r\n"
                     "Content-Type: application/x-www-form-urlencoded\r\n"
                     "Cookie: loginMode=0\r\n"
                     "Content-Length: " + std::to_string(body.size()) + "\r\n"
                     "\r\n" + body);
  std::string text;
  // ReadText is limited to kLoginAnswerText bytes and returns the raw GBK body, hence the
  // conversion before comparing.
  ASSERT_TRUE(request->ReadText(kLoginAnswerText, text));
  EXPECT_EQ(platform::GbkToUtf8(text).text, "登录成功");
  EXPECT_NE(gateway_->Log().find("\"sni\": \"gateway.test\""), std::string::npos) << "SNI names the typed host";
}

// With kAdd, adding the same block twice must still send each header once.
TEST_F(HttpTest, EachHeaderGoesOutOnceAndNoOtherHeaders) {
  const std::string block = "Content-Type: application/x-www-form-urlencoded\r\nCookie: SessionId=1\r\n";
  auto keepalive = Open("POST", "/cgi-bin/type.cgi");
  ASSERT_TRUE(keepalive->AddHeaders(block, HeaderMode::kAdd));
  ASSERT_TRUE(keepalive->AddHeaders(block, HeaderMode::kAdd));
  const std::string bigBody(2 * 1024 * 1024, 'b');  // big enough for libcurl to want "Expect: 100-continue"
  ASSERT_EQ(keepalive->Send(bigBody), kExchangeOk);

  auto get = Open("GET", "/cgi-bin/main.cgi?oper=short", kAgentHttpsGet);
  ASSERT_TRUE(get->AddHeaders("Accept: text/*\r\n", HeaderMode::kAddReplace));
  ASSERT_EQ(get->Send(), kExchangeOk);

  auto sent = Requests();
  ASSERT_EQ(sent.size(), 2u);
  // Only the header block is compared; find locates the blank line and + 4 keeps it.
  const std::string head = sent[0].substr(0, sent[0].find("\r\n\r\n") + 4);
  // No Expect line appears even for the 2 MiB body, and Content-Length is 2097152, that body's
  // exact size.
  EXPECT_EQ(head, "POST /cgi-bin/type.cgi HTTP/1.1\r\n"
                  "Host: gateway.test:" + std::to_string(gateway_->httpsPort()) + "\r\n"
                  "User-Agent: https post\r\n"
                  "Content-Type: application/x-www-form-urlencoded\r\n"
                  "Cookie: SessionId=1\r\n"
                  "Content-Length: 2097152\r\n\r\n");
  // Nothing but the body follows the header block.
  EXPECT_EQ(sent[0].size(), head.size() + bigBody.size());
  EXPECT_EQ(sent[1], "GET /cgi-bin/main.cgi?oper=short HTTP/1.1\r\n"
                     "Host: gateway.test:" + std::to_string(gateway_->httpsPort()) + "\r\n"
                     "User-Agent: https get\r\n"
                     "Accept: text/*\r\n\r\n");
  // A header line without a colon is refused.
  EXPECT_FALSE(keepalive->AddHeaders("no colon here\r\n", HeaderMode::kAdd));
}

// The padded answer head is larger than 3072 bytes, so QueryRawHeaders must return it whole and
// unchanged.
TEST_F(HttpTest, RawHeaderBlockIsReadWhole) {
  auto request = Open("GET", "/cgi-bin/main.cgi?oper=bigheaders");
  ASSERT_EQ(request->Send(), kExchangeOk);
  std::string head;
  ASSERT_TRUE(request->QueryRawHeaders(head));
  EXPECT_GT(head.size(), 3072u);
  EXPECT_EQ(head, gateway_->AnswerHead(LastRequestNumber())) << "status line first, exactly as sent";
  EXPECT_EQ(request->StatusCode(), 200);
  // ContentLength is the header text, "2" for the body "ok".
  EXPECT_EQ(request->ContentLength(), "2");
}

// ReadText gives at most n bytes: the whole body when it is shorter, n bytes from an endless body,
// and text up to the first NUL.
TEST_F(HttpTest, AnswerTextIsTheFirstBytesOfTheBody) {
  struct Case {
    const char* oper;
    size_t n;
    std::string text;
  };
  const Case cases[] = {
      {"pieces", 1024, Pattern(1024)},    // arrives in 7-byte pieces
      {"pieces", 10240, Pattern(5000)},   // the body ends first
      {"short", 1024, "short answer"},
      {"nul", 1024, "abc"},               // cut at a NUL
      {"endless", 1024, std::string(1024, 'x')},
  };
  for (const auto& c : cases) {
    auto request = Open("GET", std::string("/cgi-bin/main.cgi?oper=") + c.oper);
    ASSERT_EQ(request->Send(), kExchangeOk) << c.oper;
    std::string text;
    ASSERT_TRUE(request->ReadText(c.n, text)) << c.oper;
    EXPECT_EQ(text, c.text) << c.oper;
  }
}

// Each bad answer must fail at a known step, and a failed head query leaves head empty.
TEST_F(HttpTest, BadAnswersFailAtTheRightStep) {
  struct Case {
    const char* oper;
    int send;
    bool readable;
  };
  const Case cases[] = {
      {"garbage", kSendFailed, false},
      {"closeinheaders", kSendFailed, false},
      {"hugeheaders", kExchangeOk, false},    // answered, but the block is over 64 KiB
      {"tenmegheaders", kExchangeOk, false},
  };
  for (const auto& c : cases) {
    auto request = Open("GET", std::string("/cgi-bin/main.cgi?oper=") + c.oper);
    EXPECT_EQ(request->Send(), c.send) << c.oper;
    std::string head, text;
    EXPECT_EQ(request->QueryRawHeaders(head), c.readable) << c.oper;
    EXPECT_EQ(request->ReadText(1024, text), c.readable) << c.oper;
    EXPECT_EQ(head, "") << c.oper;
  }
  // One header line of 10 MB: the exchange fails, at the send or at the read, and nothing hangs.
  auto giant = Open("GET", "/cgi-bin/main.cgi?oper=giantline");
  std::string head;
  // Either step may reject the 10 MB line; the test only requires that one does.
  EXPECT_TRUE(giant->Send() != kExchangeOk || !giant->QueryRawHeaders(head));
}

// The stalled route never answers, so Send must give up at its 300 ms limit well under the 5 s
// bound.
TEST_F(HttpTest, WatchedSendIsAbortedAtItsLimit) {
  auto request = Open("GET", "/cgi-bin/main.cgi?oper=stall");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(request->Send({}, 300ms), kSendFailed);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 5s);
  // The error text must name the limit.
  EXPECT_NE(request->error().find("300 ms"), std::string::npos) << request->error();
  std::string text;
  EXPECT_FALSE(request->ReadText(1024, text));
  // Exactly one request reached the gateway.
  EXPECT_EQ(Requests().size(), 1u) << "the request was sent, the answer never came";
}

// The target starts as "previous"; a failing case must leave it so, a good one must leave exactly
// kGoodFile.
TEST_F(HttpTest, DownloadsReplaceTheTargetOnlyWhenWhole) {
  TempDir dir;
  const auto target = dir / "client.conf";
  const std::string base = "https://gateway.test:" + std::to_string(gateway_->httpsPort());
  test::WriteFile(target, "previous");
  struct Case {
    const char* path;
    bool ok;
  };
  const Case cases[] = {
      {"/files/error-page", false},           // an error page stops the copy
      {"/files/error-page-nolength", false},  // with or without Content-Length
      {"/files/cut", false},                  // fewer bytes than Content-Length
      {"/files/missing", false},              // 404
      {"/files/nolength.conf", true},
      {"/files/good.conf", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DownloadGatewayFile(gateway_->Address(), base + c.path, target), c.ok) << c.path;
    EXPECT_EQ(test::ReadFile(target), c.ok ? kGoodFile : "previous") << c.path;
    // Reset after each success so the next failing case can show the target untouched.
    if (c.ok) test::WriteFile(target, "previous");
  }
  // Only the target remains in dir, so no partial file survives any case.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "no temporary file is left";
  // None of these download failures shows a message box.
  EXPECT_TRUE(boxes_.boxes().empty());
}

// The URL's host is ignored for the connection; the gateway address is used and its name is what
// gets verified.
TEST_F(HttpTest, DownloadGoesToTheGatewayAddressNotTheUrlHost) {
  TempDir dir;
  // The URL names another host; the file still comes from the gateway, verified as gateway.test.
  const std::string url = "https://192.0.2.1:" + std::to_string(gateway_->httpsPort()) + "/files/good.conf";
  EXPECT_TRUE(DownloadGatewayFile(gateway_->Address(), url, dir / "f"));
  EXPECT_EQ(test::ReadFile(dir / "f"), kGoodFile);
}

TEST_F(HttpTest, EndlessBodiesEndTheDownload) {
  TempDir dir;
  auto request = Open("GET", "/cgi-bin/main.cgi?oper=endless", kAgentHttpsGet);
  ASSERT_EQ(request->Send(), kExchangeOk);
  // With no expected length and a cap of 1 << 20, that is 1048576 bytes, the endless body must
  // fail the read.
  EXPECT_FALSE(ReadBodyToFile(*request, dir / "f", std::nullopt, 1 << 20));
  // A failed read leaves no file behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "f"));
}

// Unlike failed transfers, a URL that cannot be parsed or uses another scheme shows one box per
// call.
TEST_F(HttpTest, DownloadSetupFailuresAreShown) {
  TempDir dir;
  EXPECT_FALSE(DownloadGatewayFile(gateway_->Address(), "not a url", dir / "f"));
  EXPECT_FALSE(DownloadGatewayFile(gateway_->Address(), "ftp://gateway.test/x", dir / "f"));
  auto boxes = boxes_.boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].text, "URL解析出错！");
  EXPECT_EQ(boxes[0].caption, "SSL VPN");
}

TEST(Conventions, UrlEncode) {
  // Only ASCII letters and digits pass through; every other byte becomes '%' and two uppercase hex
  // digits.
  EXPECT_EQ(UrlEncode("a b+c\n"), "a%20b%2Bc%0A");
  EXPECT_EQ(UrlEncode("\r\n"), "%0D%0A");
  EXPECT_EQ(UrlEncode("AZaz09"), "AZaz09");
  EXPECT_EQ(UrlEncode("-_.~/=&"), "%2D%5F%2E%7E%2F%3D%26");
  std::string high;
  for (int b = 0x80; b <= 0xFF; ++b) high += static_cast<char>(b);
  std::string encoded = UrlEncode(high);
  // Each of the 128 bytes from 0x80 to 0xFF becomes three characters: 384 in all.
  EXPECT_EQ(encoded.size(), 3u * 128);
  EXPECT_EQ(encoded.substr(0, 6), "%80%81");
  EXPECT_EQ(encoded.substr(encoded.size() - 3), "%FF");
}

TEST(Conventions, TextHelpers) {
  EXPECT_EQ(AnsiToUtf8("\xCC\xE1\xCA\xBE"), "提示");
  // HeaderValue stops at the first CR or LF, so a value cannot carry a second header line.
  EXPECT_EQ(HeaderValue("abc\r\nSet-Cookie: x"), "abc");
  EXPECT_EQ(HeaderValue("abc\ndef"), "abc");
  EXPECT_EQ(HeaderValue("plain"), "plain");
}

}  // namespace
}  // namespace tessaly::gateway
