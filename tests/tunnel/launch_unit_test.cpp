// The pieces of a launch that need no gateway: proxy line, TLS decision, command line.
#include <gtest/gtest.h>

#include "support/test_util.h"
#include "tunnel/cleanup.h"
#include "tunnel/launch.h"

namespace tessaly::tunnel {
namespace {

// Current-user registry key under which the proxy cases write ProxyEnable and ProxyServer.
constexpr const char* kSettings = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// ProxyLine builds one config line from the proxy settings. An http= entry wins wherever it sits;
// otherwise socks= gives a socks-proxy line, and a bare host:port counts as HTTP. Nothing comes
// back when the proxy is off or unset, when no http= or socks= entry exists, or when the port is
// missing.
TEST(ProxyLine, FromTheInternetSettings) {
  struct Case {
    std::optional<uint32_t> enable;
    const char* server;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {1, "http=10.1.1.1:3128;https=10.1.1.1:3128", "http-proxy 10.1.1.1 3128"},
      {1, "https=10.9.9.9:443;http=10.1.1.1:3128", "http-proxy 10.1.1.1 3128"},
      {1, "socks=10.2.2.2:1080", "socks-proxy 10.2.2.2 1080"},
      {1, "ftp=10.4.4.4:21;socks=10.2.2.2:1080", "socks-proxy 10.2.2.2 1080"},
      {1, "10.3.3.3:8080", "http-proxy 10.3.3.3 8080"},
      {1, "proxy.example:8080", "http-proxy proxy.example 8080"},
      {0, "10.3.3.3:8080", std::nullopt},                 // proxy off
      {std::nullopt, "10.3.3.3:8080", std::nullopt},
      {1, "ftp=10.4.4.4:21;https=10.5.5.5:443", std::nullopt},  // no http= nor socks=
      {1, "10.3.3.3", std::nullopt},                      // no port
      {1, "", std::nullopt},
      {1, "10.3.3.3:8080\nremote evil.example", "http-proxy 10.3.3.3 8080"},  // stays one line
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    // A registry over two files in a fresh directory for each case, so no value from one case is
    // seen by the next.
    platform::Registry reg(dir / "HKLM.reg", dir / "HKCU.reg");
    // An empty enable writes no ProxyEnable value at all, and that must read the same as 0.
    if (c.enable) reg.SetDword(platform::Hive::kCurrentUser, kSettings, "ProxyEnable", *c.enable);
    reg.SetText(platform::Hive::kCurrentUser, kSettings, "ProxyServer", c.server);
    EXPECT_EQ(ProxyLine(reg), c.line) << c.server;
  }
}

TEST(ProxyLine, AppendedOnALineOfItsOwn) {
  test::TempDir dir;
  // With or without a final newline, the file ends with exactly one newline before the proxy line
  // and none after it.
  for (const char* conf : {"remote gw\nproto tcp", "remote gw\nproto tcp\n"}) {
    test::WriteFile(dir / "client.conf", conf);
    ASSERT_TRUE(AppendProxyLine(dir / "client.conf", "http-proxy 10.1.1.1 3128"));
    EXPECT_EQ(test::ReadFile(dir / "client.conf"), "remote gw\nproto tcp\nhttp-proxy 10.1.1.1 3128");
  }
  // A config file that is not there reports false.
  EXPECT_FALSE(AppendProxyLine(dir / "missing.conf", "http-proxy a 1"));
}

TEST(TlsMode, FirstLineDecides) {
  test::TempDir dir;
  struct Case {
    std::optional<std::string> text;
    bool tls;
  };
  // Only a non-empty first line turns TLS on. An empty first line (a lone CR counts as empty), an
  // empty file or no file at all leave it off.
  const Case cases[] = {{"1\n", true}, {"anything", true}, {"\nsecond", false}, {"\r\n", false}, {"", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    // Removes the previous case's file, so the last case really has none.
    std::filesystem::remove(dir / "tcpapp.txt");
    if (c.text) test::WriteFile(dir / "tcpapp.txt", *c.text);
    EXPECT_EQ(TlsModeFrom(dir / "tcpapp.txt"), c.tls) << c.text.value_or("(no file)");
  }
}

TEST(TunnelCommand, AnArgumentVectorWithoutTheToken) {
  auto paths = platform::TunnelPackagePaths::Under("/opt/ssl vpn");
  // Each option and each value is its own element, so the space in the install root needs no
  // quoting. The user name comes out re-encoded, not as the UTF-8 bytes it was given.
  EXPECT_EQ(TunnelCommand(paths, "张三", true),
            (std::vector<std::string>{"/opt/ssl vpn/bin/sslvpn", "--cd", "/opt/ssl vpn/config", "--config", "client.conf",
                                      "--auth-user-pass", "\xD5\xC5\xC8\xFD", "-", "--log",
                                      "/opt/ssl vpn/log/client.log", "--tlsvpn"}));
  EXPECT_EQ(TunnelCommand(paths, "a \"b\" $(c)", false).size(), 10u) << "no --tlsvpn, and the name stays one argument";
  // Index 6 is the value after --auth-user-pass; the quotes and $( ) reach it unchanged.
  EXPECT_EQ(TunnelCommand(paths, "a \"b\" $(c)", false)[6], "a \"b\" $(c)");
}

TEST(RecordedRoutes, OnlyWellFormedLinesWithAnInterfaceAreRoutes) {
  struct Case {
    const char* line;
    bool route;
  };
  // A route line is an interface index, a destination, a mask and a gateway. A trailing CR is
  // dropped, while an index above 4294967295 or an octet above 255 makes the line no route.
  const Case cases[] = {
      {"12 10.0.0.0 255.0.0.0 10.8.0.1", true},
      {"12 10.0.0.0 255.0.0.0 10.8.0.1\r", true},
      {"-1 10.0.0.0 255.0.0.0 10.8.0.1", false},       // marked to skip
      {"12 10.0.0.0 255.0.255.0 10.8.0.1", false},     // not a mask
      {"12 10.0.0.0 255.0.0.0", false},                // a field short
      {"4294967308 10.0.0.0 255.0.0.0 10.8.0.1", false},  // no interface has that index (12 once cut)
      {"12 10.0.0.256 255.0.0.0 10.8.0.1", false},
  };
  for (const auto& c : cases) {
    const auto routes = ParseRouteFile(c.line);
    ASSERT_EQ(routes.size(), c.route ? 1u : 0u) << c.line;
    if (c.route) {
      EXPECT_EQ(routes[0].interfaceIndex, 12);
      EXPECT_EQ(routes[0].prefixLength, 8);
      EXPECT_EQ(routes[0].destination, *platform::ParseIpv4("10.0.0.0"));
      EXPECT_EQ(routes[0].gateway, *platform::ParseIpv4("10.8.0.1"));
    }
  }
}

TEST(RecordedRoutes, NoFileIsReported) {
  test::TempDir dir;
  // DeleteRecordedRoutes answers -1 when there is no route file.
  EXPECT_EQ(DeleteRecordedRoutes(dir / "sslvpndr.txt"), -1);
}

}  // namespace
}  // namespace tessaly::tunnel
