// The SMS second factor through tessaly-cli: the code asked for, posted, asked again, resent.
#include <gtest/gtest.h>

#include "platform/process.h"
#include "road/road_support.h"
#include "support/netns.h"
#include "support/test_gateway.h"

namespace tessaly {
namespace {

using test::LoginOk;
using test::RoadScenario;

// The login answer that asks for the SMS code: only the UserName and LoginMode=2 cookies, no
// session. It is the scenario's login in every test here.
constexpr const char* kSmsPrompt = R"({"headers": [["Set-Cookie", "UserName=u1; path=/"], ["Set-Cookie", "LoginMode=2; path=/"]],
    "body": "<html><p>VPN开启了短信校验<br>短信校验码已经发往您的手机</p></html>"})";

class SmsTest : public test::RoadTest {
 protected:
  // phone is the phone.cgi route's text after its path, either a "response" or a "responses" list
  // served in turn; sendsms is the answer to the resend query.
  void Start(const std::string& phone, const std::string& sendsms = R"({"body": "ok"})") {
    RoadScenario s;
    s.login = kSmsPrompt;
    std::string json = s.Json();
    // The SMS routes go first: phone.cgi and the sendsms query.
    json.replace(json.find("\"routes\": [") + 11, 0,
                 R"({"path": "/cgi-bin/phone.cgi", )" + phone + R"(}, {"oper": "sendsms", "response": )" + sendsms + "},");
    StartGateway(json);
  }
  // setsid runs the command in a new session without a controlling terminal, so the code can only
  // come from standard input.
  test::CommandResult Connect(const std::string& stdinLines, const std::string& args = "--sms-code-stdin --duration 1") {
    return RoadTest::Connect(stdinLines, "--gateway " + Gateway() + " --user u1 --password-stdin" + Pin() + " " + args,
                             "setsid ");
  }
  // Callers end the prefix with a space so that only that exact path or query matches.
  std::vector<std::string> Requests(const std::string& start) const {
    std::vector<std::string> out;
    for (const auto& r : gateway_->RawRequests())
      if (r.starts_with(start)) out.push_back(r);
    return out;
  }
};

TEST_F(SmsTest, CodeAskedAgainThenAccepted) {
  // phone.cgi asks again on the first code and logs in on the second; on standard input, "resend"
  // asks for a new SMS, then 123 and 456 are the two codes.
  Start(std::string(R"("responses": [)") + kSmsPrompt + ", " + LoginOk("SessionId=s-9; Version=1.0.10; PassWord=t") + "]");
  auto r = Connect("pw\\nresend\\n123\\n456\\n");
  EXPECT_EQ(r.exitCode, 0) << r.out << test::ReadFile(home_ / "stderr");
  EXPECT_NE(r.out.find("message [SSL VPN] 短信已成功发送，请注意查收\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("balloon [SSL VPN客户端] SSL隧道客户端成功启动！\n"), std::string::npos);
  auto resend = Requests("GET /cgi-bin/main.cgi?oper=sendsms ");
  ASSERT_EQ(resend.size(), 1u);
  EXPECT_NE(resend[0].find("\r\nAccept: text/*\r\nCookie: UserName=u1; CharSet=encode_utf8;  \r\n"), std::string::npos)
      << resend[0];
  auto posts = Requests("POST /cgi-bin/phone.cgi ");
  ASSERT_EQ(posts.size(), 2u) << "the gateway asked again, and the code was asked for again";
  EXPECT_NE(posts[0].find("Cookie: UserName=u1; loginMode=2; \r\n"), std::string::npos) << posts[0];
  EXPECT_TRUE(posts[0].ends_with("\r\n\r\npasswd=123"));
  EXPECT_TRUE(posts[1].ends_with("\r\n\r\npasswd=456"));
}

TEST_F(SmsTest, AWrongCodeShowsTheAlert) {
  // One body carries both the alert and the prompt, so the prompt alone cannot decide the outcome.
  Start(R"("response": {"body": "<html><script>alert('校验码错误');</script><p>VPN开启了短信校验<br>短信校验码已经发往您的手机</p>"})");
  auto r = Connect("pw\\n999\\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("message [警告] 校验码错误\n"), std::string::npos) << "the alert wins over the prompt: " << r.out;
}

TEST_F(SmsTest, AFailedResendSaysSo) {
  // The code's answer comes late enough for the resend's failure to be told first.
  Start(R"("response": {"body": "x", "delay_ms": 2000})", R"({"status": 500, "body": "no"})");
  auto r = Connect("pw\\nresend\\n1\\n");
  EXPECT_NE(r.out.find("message [SSL VPN] 短信发送失败，请与管理员联系！\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("message [警告] 用户认证失败，未知错误！\n"), std::string::npos);
  EXPECT_EQ(r.exitCode, 1);
}

TEST_F(SmsTest, NoWayToAskGivesUpClearly) {
  Start(R"("response": {"body": "x"})");
  auto r = Connect("pw\\n", "--duration 1");  // no --sms-code-stdin, and setsid leaves no terminal
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(test::ReadFile(home_ / "stderr").find("SMS code"), std::string::npos);
  // Without a code, nothing is posted to phone.cgi.
  EXPECT_TRUE(Requests("POST /cgi-bin/phone.cgi ").empty());
}

}  // namespace
}  // namespace tessaly
