// The desktop around the client. Offscreen: Qt's own texts (standard buttons, edit and scroll bar
// menus) read in Chinese. Under tools/desktop-session.sh: the tray icon in a real tray host, its
// menu and double click reaching their windows; and, with no tray, the balloons reaching a real
// notification daemon and the main window offering the tray's menu.
#include <QAbstractButton>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "state/server_list.h"
#include "support/box_watcher.h"
#include "support/memory_secrets.h"
#include "support/test_util.h"
#include "tessaly/version.h"
#include "windows/message_boxes.h"
#include "windows/tessaly_app.h"

// Readable failures.
void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace tessaly::windows {
namespace {

using app::ModelessWindow;
using Texts = std::vector<QString>;

// Which desktop tools/desktop-session.sh made: "tray", "notifications", or none (offscreen).
QString Session() { return qEnvironmentVariable("TESSALY_DESKTOP_SESSION"); }

// Generous: the machine may be busy with other builds.
bool WaitFor(const std::function<bool()>& condition, int ms = 60000) { return QTest::qWaitFor(condition, ms); }

// The visible text of an action or a button: what comes before a shortcut's tab.
QString Shown(const QString& text) { return text.section(QLatin1Char('\t'), 0, 0); }

Texts MenuTexts(const QMenu& menu) {
  Texts texts;
  for (const QAction* action : menu.actions())
    if (!action->isSeparator() && action->isVisible()) texts.push_back(Shown(action->text()));
  return texts;
}

std::string Join(const Texts& texts) {
  QStringList list;
  for (const QString& t : texts) list << t;
  return list.join(QStringLiteral(" | ")).toStdString();
}

// Runs `open`, which shows a popup or a modal window (and may wait in its loop, as a box's exec
// does); the first one shown goes to `inspect`, then is closed.
void WhileOpen(const std::function<void()>& open, const std::function<void(QWidget*)>& inspect) {
  bool seen = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    QWidget* shown = QApplication::activePopupWidget();
    if (!shown) shown = QApplication::activeModalWidget();
    if (seen || !shown || !shown->isVisible()) return;
    seen = true;
    inspect(shown);
    shown->close();
  });
  poll.start(10);
  open();
  EXPECT_TRUE(seen || WaitFor([&] { return seen; })) << "nothing was shown";
}

class ClientFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(client_ / "config");
    // A gateway is marked, so the server address window stays shut.
    state::ConfirmServer(client_ / "config/server.tmp", {"vpn.example.com"}, "vpn.example.com");
  }
  void TearDown() override {
    if (app_) app_->ExitInstance();
    app_.reset();
  }
  MainWindow& Start() {
    app_ = std::make_unique<CTessalyApp>();
    app::ClientEnvironment env{platform::Registry::FromEnvironment(), platform::StateRoots::FromEnvironment(),
                               platform::ClientPaths::Under(client_.path()), &secrets_, "/bin/false", kClientVersion};
    EXPECT_TRUE(app_->InitInstance(std::move(env)));
    return *app_->mainWindow();
  }

  test::TempDir home_, client_;
  test::ScopedEnv homeEnv_{"TESSALY_HOME", home_.path().string()};
  test::MemorySecrets secrets_;
  std::unique_ptr<CTessalyApp> app_;
};

// --- Qt's own texts ---

class ChineseTexts : public ClientFixture {
 protected:
  void TearDown() override {
    CTessalyApp::InstallQtTranslations();  // the next test starts from Qt's translations again
    ClientFixture::TearDown();
  }

  // Runs `check` with Qt's translations, as the client installs them at start, and again with the
  // client's own texts alone, as on a machine without Qt's translations.
  void ForBothSources(const std::function<void()>& check) {
    Start();
    {
      SCOPED_TRACE("Qt's zh_CN translations");
      check();
    }
    QTemporaryDir empty;
    ASSERT_FALSE(CTessalyApp::InstallQtTranslations(empty.path()));
    {
      SCOPED_TRACE("the client's own texts");
      check();
    }
    ASSERT_TRUE(CTessalyApp::InstallQtTranslations()) << "Qt's translations are installed by scripts/install-deps.sh";
  }
};

TEST_F(ChineseTexts, QtsTranslationsAreInstalledAndLoad) {
  // A machine set up by the project's scripts has them: without, only the client's own table speaks.
  EXPECT_TRUE(CTessalyApp::InstallQtTranslations());
}

TEST_F(ChineseTexts, MessageBoxButtons) {
  struct Case {
    platform::MbButtons buttons;
    Texts texts;
  };
  const Case cases[] = {
      {platform::MbButtons::kOk, {"确定"}},
      {platform::MbButtons::kOkCancel, {"确定", "取消"}},
      {platform::MbButtons::kYesNo, {"是(&Y)", "否(&N)"}},
      {platform::MbButtons::kYesNoCancel, {"是(&Y)", "否(&N)", "取消"}},
      {platform::MbButtons::kRetryCancel, {"重试", "取消"}},
  };
  ForBothSources([&] {
    for (const Case& c : cases) {
      Texts shown;
      platform::MessageBoxRequest request;
      request.text = "正文";
      request.caption = "提示";
      request.buttons = c.buttons;
      WhileOpen([&] { RunMessageBox(request, nullptr); },
                [&](QWidget* w) {
                  auto* box = qobject_cast<QMessageBox*>(w);
                  ASSERT_NE(box, nullptr);
                  for (QAbstractButton* b : box->buttons()) shown.push_back(b->text());
                });
      std::sort(shown.begin(), shown.end());
      Texts want = c.texts;
      std::sort(want.begin(), want.end());
      EXPECT_EQ(shown, want) << Join(shown);
    }
  });
}

TEST_F(ChineseTexts, StandardButtonsAndDetails) {
  struct Case {
    QDialogButtonBox::StandardButton button;
    const char* text;
  };
  const Case cases[] = {
      {QDialogButtonBox::Ok, "确定"},      {QDialogButtonBox::Cancel, "取消"}, {QDialogButtonBox::Close, "关闭"},
      {QDialogButtonBox::Yes, "是(&Y)"},   {QDialogButtonBox::No, "否(&N)"},  {QDialogButtonBox::Retry, "重试"},
      {QDialogButtonBox::Apply, "应用"},   {QDialogButtonBox::Help, "帮助"},  {QDialogButtonBox::Abort, "中止"},
      {QDialogButtonBox::Ignore, "忽略"},
  };
  ForBothSources([&] {
    for (const Case& c : cases) {
      QDialogButtonBox box(c.button);
      EXPECT_EQ(box.button(c.button)->text(), QString::fromUtf8(c.text));
    }
    // A box with details: its toggle, and Close in a message box.
    QMessageBox box(QMessageBox::Information, "提示", "正文", QMessageBox::Close);
    box.setDetailedText("细节");
    EXPECT_EQ(box.button(QMessageBox::Close)->text(), "关闭");
    bool toggleFound = false;
    for (QAbstractButton* b : box.buttons())
      if (box.buttonRole(b) == QMessageBox::ActionRole) {
        toggleFound = true;
        EXPECT_EQ(b->text(), "显示详情...");
      }
    EXPECT_TRUE(toggleFound);
  });
}

TEST_F(ChineseTexts, EditMenus) {
  const Texts editable{"撤消(&U)", "重做(&R)", "剪切(&T)", "复制(&C)", "粘贴(&P)", "删除", "全选"};
  ForBothSources([&] {
    // The main window's own gateway field.
    std::unique_ptr<QMenu> gateway(app_->mainWindow()->gatewayField()->createStandardContextMenu());
    EXPECT_EQ(MenuTexts(*gateway), editable) << Join(MenuTexts(*gateway));

    QPlainTextEdit text;
    std::unique_ptr<QMenu> textMenu(text.createStandardContextMenu());
    EXPECT_EQ(MenuTexts(*textMenu), editable) << Join(MenuTexts(*textMenu));

    text.setReadOnly(true);  // as a notice or a log is shown
    text.setPlainText("公告");
    std::unique_ptr<QMenu> readOnly(text.createStandardContextMenu());
    EXPECT_EQ(MenuTexts(*readOnly), (Texts{"复制(&C)", "全选"})) << Join(MenuTexts(*readOnly));
  });
}

TEST_F(ChineseTexts, ScrollBarMenus) {
  struct Case {
    Qt::Orientation orientation;
    Texts texts;
  };
  const Case cases[] = {
      {Qt::Vertical, {"滚动至此", "顶端", "底部", "向上翻页", "向下翻页", "向上滚动", "向下滚动"}},
      {Qt::Horizontal, {"滚动至此", "左边缘", "右边缘", "向左翻页", "向右翻页", "向左滚动", "向右滚动"}},
  };
  ForBothSources([&] {
    for (const Case& c : cases) {
      QScrollBar bar(c.orientation);
      bar.setRange(0, 100);
      bar.resize(c.orientation == Qt::Vertical ? QSize(16, 200) : QSize(200, 16));
      bar.show();
      Texts shown;
      WhileOpen(
          [&] {
            QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(8, 8), bar.mapToGlobal(QPoint(8, 8)));
            QApplication::sendEvent(&bar, &event);
          },
          [&](QWidget* w) {
            if (auto* menu = qobject_cast<QMenu*>(w)) shown = MenuTexts(*menu);
          });
      EXPECT_EQ(shown, c.texts) << Join(shown);
    }
  });
}

// --- X windows seen from outside the client ---

struct XWindow {
  unsigned long id = 0;
  bool found = false;
  bool viewable = false;
  QRect geometry;  // absolute, on the root window
  QString name;
  unsigned long parent = 0, root = 0;
};

std::optional<unsigned long> Hex(const std::string& text, const std::string& label) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(label + R"(\s*(0x[0-9a-fA-F]+))"))) return std::nullopt;
  return std::stoul(m[1].str(), nullptr, 16);
}

int Number(const std::string& text, const std::string& label) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(label + R"(\s*(-?\d+))")) ? std::stoi(m[1].str()) : -1;
}

// What the X server says about a window (through xwininfo, as any other client would see it).
XWindow InspectX(unsigned long id) {
  XWindow w;
  const std::string hex = QString::number(static_cast<qulonglong>(id), 16).toStdString();
  const auto info = test::RunShell("xwininfo -id 0x" + hex + " 2>/dev/null");
  const auto tree = test::RunShell("xwininfo -children -id 0x" + hex + " 2>/dev/null");
  if (info.exitCode != 0 || tree.exitCode != 0) return w;
  w.id = id;
  w.found = true;
  w.viewable = info.out.find("Map State: IsViewable") != std::string::npos;
  w.geometry = QRect(Number(info.out, "Absolute upper-left X:"), Number(info.out, "Absolute upper-left Y:"),
                     Number(info.out, "Width:"), Number(info.out, "Height:"));
  std::smatch m;
  if (std::regex_search(tree.out, m, std::regex(R"re(Window id: 0x[0-9a-fA-F]+ "([^"]*)")re")))
    w.name = QString::fromStdString(m[1].str());
  w.parent = Hex(tree.out, "Parent window id:").value_or(0);
  w.root = Hex(tree.out, "Root window id:").value_or(0);
  return w;
}

// The window under the root that holds `id` (itself when it is top-level).
XWindow TopLevelAncestor(unsigned long id) {
  XWindow w = InspectX(id);
  for (int depth = 0; w.found && w.parent != w.root && depth < 32; ++depth) w = InspectX(w.parent);
  return w;
}

bool Xdotool(const QString& args) { return test::RunShell("xdotool " + args.toStdString() + " 2>&1").exitCode == 0; }

bool Click(QPoint at, const QString& button = "1", int repeat = 1) {
  return Xdotool(QString("mousemove --sync %1 %2 click --repeat %3 --delay 120 %4")
                     .arg(at.x())
                     .arg(at.y())
                     .arg(repeat)
                     .arg(button));
}

// Qt's window for the tray icon: the one the tray host embeds.
QWidget* TrayIconWindow() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->inherits("QSystemTrayIconSys")) return w;
  return nullptr;
}

// --- the tray under a real tray host ---

class TrayHost : public ClientFixture {
 protected:
  void SetUp() override {
    if (Session() != "tray") GTEST_SKIP() << "runs under tools/desktop-session.sh tray";
    ClientFixture::SetUp();
    ASSERT_TRUE(WaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }))
        << "the tray host owns the tray selection";
    // An information window that cannot reach a gateway may say so: answered, the next one comes.
    boxes_.emplace(QMessageBox::Ok);
    window_ = &Start();
  }

  // The icon, embedded and shown in the tray host's panel: where it is on the screen.
  QRect IconOnScreen() {
    QRect at;
    const bool embedded = WaitFor([&] {
      QWidget* icon = TrayIconWindow();
      if (!icon || !icon->isVisible()) return false;
      const XWindow x = InspectX(icon->winId());
      if (!x.found || !x.viewable || x.parent == x.root || x.geometry.isEmpty()) return false;
      at = x.geometry;
      return true;
    });
    return embedded ? at : QRect();
  }

  // A real right click on the icon, and the menu as the X server shows it.
  bool OpenMenu(QMenu& menu, QRect& menuOnScreen) {
    const QRect icon = IconOnScreen();
    if (icon.isEmpty()) return false;
    // No window manager keeps the panel above the windows the menu opened: raise it for the click.
    const XWindow panel = TopLevelAncestor(TrayIconWindow()->winId());
    if (!Xdotool(QString("windowraise %1").arg(panel.id)) || !Click(icon.center(), "3")) return false;
    return WaitFor([&] {
      if (!menu.isVisible()) return false;
      const XWindow x = InspectX(menu.winId());
      menuOnScreen = x.geometry;
      return x.viewable;
    });
  }

  std::optional<test::BoxWatcher> boxes_;
  MainWindow* window_ = nullptr;
};

TEST_F(TrayHost, IconSitsInTheTrayHostsPanel) {
  EXPECT_TRUE(window_->tray().inTray());
  const QRect icon = IconOnScreen();
  ASSERT_FALSE(icon.isEmpty()) << "the icon's window is embedded and viewable";
  QWidget* own = TrayIconWindow();
  ASSERT_NE(own, nullptr);
  const XWindow holder = TopLevelAncestor(own->winId());
  ASSERT_TRUE(holder.found);
  EXPECT_EQ(holder.name, qEnvironmentVariable("TESSALY_TRAY_HOST_WINDOW")) << "the tray host holds the icon";
  EXPECT_TRUE(holder.geometry.contains(icon)) << "the icon lies within the panel";
}

TEST_F(TrayHost, MenuEntriesReachTheirWindows) {
  struct Entry {
    const char* text;
    std::optional<ModelessWindow> window;  // none: the About window, modal
  };
  const Entry entries[] = {
      {"连接信息", ModelessWindow::kState}, {"资源列表", ModelessWindow::kResource}, {"关于系统", std::nullopt},
      {"查看日志", ModelessWindow::kSyslog}, {"系统设置", ModelessWindow::kSetting},
  };
  QMenu* menu = window_->tray().menu();
  ASSERT_NE(menu, nullptr);

  // The About window waits in its own loop: seen and closed from there (any other modal window
  // too, so that a wrong one cannot hold the test).
  std::vector<std::string> modalsSeen;
  QTimer closeModals;
  QObject::connect(&closeModals, &QTimer::timeout, [&] {
    auto* modal = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!modal || !modal->isVisible() || qobject_cast<QMessageBox*>(modal)) return;
    modalsSeen.push_back(modal->metaObject()->className());
    modal->reject();
  });
  closeModals.start(20);

  for (const Entry& entry : entries) {
    SCOPED_TRACE(entry.text);
    QAction* action = nullptr;
    for (QAction* a : menu->actions())
      if (Shown(a->text()) == QString::fromUtf8(entry.text)) action = a;
    ASSERT_NE(action, nullptr) << "the tray menu has the entry";

    QRect menuOnScreen;
    ASSERT_TRUE(OpenMenu(*menu, menuOnScreen)) << "a right click on the icon opens the tray menu";
    ASSERT_TRUE(Click(menuOnScreen.topLeft() + menu->actionGeometry(action).center()));
    ASSERT_TRUE(WaitFor([&] { return !menu->isVisible(); })) << "the menu closes with the click";

    if (entry.window) {
      EXPECT_TRUE(WaitFor([&] {
        QWidget* shown = window_->window(*entry.window);
        return shown && shown->isVisible();
      })) << "its window is shown";
    } else {
      EXPECT_TRUE(WaitFor([&] { return !modalsSeen.empty() && !QApplication::activeModalWidget(); }))
          << "a modal window was shown, and closed again";
      EXPECT_EQ(modalsSeen, std::vector<std::string>{"tessaly::windows::CAboutDlg2"});
      modalsSeen.clear();
    }
  }
}

TEST_F(TrayHost, DoubleClickOpensTheResourceList) {
  ASSERT_EQ(window_->window(ModelessWindow::kResource), nullptr);
  const QRect icon = IconOnScreen();
  ASSERT_FALSE(icon.isEmpty());
  ASSERT_TRUE(Click(icon.center(), "1", 2));
  EXPECT_TRUE(WaitFor([&] {
    QWidget* shown = window_->window(ModelessWindow::kResource);
    return shown && shown->isVisible();
  }));
}

// --- balloons where no tray is ---

struct Notification {
  QString app, summary, body;
};

// What the notification daemon has shown: everything on screen is closed first, so the daemon's
// history holds all of it.
std::vector<Notification> DaemonHistory() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  const QString service = "org.freedesktop.Notifications", path = "/org/freedesktop/Notifications";
  bus.call(QDBusMessage::createMethodCall(service, path, "org.dunstproject.cmd0", "NotificationCloseAll"));
  const QDBusMessage reply =
      bus.call(QDBusMessage::createMethodCall(service, path, "org.dunstproject.cmd0", "NotificationListHistory"));
  std::vector<Notification> out;
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return out;
  const QDBusArgument list = reply.arguments().first().value<QDBusArgument>();
  list.beginArray();
  while (!list.atEnd()) {
    QVariantMap entry;
    list >> entry;
    out.push_back({entry.value("appname").toString(), entry.value("summary").toString(), entry.value("body").toString()});
  }
  list.endArray();
  return out;
}

bool DaemonShowed(const QString& summary, const QString& body) {
  for (const Notification& n : DaemonHistory())
    if (n.app == "Tessaly" && n.summary == summary && n.body == body) return true;
  return false;
}

class NotificationDaemon : public ClientFixture {
 protected:
  void SetUp() override {
    if (Session() != "notifications") GTEST_SKIP() << "runs under tools/desktop-session.sh notifications";
    ClientFixture::SetUp();
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected());
    ASSERT_TRUE(WaitFor([] {
      return QDBusConnection::sessionBus().interface()->isServiceRegistered("org.freedesktop.Notifications").value();
    }));
    window_ = &Start();
  }
  MainWindow* window_ = nullptr;
};

TEST_F(NotificationDaemon, BalloonsReachTheDaemonWithoutATray) {
  EXPECT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
  EXPECT_FALSE(window_->tray().inTray());
  EXPECT_TRUE(WaitFor([] { return DaemonShowed("尊敬的用户", "欢迎使用SSL VPN"); })) << "the welcome at start";

  app::TrayRecord connected;
  connected.iconId = app::kIconConnected;
  connected.SetBalloon("SSL VPN已连接", "虚拟地址 10.9.8.7");
  window_->TrayChanged(connected);
  EXPECT_TRUE(WaitFor([] { return DaemonShowed("SSL VPN已连接", "虚拟地址 10.9.8.7"); }));

  // A record without a balloon changes only the icon: the next balloon is the only one to arrive.
  app::TrayRecord iconOnly;
  iconOnly.iconId = app::kIconDisconnected;
  iconOnly.SetBalloon("", "");
  const size_t before = DaemonHistory().size();
  window_->TrayChanged(iconOnly);
  connected.SetBalloon("再次连接", "已连接");
  window_->TrayChanged(connected);
  EXPECT_TRUE(WaitFor([] { return DaemonShowed("再次连接", "已连接"); }));
  EXPECT_EQ(DaemonHistory().size(), before + 1);
}

TEST_F(NotificationDaemon, WithoutATrayTheMainWindowOffersTheTrayMenu) {
  ASSERT_TRUE(WaitFor([&] { return window_->isVisible() && InspectX(window_->winId()).viewable; }));
  const QRect at = InspectX(window_->winId()).geometry;
  // A real right click on an empty spot of the window; the menu waits in its own loop.
  Texts shown;
  WhileOpen(
      [&] {
        ASSERT_TRUE(Click(at.topLeft() + QPoint(6, at.height() - 6), "3"));
        EXPECT_TRUE(WaitFor([&] { return !shown.empty(); }));
      },
      [&](QWidget* w) {
        if (w == window_->tray().menu()) shown = MenuTexts(*window_->tray().menu());  // the tray's own
      });
  ASSERT_GE(shown.size(), 4u) << Join(shown);
  EXPECT_EQ(Texts(shown.begin(), shown.begin() + 4), (Texts{"连接信息", "资源列表", "关于系统", "退出系统"}))
      << "the tray's menu, first entries first: " << Join(shown);
}

}  // namespace
}  // namespace tessaly::windows

int main(int argc, char** argv) {
  if (tessaly::windows::Session().isEmpty()) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");  // balloons stay in the test, not on a desktop
  } else {
    qputenv("QT_QPA_PLATFORM", "xcb");  // the desktop tools/desktop-session.sh made
  }
  tessaly::test::EnsureRuntimeDirectory("/tmp/tessaly-desktop-test-runtime");
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  ::testing::InitGoogleTest(&argc, argv);
  const int failed = RUN_ALL_TESTS();
  // A desktop made for nothing means the filter missed its suite.
  if (!tessaly::windows::Session().isEmpty() && ::testing::UnitTest::GetInstance()->successful_test_count() == 0) {
    std::fprintf(stderr, "no test passed on the %s desktop\n", qPrintable(tessaly::windows::Session()));
    return 1;
  }
  return failed;
}
