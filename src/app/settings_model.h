#pragma once
// The settings window "SSL VPN系统设置" as data: its two boxes and the hidden fields the login
// code fills. The front-end draws it; this decides what showing and confirming it do.
#include <filesystem>
#include <string>

#include "state/login_info.h"

namespace tessaly::app {

struct CSettingModel {
  state::SettingsLoginFields fields;  // 1034 gateway, 1036 kind, 1048 value, 1037 password (+ key type)
  bool autorun = false;               // 1008 "开机自动启动"
  bool remember = false;              // 1045 "记住登录信息"

  // Every show: the boxes from the login info file and the autostart entry.
  void OnShowWindow(const state::LoginInfoFile& loginInfo, const std::filesystem::path& autorunEntry);
  // Confirm: writes or forgets the login info file, sets or removes the autostart entry for
  // `executable`, and returns the new m_strRemember ("1" when remembering, else empty).
  std::string OnOK(state::LoginInfoFile& loginInfo, const std::filesystem::path& autorunEntry,
                   const std::filesystem::path& executable);
};

}  // namespace tessaly::app
