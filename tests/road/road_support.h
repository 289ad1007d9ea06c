#pragma once
// A gateway scenario for the whole login road, with parts to change per test, and the fixture the
// road's tests share.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "platform/process.h"
#include "support/netns.h"
#include "support/package_processes.h"
#include "support/test_gateway.h"

namespace tessaly::test {

// A login answer that logs in, with these Set-Cookie values ("Name=value" each).
inline std::string LoginOk(const std::string& cookies) {
  std::string headers;
  size_t at = 0;
  while (at < cookies.size()) {
    size_t end = cookies.find(' ', at);
    std::string one = cookies.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!one.empty()) headers += std::string(headers.empty() ? "" : ", ") + R"(["Set-Cookie", ")" + one + R"(; path=/"])";
    at = end == std::string::npos ? cookies.size() : end + 1;
  }
  return R"({"headers": [)" + headers + R"(], "body": "<html><script>location='main.cgi?oper=tomain';</script></html>"})";
}

struct RoadScenario {
  std::string version = R"({"body": "1.0.4.1\r\n"})";
  std::string installer = R"({"status": 404, "body": "none"})";
  std::string codeType = R"({"body": "McodeType=7;"})";
  std::string login = R"({"headers": [["Set-Cookie", "UserName=u1; path=/"], ["Set-Cookie", "PassWord=tunnel-pw; path=/"],
      ["Set-Cookie", "SessionId=s-1; path=/"], ["Set-Cookie", "Version=1.0.10; path=/"]],
      "body": "<html><script>location='main.cgi?oper=tomain';</script></html>"})";
  std::string notice = R"({"body": "维护通知\n今晚升级#####"})";
  std::string keepalive = R"("responses": [{"body": "00\r\n\r\n"}])";  // the route's answers
  std::string clientConf;  // empty: the gateway's tunnel side serves its own
  std::string tcpapp = R"({"body": "1\n"})";  // the TLS mode query: "1" runs the tunnel over TCP
  std::string package = R"({"body_file": ")" TESSALY_PACKAGE_INSTALLER R"("})";  // the tunnel package's installer
  std::string progress = R"({"body": "<html>ok</html>"})";  // the virtual address query
  std::string resources = R"({"body": "<?xml version=\"1.0\" encoding=\"GBK\"?><Resources>)"
                          R"(<Resource name=\"内网\"><resType>1</resType><serverMask>255.255.0.0</serverMask>)"
                          R"(<serverURL>10.20.0.0</serverURL></Resource>)"
                          R"(<Resource name=\"OA\"><resType>2</resType><protocol>TCP</protocol>)"
                          R"(<serverURL>oa.example.com</serverURL><serverPort>80</serverPort></Resource>)"
                          R"(<Resource name=\"mail\"><resType>4</resType><serverIP>10.20.0.25</serverIP>)"
                          R"(<serverPort>25</serverPort><proxyIP>127.0.0.1</proxyIP><proxyPort>10025</proxyPort></Resource>)"
                          R"(</Resources>"})";
  std::string extraRoutes;  // routes before all others, each followed by a comma


  std::string Json() const {
    return R"({"routes": [)" + extraRoutes + R"(
      {"path": "/software/sslclient_windows_x86.ver", "response": )" + version + R"(},
      {"path": "/software/sslclient_windows_x86.exe", "response": )" + installer + R"(},
      {"oper": "getctype", "response": )" + codeType + R"(},
      {"oper": "getnoti", "response": )" + notice + R"(},
      {"oper": "logout", "response": {"body": "bye"}},
      {"oper": "tcpapp", "response": )" + tcpapp + R"(},
      {"oper": "prog", "response": )" + progress + R"(},
      {"oper": "getress", )" + (resources.starts_with("\"responses\"") ? resources : R"("response": )" + resources) + R"(},
      {"method": "POST", "path": "/cgi-bin/main.cgi", )" + (login.starts_with("\"responses\"") ? login : R"("response": )" + login) + R"(},
      {"path": "/cgi-bin/type.cgi", )" + keepalive + R"(},
      )" + (clientConf.empty() ? "" : R"({"path": "/client.conf", "response": )" + clientConf + R"(},)") + R"(
      {"path": "/sslvpn.exe", "response": )" + package + R"(}
    ]})";
  }
};

// Each test in a network namespace of its own when root (the tunnel is real then), with
// its own state and client root, and no tunnel process left behind.
class RoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() == 0) {
      ASSERT_TRUE(EnterFreshNetworkNamespace());
    }
    std::filesystem::create_directories(client_ / "config");
  }
  void TearDown() override {
    EndPackageProcesses(InstalledPackageDir(home_.path()));  // only what this test installed
  }
  // As root the gateway has its tunnel side, so the tunnel of a login comes up for real.
  void StartGateway(const std::string& json) {
    TestGateway::Options options;
    options.scenarioJson = json;
    options.tunnel = geteuid() == 0;
    gateway_.emplace(options);
    ASSERT_TRUE(gateway_->running());
  }
  // tessaly-cli connect with this test's state, the password (and more lines) on standard input
  // and the gateway's certificate pinned; standard error goes to home/stderr.
  CommandResult Connect(const std::string& stdinLines, const std::string& args, const std::string& prefix = "") {
    std::string env = "TESSALY_HOME='" + home_.path().string() + "' TESSALY_CLIENT_ROOT='" + client_.path().string() + "' ";
    return RunShell("printf '" + stdinLines + "' | " + env + prefix + "'" TESSALY_CLI "' connect " + args +
                    " 2>'" + (home_ / "stderr").string() + "'");
  }
  std::string Gateway() const { return "localhost:" + std::to_string(gateway_->httpsPort()); }
  std::string Pin() const { return " --servercert sha256:" + gateway_->Fingerprint(); }
  int Count(const std::string& what) const {
    int n = 0;
    for (const auto& r : gateway_->RawRequests()) n += r.find(what) != std::string::npos;
    return n;
  }

  TempDir home_, client_;
  std::optional<TestGateway> gateway_;
};

}  // namespace tessaly::test
