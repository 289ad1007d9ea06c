/*
 * Builds the tray menu once: each action calls the given command function with its TrayCommand,
 * and a double click on the tray icon calls the other function. The tray icon exists only where
 * the desktop has a tray. Update stores the record's icon id and, for a non-empty balloon, its
 * title and text. It then shows the balloon on the tray icon, or sends it as a session-bus
 * notification where the tray cannot show messages.
 */
#include "windows/tray.h"

#include <QAction>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>

namespace tessaly::windows {

QIcon TrayIcon::IconFor(int iconId) {
  // Only kIconConnected gets the first image; every other id, known or not, gets the second.
  return QIcon(iconId == app::kIconConnected ? ":/res/icon181.png" : ":/res/icon182.png");
}

TrayIcon::TrayIcon(std::function<void(TrayCommand)> command, std::function<void()> doubleClicked)
    : menu_(std::make_unique<QMenu>(QStringLiteral("托盘菜单"))) {
  struct Item {
    const char* text;
    TrayCommand command;
  };
  // The first four are the tray menu proper; log viewer, settings and log out are offered too.
  const Item items[] = {
      {"连接信息", TrayCommand::kConnectionInfo}, {"资源列表", TrayCommand::kResources},
      {"关于系统", TrayCommand::kAbout},          {"退出系统", TrayCommand::kExit},
      {"查看日志", TrayCommand::kLogViewer},      {"系统设置", TrayCommand::kSettings},
      {"注销", TrayCommand::kLogout},          {"公告", TrayCommand::kNotice},
  };
  for (const auto& item : items) {
    // A separator sets the first four items apart from the rest.
    if (item.command == TrayCommand::kLogViewer) menu_->addSeparator();
    QAction* action = menu_->addAction(QString::fromUtf8(item.text));
    // The object name is the menu text, so OfferNotice finds the "公告" action by that text.
    action->setObjectName(QString::fromUtf8(item.text));
    connect(action, &QAction::triggered, this, [command, which = item.command] { command(which); });
  }
  menu_->setDefaultAction(menu_->actions().first());  // the first item is the default
  // The notice item starts hidden until a notice is offered.
  OfferNotice(false);

  // Without a tray, icon_ stays null, inTray() is false, and Update stores the balloon and sends
  // it through Notify.
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    icon_ = std::make_unique<QSystemTrayIcon>();
    icon_->setContextMenu(menu_.get());
    connect(icon_.get(), &QSystemTrayIcon::activated, this, [doubleClicked](QSystemTrayIcon::ActivationReason why) {
      if (why == QSystemTrayIcon::DoubleClick) doubleClicked();
    });
  }
}

TrayIcon::~TrayIcon() = default;

void TrayIcon::OfferNotice(bool offered) {
  if (QAction* notice = menu_->findChild<QAction*>(QStringLiteral("公告"))) notice->setVisible(offered);
}

void TrayIcon::Update(const app::TrayRecord& record) {
  iconId_ = record.iconId;
  const QString title = QString::fromStdString(record.balloonTitle), text = QString::fromStdString(record.balloonText);
  if (icon_) {
    icon_->setIcon(IconFor(record.iconId));
    icon_->setToolTip(QString::fromStdString(record.tip));
    icon_->show();
  }
  // A record with neither title nor text leaves the stored last balloon as it was.
  if (title.isEmpty() && text.isEmpty()) return;  // only the icon changes
  lastTitle_ = title;
  lastText_ = text;
  if (icon_ && icon_->supportsMessages())
    icon_->showMessage(title, text, IconFor(record.iconId));
  else
    Notify(title, text);
}

// org.freedesktop.Notifications, when the session has a bus and a notification service. Without
// a bus nothing is tried (trying starts a connection thread for nothing).
void TrayIcon::Notify(const QString& title, const QString& text) {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  // Either a bus address in the environment or a "bus" socket under XDG_RUNTIME_DIR must be
  // present.
  if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") && (runtime.isEmpty() || !QFileInfo::exists(runtime + "/bus")))
    return;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                     "org.freedesktop.Notifications", "Notify");
  // The arguments follow the Notify signature: the app name, 0 as the replaces-id (a new
  // notification), the icon, the summary, the body, no actions, no hints, and a 5000 ms timeout.
  call << QStringLiteral("Tessaly") << 0u << QStringLiteral("network-vpn") << title << text << QStringList()
       << QVariantMap() << 5000;
  bus.call(call, QDBus::NoBlock);  // nobody waits for the answer
}

}  // namespace tessaly::windows
