#pragma once
// What the core asks of a front-end: the main window, the tray and the information windows.
// Message boxes go through platform::ShowMessageBox, whose handler the front-end installs.
#include <string>

#include "app/resource_model.h"
#include "app/session_record.h"

namespace tessaly::app {

enum class ConnectionState { kIdle, kCheckingVersion, kUpdating, kQueryingCodeType, kLoggingIn, kAwaitingSms, kConnected };

enum class EndReason { kUpdateDeclined, kUpdateStarted, kExit, kClosed };

class FrontEnd {
 public:
  virtual ~FrontEnd() = default;
  virtual void TrayChanged(const TrayRecord& tray) = 0;  // a new balloon and perhaps a new icon
  virtual void StatusChanged(const std::string& text) = 0;
  virtual void LoginEnabled(bool enabled) = 0;
  virtual void MainWindowShown(bool shown) = 0;
  virtual void GatewayFieldChanged(const std::string& text) = 0;
  virtual void ShowProgress() = 0;
  // The progress window's text changed; at completion the window goes (it is hidden, not ended).
  virtual void ProgressChanged(const std::string& text) = 0;
  virtual void ProgressDone() = 0;
  // The resource lists downloaded for a show of the resource window (empty after a failure).
  virtual void ResourcesChanged(const ResourceLists& lists) = 0;
  virtual void ShowNotice(const std::string& text) = 0;
  // The certificate page's lists or selection changed (m_pageCert).
  virtual void CertificatePageChanged() {}
  virtual void ShowSmsWindow() = 0;
  virtual void CloseInformationWindows() = 0;
  virtual void ForgetInformationWindows() = 0;  // the reset at logout
  virtual void StateChanged(ConnectionState state) = 0;
  virtual void EndApplication(EndReason reason) = 0;
};

}  // namespace tessaly::app
