#pragma once
// Where the client's state lives. TESSALY_HOME relocates all of it (tests, the demo);
// TESSALY_CLIENT_ROOT relocates the client's own directory.
#include <filesystem>
#include <optional>

namespace tessaly::platform {

class Registry;

// The value of an environment variable, or nullptr when it is unset or empty.
const char* EnvValue(const char* name);

struct StateRoots {
  std::filesystem::path machine;  // machine-wide: HKLM hive, drive_c/
  std::filesystem::path user;     // per user: HKCU hive, appdata/, cache/, trusted gateways
  std::filesystem::path runtime;  // per login session: the single-instance lock (empty: `user`)

  static StateRoots FromEnvironment();

  std::filesystem::path HklmFile() const { return machine / "registry" / "HKLM.reg"; }
  std::filesystem::path HkcuFile() const { return user / "registry" / "HKCU.reg"; }
  // Stands in for the root of drive C: the exchange files with the tunnel package.
  std::filesystem::path DriveC() const { return machine / "drive_c"; }
  std::filesystem::path AppData() const { return user / "appdata"; }
  std::filesystem::path Cache() const { return user / "cache"; }
  // One copy of the client per login session, whichever front-end it is.
  std::filesystem::path InstanceLockFile() const { return (runtime.empty() ? user : runtime) / "CTESSALYBWM.lock"; }
};

// The running executable, from /proc/self/exe.
std::filesystem::path ExecutablePath();

// The client root: TESSALY_CLIENT_ROOT when set; else the parent of the executable's directory
// when it holds a writable config/ (a build tree, a portable install); else
// $XDG_CONFIG_HOME/tessaly.
std::filesystem::path ClientRoot();
std::filesystem::path ClientRootFor(const std::filesystem::path& executable);

struct ClientPaths {
  std::filesystem::path root;
  std::filesystem::path config;
  std::filesystem::path loginInfo;      // config/logininfo.tmp
  std::filesystem::path serverList;     // config/server.tmp
  std::filesystem::path usbkeyCspConf;  // config/usbkey_csp.conf
  std::filesystem::path keyLibraries;   // the client's own key libraries: lib/, or TESSALY_KEY_LIBRARY_DIR

  static ClientPaths Under(const std::filesystem::path& root);
};

// Registration keys of the tunnel package in the machine hive.
inline constexpr const char* kPackageKey = "Software\\SSL VPN 客户端";
inline constexpr const char* kPackageKeyWow64 = "Software\\Wow6432Node\\SSL VPN 客户端";
inline constexpr const char* kOldPackageKey = "Software\\Kestrin\\SSL VPN 客户端";

struct TunnelPackagePaths {
  std::filesystem::path installDir;
  std::filesystem::path binDir;         // bin
  std::filesystem::path tunnelProgram;  // bin/sslvpn
  std::filesystem::path keySniffer;     // bin/KeySniffer
  std::filesystem::path configDir;      // config (client.conf, ca.crt)
  std::filesystem::path logFile;        // log/client.log
  std::filesystem::path uninstaller;    // Uninstall

  static TunnelPackagePaths Under(const std::filesystem::path& installDir);
};

// The installed package: the default value of kPackageKey, or of kPackageKeyWow64 when the
// first key cannot be opened. Nothing when neither names a directory.
std::optional<TunnelPackagePaths> FindTunnelPackage(const Registry& registry);

}  // namespace tessaly::platform
