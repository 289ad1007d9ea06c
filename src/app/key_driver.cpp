#include "app/key_driver.h"

#include <sys/stat.h>

#include <optional>
#include <system_error>

#include "credentials/csp_config.h"
#include "gateway/exchanges.h"
#include "platform/files.h"
#include "platform/message_box.h"
#include "platform/process.h"

namespace tessaly::app {
namespace {

constexpr const char* kCaption = "SSL VPN";
constexpr int kAttempts = 3;
constexpr std::chrono::milliseconds kPauseAfterInstall{3000};
// A called-off wait for the installer notices within this long.
constexpr std::chrono::milliseconds kCancelPoll{100};

bool CalledOff(const platform::CancelToken* cancel) { return cancel && cancel->cancelled(); }

// The directory the installer goes to, made private; a link there could lead anywhere.
bool PrivateDownloadDirectory(const std::filesystem::path& dir, std::string& error) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    error = dir.string() + " is a symbolic link";
    return false;
  }
  return platform::EnsurePrivateDirectory(dir, error);
}

void RemoveCopy(const std::filesystem::path& local) {
  std::error_code ignored;
  std::filesystem::remove(local, ignored);
}

}  // namespace

int RunDriverInstaller(const std::filesystem::path& path, platform::CancelToken* cancel, platform::Clock& clock) {
  auto process = platform::Process::Start({path.string()});
  if (!process) return -1;
  const auto deadline = clock.Now() + kInstallerLimit;
  std::optional<int> exitCode;
  while (!exitCode && !CalledOff(cancel)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.Now());
    if (left.count() <= 0) break;
    clock.WaitForEvents(left, [&](std::chrono::milliseconds wait) {
      // In short pieces, so that a call-off is seen however long the wait.
      for (auto waited = std::chrono::milliseconds(0); waited < wait && !CalledOff(cancel); waited += kCancelPoll) {
        exitCode = process->Wait(std::min(kCancelPoll, wait - waited));
        if (exitCode) return true;
      }
      return CalledOff(cancel);
    });
  }
  if (exitCode) return *exitCode;
  process->Terminate(-1);
  return -1;
}

int EnsureKeyDriver(const gateway::GatewayAddress& gw, const std::string& cspName, const platform::Registry& registry,
                    const std::filesystem::path& appdataDir, platform::Clock& clock, platform::CancelToken* cancel) {
  if (gw.address.empty()) return -1;
  gateway::ScopedExchangeContext context({cancel, &clock, &registry});
  platform::ScopedBoxesCancelledBy boxes(cancel);
  std::optional<std::filesystem::path> local;
  for (int attempt = 0; !CalledOff(cancel); ++attempt) {
    if (credentials::GetDriverState(registry, cspName) != -1) break;
    if (attempt == kAttempts) {
      platform::ShowMessageBox("安装驱动失败，请与管理员联系检查驱动程序的完整性！", kCaption);
      break;
    }
    const auto installer = credentials::DriverFor(cspName);
    if (!installer) break;  // only the CSPs with an installer are ever missing
    std::string refused;
    if (!PrivateDownloadDirectory(appdataDir, refused)) {
      platform::ShowMessageBox(refused, kCaption);
      break;
    }
    if (!local) {
      // Always a fresh copy: whatever lies there from before is not run.
      local = appdataDir / installer->name;
      RemoveCopy(*local);
      const int downloaded = gateway::DownloadFile(gw, installer->urlPath, *local);
      if (downloaded != gateway::kFileDownloaded) {
        if (!CalledOff(cancel))
          platform::ShowMessageBox(downloaded == gateway::kFileNotServed
                                       ? "USBKEY驱动文件下载失败，文件不存在，请与管理员联系！"
                                       : "USBKEY驱动文件下载失败，请检查网络连接！",
                                   kCaption);
        break;
      }
    }
    // Run only the file we wrote, where nobody else could have swapped it since.
    if (!platform::CheckDownloadedProgram(*local, refused)) {
      platform::ShowMessageBox(refused, kCaption);
      break;
    }
    if (RunDriverInstaller(*local, cancel, clock) != 0) {
      if (!CalledOff(cancel)) platform::ShowMessageBox("安装驱动失败！", kCaption);
      break;
    }
    if (clock.Sleep(kPauseAfterInstall, cancel)) break;
  }
  if (local) RemoveCopy(*local);
  return 0;
}

}  // namespace tessaly::app
