#pragma once
// The desktop client's application: one copy per machine, the main window over the core, and the
// Qt event loop as the window thread.
#include <QSocketNotifier>
#include <QString>

#include <memory>
#include <optional>

#include "app/connection.h"
#include "platform/named_objects.h"
#include "platform/signals.h"
#include "windows/main_window.h"
#include "windows/qt_event_loop.h"

namespace tessaly::windows {

class CTessalyApp {
 public:
  CTessalyApp();
  ~CTessalyApp();

  // Start-up inside a running QApplication: Qt's own texts in Chinese, message boxes, the
  // single-instance rule (a second copy says so and gets false), the main window and its start.
  // With `termination`, SIGINT, SIGTERM and SIGHUP close the client as closing its window does: the connection
  // is ended and cleaned up first.
  bool InitInstance(app::ClientEnvironment env, platform::TerminationSignals* termination = nullptr);
  // After the event loop: the window thread stops, the core cleans up and its workers end.
  void ExitInstance();

  QtEventLoop& loop() { return *loop_; }
  MainWindow* mainWindow() { return window_.get(); }

  // The whole program: QApplication, InitInstance, the event loop, ExitInstance.
  static int Run(int argc, char** argv);

  // Qt's own texts (standard buttons: 是(&Y)/否(&N)/确定/取消/关闭 ..., the edit menus: 复制(&C)/全选
  // ...) in Chinese, whatever the desktop's language: Qt's zh_CN translations from `directory` (Qt's
  // translations directory when empty), and the client's own texts where those are missing. Replaces
  // what an earlier call installed. True when Qt's translations were found.
  static bool InstallQtTranslations(const QString& directory = {});

 private:
  std::unique_ptr<QtEventLoop> loop_;
  std::optional<platform::InstanceLock> lock_;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<QSocketNotifier> signalNotifier_;
};

}  // namespace tessaly::windows
