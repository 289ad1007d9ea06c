#pragma once
// Installing the driver of a USB key type: the vendor's installer, served by the gateway, is
// downloaded afresh, run, and deleted. Runs on a worker: it downloads, waits for the installer
// and pauses.
#include <chrono>
#include <filesystem>
#include <string>

#include "gateway/http.h"
#include "platform/cancel.h"
#include "platform/clock.h"
#include "platform/registry.h"

namespace tessaly::app {

// How long an installer may run before it counts as failed and is ended.
inline constexpr std::chrono::minutes kInstallerLimit{10};

// Installs the driver of `cspName` when the registry says it is missing: up to three runs of the
// installer, each followed by a 3 s pause on `clock`, with the messages (caption "SSL VPN") of a
// failed download, a failed or overlong run ("安装驱动失败！"), or a driver still missing after three
// runs. The installer goes to `appdataDir` (made 0700; another user's, a shared or a linked
// directory is refused) and is deleted at the end. 0, or -1 when the gateway has no resolved address. A call-off ends the
// download, the installer and the pause, and shows nothing more.
int EnsureKeyDriver(const gateway::GatewayAddress& gw, const std::string& cspName, const platform::Registry& registry,
                    const std::filesystem::path& appdataDir, platform::Clock& clock, platform::CancelToken* cancel);

// Runs the program at `path` (an argv of its own, no shell) and returns its exit code; -1 when it
// could not be started, was called off, or ran longer than kInstallerLimit on `clock` (it is ended
// then). It shows nothing: the caller tells of a failed run.
int RunDriverInstaller(const std::filesystem::path& path, platform::CancelToken* cancel,
                       platform::Clock& clock = platform::SystemClock());

}  // namespace tessaly::app
