/*
 * Installs, updates, configures and starts the tunnel package for one login. LaunchTunnel drives
 * the order: uninstall the old package, uninstall an outdated current one, install with up to two
 * attempts, fetch client.conf, ca.crt and the tcpapp answer from the gateway, start the key
 * monitor for non-account logins, add the proxy line, mark the log, and start the tunnel with the
 * password digest on its standard input. Every step uses the LaunchEnvironment held in env_,
 * including its registry, state directories, clock, sleep and cancel token. The cancel token is
 * checked between steps and inside RunAndWait so a called-off launch stops early.
 */
#include "tunnel/launch.h"

#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <fstream>

#include "gateway/conventions.h"
#include "hostid/md5.h"
#include "platform/files.h"
#include "platform/message_box.h"
#include "platform/textconv.h"
#include "platform/wipe.h"
#include "tunnel/version.h"

namespace fs = std::filesystem;

namespace tessaly::tunnel {
namespace {

constexpr const char* kCaption = "SSL VPN";
constexpr const char* kInternetSettings = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

void Say(const char* text) { platform::ShowMessageBox(text, kCaption); }

std::string Gbk(const std::string& utf8) { return platform::Utf8ToGbk(utf8).text; }

}  // namespace

LogMark LogMark::Of(const fs::path& log) {
  struct stat st {};
  // A log that cannot be stat'ed yields a mark with existed false and zero inode and size.
  if (stat(log.c_str(), &st) != 0) return {};
  return {true, static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size)};
}

std::optional<std::string> ProxyLine(const platform::Registry& registry) {
  auto key = registry.OpenKey(platform::Hive::kCurrentUser, kInternetSettings);
  // Only a ProxyEnable value of exactly 1 turns the proxy on; a missing key or value gives
  // nothing.
  if (!key || key->ReadDword("ProxyEnable") != 1u) return std::nullopt;
  std::string server = key->ReadText("ProxyServer").value_or("");
  std::string kind, address;
  auto after = [&](const char* marker) {
    std::string rest = server.substr(server.find(marker) + std::strlen(marker));
    return rest.substr(0, rest.find(';'));
  };
  // "http=" is tried before "socks=", so a setting with both uses the HTTP proxy; "https=" does
  // not match "http=".
  if (server.find("http=") != std::string::npos) {
    kind = "http-proxy";
    address = after("http=");
  } else if (server.find("socks=") != std::string::npos) {
    kind = "socks-proxy";
    address = after("socks=");
  } else if (server.find('=') == std::string::npos) {
    kind = "http-proxy";
    address = server;
  } else {
    return std::nullopt;  // other protocols only
  }
  // The line goes into the tunnel's configuration: it stays one line with one address in it.
  address = address.substr(0, address.find_first_of(" \t\r\n"));
  size_t colon = address.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  address[colon] = ' ';
  return kind + " " + address;
}

bool AppendProxyLine(const fs::path& clientConf, const std::string& line) {
  auto text = platform::ReadWholeFile(clientConf);
  // Reading first means a missing client.conf gives false instead of being created by the append.
  if (!text) return false;
  std::ofstream out(clientConf, std::ios::app | std::ios::binary);
  // A line of its own, and without a line end: the tunnel program reads a last line as it is.
  if (!text->empty() && text->back() != '\n') out << '\n';
  out << line;
  return static_cast<bool>(out);
}

bool TlsModeFrom(const fs::path& tcpapp) {
  auto text = platform::ReadWholeFile(tcpapp);
  if (!text) return false;
  std::string_view first(*text);
  first = first.substr(0, first.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  // A first line holding only "\r" counts as empty, so CRLF and LF answers decide alike.
  return !first.empty();
}

std::vector<std::string> TunnelCommand(const platform::TunnelPackagePaths& paths, const std::string& userName,
                                       bool tlsMode) {
  // The user name goes in as GBK bytes, and "-" holds the place where the token would be, which
  // the program reads from standard input instead.
  std::vector<std::string> argv = {paths.tunnelProgram.string(), "--cd", paths.configDir.string(), "--config",
                                   "client.conf", "--auth-user-pass", Gbk(userName), "-", "--log",
                                   paths.logFile.string()};
  if (tlsMode) argv.push_back("--tlsvpn");
  return argv;
}

std::string TunnelInput(const std::string& tunnelPassword) {
  return hostid::CMD5::HexDigestOem(tunnelPassword) + "\n";
}

// An injected clock replaces the system clock so timestamps in URLs can be fixed.
uint32_t TunnelLauncher::Now() const { return env_.now ? env_.now() : static_cast<uint32_t>(std::time(nullptr)); }

platform::StartOptions TunnelLauncher::PackageProgramOptions() const {
  platform::StartOptions options;
  // Package programs get TESSALY_CLI only when a CLI path is configured; otherwise no extra
  // environment is passed.
  if (!env_.cli.empty()) options.environment.push_back("TESSALY_CLI=" + env_.cli.string());
  return options;
}

int TunnelLauncher::RunAndWait(const std::vector<std::string>& argv) {
  if (Cancelled()) return -1;
  auto process = platform::Process::Start(argv, PackageProgramOptions());
  if (!process) return -1;
  // A program that never ends must not hold the client, nor one whose road was called off.
  const auto until = std::chrono::steady_clock::now() + env_.programLimit;
  for (;;) {
    // Polls every 200 ms so a cancel or the programLimit deadline is noticed between waits.
    if (process->Wait(std::chrono::milliseconds(200))) return 0;
    if ((env_.cancel && env_.cancel->cancelled()) || std::chrono::steady_clock::now() >= until) break;
  }
  process->Terminate(1);
  // A program ended for running past programLimit still returns 0; only a cancel gives -1, so
  // callers go on to their own registry checks.
  return env_.cancel && env_.cancel->cancelled() ? -1 : 0;
}

UninstallResult TunnelLauncher::UninstallPackage(std::string_view key) {
  // Each round reads the key's default value as the install directory and runs its Uninstall
  // program; the key vanishing or losing that value ends the loop as kGone.
  for (int round = 0; round < env_.uninstallRounds; ++round) {
    auto opened = env_.registry.OpenKey(platform::Hive::kLocalMachine, key);
    if (!opened) return UninstallResult::kGone;
    auto dir = opened->ReadText("");
    if (!dir || dir->empty()) return UninstallResult::kGone;
    // A failed start or a cancel returns kCouldNotStart, which LaunchTunnel does not treat as
    // fatal.
    if (RunAndWait({(fs::path(*dir) / "Uninstall").string()}) != 0) return UninstallResult::kCouldNotStart;
    env_.sleep(std::chrono::milliseconds(5000));
  }
  // After uninstallRounds rounds, 5 by default with 5 s between, a key still present means the
  // user is asked to uninstall by hand.
  if (!env_.registry.OpenKey(platform::Hive::kLocalMachine, key)) return UninstallResult::kGone;
  platform::ShowMessageBox("无法卸载系统上旧版本的SSL VPN 插件，请手动卸载后重新登录！", kCaption);
  return UninstallResult::kGaveUp;
}

bool TunnelLauncher::FetchGatewayFile(const gateway::GatewayAddress& gw, std::string_view name, const fs::path& dir) {
  std::string url = "https://" + gw.address + ":" + std::to_string(gw.port) + "/" + std::string(name) +
                    "?oper=" + std::to_string(Now());
  return gateway::DownloadGatewayFile(gw, url, dir / std::string(name));
}

bool TunnelLauncher::InstallPackage(const gateway::GatewayAddress& gw) {
  std::error_code ec;
  std::string error;
  // Where only this user can write, so nobody else can swap the installer before it runs.
  if (!platform::EnsurePrivateDirectory(env_.roots.AppData(), error)) {
    Say(error.c_str());
    return false;
  }
  const fs::path installer = env_.roots.AppData() / "sslvpn.exe";
  // An older downloaded installer is removed first so a failed download cannot leave it to be run.
  fs::remove(installer, ec);
  std::string url = "https://" + gw.address + ":" + std::to_string(gw.port) + "/sslvpn.exe";
  if (!gateway::DownloadGatewayFile(gw, url, installer, 0700)) {
    Say("下载安装文件失败，请重新登录！");
    return false;
  }
  if (!platform::CheckDownloadedProgram(installer, error)) {
    Say(error.c_str());
    fs::remove(installer, ec);
    return false;
  }
  if (RunAndWait({installer.string()}) != 0) {
    Say("安装文件失败，请重新登录再次安装！");
    fs::remove(installer, ec);
    return false;
  }
  auto key = env_.registry.OpenKey(platform::Hive::kLocalMachine, platform::kPackageKey);
  // Success also needs the package key with a non-empty default value; an installer that ran but
  // registered nothing counts as failed.
  if (!key || key->ReadText("").value_or("").empty()) return false;
  fs::remove(installer, ec);
  return true;
}

int TunnelLauncher::LaunchTunnel(const LaunchRequest& request, LaunchedTunnel& out) {
  const auto& gw = request.gateway;
  // A launch that was called off does nothing more: no file, no process, from whatever step on.
  if (Cancelled() || UninstallPackage(platform::kOldPackageKey) == UninstallResult::kGaveUp || Cancelled()) return -1;

  bool install = true;
  if (auto key = env_.registry.OpenKey(platform::Hive::kLocalMachine, platform::kPackageKey)) {
    auto version = key->ReadText("file_version");
    bool replace = false;
    if (!version) {
      Say("系统上的客户端程序版本较老，需要卸载后重新安装!");
      replace = true;
    } else if (CompareVersions(*version, request.offeredVersion) < 0) {
      Say("系统上的客户端程序版本较老，需要卸载后更新!");
      replace = true;
    }
    install = replace;
    if (replace && UninstallPackage(platform::kPackageKey) == UninstallResult::kGaveUp) return -1;
  }
  if (Cancelled()) return -1;
  if (install) {
    Say("您还没有安装SSL VPN 插件，点击确定开始安装!");
    bool installed = false;
    for (int attempt = 0; attempt < 2 && !installed; ++attempt) {
      installed = InstallPackage(gw);
      // An installer still at work from the failed attempt: wait for it, a while at most. Only one
      // started from where the client puts it counts; a program of that name elsewhere is not ours.
      for (int check = 0;
           !installed && check < env_.installerWaitChecks && platform::IsProcessRunning("SSLVPN.EXE", env_.roots.AppData());
           ++check)
        env_.sleep(std::chrono::milliseconds(3000));
    }
    if (Cancelled()) return -1;
    if (!installed) {
      Say("本次安装可能存在问题，请重新登录再次尝试，若多次安装失败，请手动下载安装VPN插件！");
      return -1;
    }
  }

  auto paths = platform::FindTunnelPackage(env_.registry);
  if (!paths) return -1;
  out.paths = *paths;

  const bool confFetched = FetchGatewayFile(gw, "client.conf", paths->configDir);
  // ca.crt is fetched without checking the result; only client.conf's result is kept, for the
  // proxy line.
  FetchGatewayFile(gw, "ca.crt", paths->configDir);

  std::string error;
  if (!platform::EnsurePrivateDirectory(env_.roots.DriveC(), error)) {
    Say(error.c_str());
    return -1;
  }
  const fs::path tcpapp = env_.roots.DriveC() / "tcpapp.txt";
  std::string tcpappUrl = "https://" + gw.address + ":" + std::to_string(gw.port) +
                          "/cgi-bin/main.cgi?oper=tcpapp&user=" + gateway::UrlEncode(Gbk(request.userName)) +
                          "&time=" + std::to_string(Now());
  gateway::DownloadGatewayFile(gw, tcpappUrl, tcpapp);
  // The download result is not checked; TlsModeFrom reads whatever tcpapp.txt holds and gives
  // false when there is none.
  out.tlsMode = TlsModeFrom(tcpapp);
  if (Cancelled()) return -1;

  if (!request.accountLogin) {
    platform::WriteFileAtomically(env_.roots.DriveC() / "keytype.tmp", Gbk(request.keyTypeName), 0644);
    platform::KillProcessesByName("KeySniffer", paths->installDir);  // one monitor at a time
    out.keySniffer = platform::Process::Start({paths->keySniffer.string()}, PackageProgramOptions());
    if (!out.keySniffer) Say("启动key监控程序失败！");
  }

  // The proxy line is added only when client.conf was just fetched from the gateway.
  if (auto line = ProxyLine(env_.registry); line && confFetched) AppendProxyLine(paths->configDir / "client.conf", *line);
  if (Cancelled()) return -1;  // the key monitor, if any, goes with the launch's other processes

  // Taken before the tunnel starts, so what the log holds afterwards can be told from what it held
  // before.
  out.logMark = LogMark::Of(paths->logFile);
  platform::StartOptions options = PackageProgramOptions();
  options.stdinBytes = TunnelInput(request.tunnelPassword);
  out.tunnel = platform::Process::Start(TunnelCommand(*paths, request.userName, out.tlsMode), options);
  // The digest copy in the options is wiped whether or not the start succeeded.
  platform::Wipe(*options.stdinBytes);
  if (!out.tunnel) {
    Say("启动SSL隧道客户端失败！");
    return -1;
  }
  return 0;
}

}  // namespace tessaly::tunnel
