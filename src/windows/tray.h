#pragma once
// The tray icon, its menu and its balloons. Where the desktop has no tray, the balloons go out as
// desktop notifications and the same menu is offered on the main window.
#include <QMenu>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>

#include "app/session_record.h"

namespace tessaly::windows {

// Commands of the main window that the tray menu sends.
enum class TrayCommand { kConnectionInfo, kResources, kAbout, kExit, kLogViewer, kSettings, kLogout, kNotice };

class TrayIcon final : public QObject {
  Q_OBJECT

 public:
  explicit TrayIcon(std::function<void(TrayCommand)> command, std::function<void()> doubleClicked);
  ~TrayIcon() override;

  // A new record: its icon, its tip and, when it has one, its balloon.
  void Update(const app::TrayRecord& record);

  // The menu "托盘菜单": the tray's, and the main window's where there is no tray.
  QMenu* menu() { return menu_.get(); }
  bool inTray() const { return icon_ != nullptr; }
  // "公告" is offered while there is a notice to show again.
  void OfferNotice(bool offered);
  int iconId() const { return iconId_; }
  QString lastBalloonTitle() const { return lastTitle_; }
  QString lastBalloonText() const { return lastText_; }

  static QIcon IconFor(int iconId);

 private:
  void Notify(const QString& title, const QString& text);

  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
  int iconId_ = 0;
  QString lastTitle_, lastText_;
};

}  // namespace tessaly::windows
