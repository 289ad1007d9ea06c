#pragma once
// Installing, configuring and starting the tunnel package after a login.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <thread>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/http.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace tessaly::tunnel {

// What a launch needs from the session.
struct LaunchRequest {
  gateway::GatewayAddress gateway;
  std::string userName;        // UTF-8; the gateway and the tunnel program get its GBK bytes
  std::string tunnelPassword;  // the "PassWord=" cookie
  std::string offeredVersion;  // the "Version=" cookie
  bool accountLogin = true;
  std::string keyTypeName;  // the certificate page's key type (CSP) name
};

// Where the log stood before the tunnel started: completion counts only after it.
struct LogMark {
  bool existed = false;
  uint64_t inode = 0;
  uint64_t size = 0;
  static LogMark Of(const std::filesystem::path& log);
};

struct LaunchedTunnel {
  std::optional<platform::Process> tunnel;
  std::optional<platform::Process> keySniffer;
  platform::TunnelPackagePaths paths;
  LogMark logMark;
  bool tlsMode = false;
};

struct LaunchEnvironment {
  LaunchEnvironment(platform::Registry r, platform::StateRoots s, std::filesystem::path c)
      : registry(std::move(r)), roots(std::move(s)), cli(std::move(c)) {}

  platform::Registry registry;
  platform::StateRoots roots;
  std::filesystem::path cli;  // tessaly-cli, through which the package's scripts register
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
  std::function<uint32_t()> now;  // seconds since 1970; the system clock when empty
  // Called off with the road: a running installer or uninstaller is ended (SIGTERM, then SIGKILL).
  platform::CancelToken* cancel = nullptr;
  int uninstallRounds = 5;
  int installerWaitChecks = 20;  // 3-second checks for a running installer between attempts
  std::chrono::minutes programLimit{10};  // an installer or uninstaller that runs longer is ended
};

enum class UninstallResult { kGone, kCouldNotStart, kGaveUp };

// The proxy line for client.conf from the user's Internet Settings ("http-proxy 10.0.0.1 8080"),
// or nothing.
std::optional<std::string> ProxyLine(const platform::Registry& registry);
// Appends the line on a line of its own.
bool AppendProxyLine(const std::filesystem::path& clientConf, const std::string& line);
// TLS mode: the "tcpapp" answer's first line is not empty.
bool TlsModeFrom(const std::filesystem::path& tcpapp);
// The tunnel program's argument vector, with "-" where the token goes: the token itself goes on the
// program's standard input (TunnelInput), since any local user may read a command line.
std::vector<std::string> TunnelCommand(const platform::TunnelPackagePaths& paths, const std::string& userName,
                                       bool tlsMode);
// What the tunnel program reads on its standard input: the token of the tunnel password, one line.
std::string TunnelInput(const std::string& tunnelPassword);

class TunnelLauncher {
 public:
  explicit TunnelLauncher(LaunchEnvironment env) : env_(std::move(env)) {}

  // 0 with the tunnel started, -1 after a failure (shown to the user, but for a package key
  // that is gone after all).
  int LaunchTunnel(const LaunchRequest& request, LaunchedTunnel& out);

  UninstallResult UninstallPackage(std::string_view key);
  bool InstallPackage(const gateway::GatewayAddress& gateway);
  // 0 when the program was started and has ended, -1 when it could not be started.
  int RunAndWait(const std::vector<std::string>& argv);
  bool FetchGatewayFile(const gateway::GatewayAddress& gateway, std::string_view name, const std::filesystem::path& dir);

 private:
  uint32_t Now() const;
  bool Cancelled() const { return env_.cancel && env_.cancel->cancelled(); }
  platform::StartOptions PackageProgramOptions() const;

  LaunchEnvironment env_;
};

}  // namespace tessaly::tunnel
