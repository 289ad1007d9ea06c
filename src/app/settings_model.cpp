/*
 * Moves the settings window's two boxes to and from the login info file and the autostart entry.
 * OnShowWindow reads both into the model. OnOK writes the fields and both flags back and returns
 * the remember value for the session.
 */
#include "app/settings_model.h"

#include "state/autorun.h"

namespace tessaly::app {

void CSettingModel::OnShowWindow(const state::LoginInfoFile& loginInfo, const std::filesystem::path& autorunEntry) {
  remember = loginInfo.RememberChecked();
  autorun = state::AutorunEnabled(autorunEntry);
}

std::string CSettingModel::OnOK(state::LoginInfoFile& loginInfo, const std::filesystem::path& autorunEntry,
                                const std::filesystem::path& executable) {
  loginInfo.WriteFromSettings(fields, remember, autorun);
  state::SetAutorun(autorunEntry, autorun, executable);
  return remember ? "1" : "";
}

}  // namespace tessaly::app
