#pragma once
// The main window "SSL VPN PC客户端": the gateway field, the authentication choice, the two login
// pages, the login button, the status line and the tray icon, over the core's CTessalyDlg. Every
// action of the user goes to the window thread's queue, so none starts while another runs.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSet>
#include <QWidget>

#include <map>
#include <memory>

#include "app/connection.h"
#include "app/frontend.h"
#include "windows/pages.h"
#include "windows/qt_event_loop.h"
#include "windows/tray.h"

namespace tessaly::windows {

class CServerAddr;

class MainWindow final : public QWidget, public app::FrontEnd {
  Q_OBJECT

 public:
  MainWindow(QtEventLoop& loop, app::ClientEnvironment env);
  ~MainWindow() override;

  // Start-up: the start values, then what the files remember (the server address window when no
  // gateway is marked), the window shown and centred, the tray icon with its welcome.
  void Start();

  app::CTessalyDlg& core() { return dlg_; }
  TrayIcon& tray() { return *tray_; }
  QLineEdit* gatewayField() const { return gateway_; }
  QComboBox* authMode() const { return authMode_; }
  QPushButton* loginButton() const { return login_; }
  QPushButton* changeServerButton() const { return changeServer_; }
  QLabel* statusLine() const { return status_; }
  CPage1* accountPage() const { return page1_; }
  CPage3* certificatePage() const { return page3_; }
  // The information window, when it has been made.
  QWidget* window(app::ModelessWindow which) const;
  // What the menu commands do (the tray's menu, or this window's own where there is no tray).
  void OnTrayCommand(TrayCommand command);

  // app::FrontEnd
  void TrayChanged(const app::TrayRecord& tray) override;
  void StatusChanged(const std::string& text) override;
  void LoginEnabled(bool enabled) override;
  void MainWindowShown(bool shown) override;
  void GatewayFieldChanged(const std::string& text) override;
  void ShowProgress() override;
  void ProgressChanged(const std::string& text) override;
  void ProgressDone() override;
  void ResourcesChanged(const app::ResourceLists& lists) override;
  void ShowNotice(const std::string& text) override;
  void CertificatePageChanged() override { page3_->Refresh(); }
  void ShowSmsWindow() override;
  void CloseInformationWindows() override;
  void ForgetInformationWindows() override;
  void StateChanged(app::ConnectionState state) override;
  void EndApplication(app::EndReason reason) override;

  app::ConnectionState state() const { return state_; }
  std::optional<app::EndReason> endReason() const { return endReason_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void Act(std::function<void()> action);  // queued on the window thread
  void Login(bool okclick);
  void CopyFormToCore();
  void OnAuthModeChanged(int index);
  void OnChangeServer();
  QWidget* Show(app::ModelessWindow which);
  QWidget* Make(app::ModelessWindow which);
  // A window shown for the first time opens over or beside the main window, each one a step on
  // from those already open.
  void Place(QWidget* window);
  void ShowAbout();

  QtEventLoop& loop_;
  platform::Registry registry_;
  app::CTessalyDlg dlg_;
  std::filesystem::path serverList_;
  std::unique_ptr<TrayIcon> tray_;
  QLineEdit* gateway_;
  QComboBox* authMode_;
  QPushButton* login_;
  QPushButton* changeServer_;
  QLabel* status_;
  CPage1* page1_;
  CPage3* page3_;
  std::map<app::ModelessWindow, QPointer<QWidget>> windows_;
  QSet<QWidget*> placed_;  // windows placed at their first show
  app::ConnectionState state_ = app::ConnectionState::kIdle;
  std::optional<app::EndReason> endReason_;
};

}  // namespace tessaly::windows
