#include "windows/tessaly_app.h"

#include <QApplication>
#include <QMessageBox>

#include "gateway/http.h"
#include "gateway/trust.h"
#include "platform/message_box.h"
#include "platform/paths.h"
#include "platform/secret_store.h"
#include "tessaly/version.h"
#include "windows/message_boxes.h"

namespace tessaly::windows {

CTessalyApp::CTessalyApp() : loop_(std::make_unique<QtEventLoop>()) {}

CTessalyApp::~CTessalyApp() { ExitInstance(); }

bool CTessalyApp::InitInstance(app::ClientEnvironment env, platform::TerminationSignals* termination) {
  InstallMessageBoxes(*loop_, [this]() -> QWidget* { return window_ && window_->isVisible() ? window_.get() : nullptr; });
  // One copy per login session: the lock dies with its holder.
  auto lock = platform::InstanceLock::Acquire(env.roots.InstanceLockFile());
  if (!lock) {
    platform::ShowMessageBox(lock.heldByAnother ? "SSL VPN PC客户端已经在运行" : lock.error, "提示");
    return false;
  }
  lock_.emplace(std::move(*lock.lock));
  window_ = std::make_unique<MainWindow>(*loop_, std::move(env));
  // A gateway that is not trusted gets nothing more: the road that met it ends.
  gateway::SetTrustRefusedHandler([core = &window_->core()] { core->OnTrustRefused(app::Roads::RoadOfThisThread()); });
  if (termination && termination->fd() >= 0) {
    signalNotifier_ = std::make_unique<QSocketNotifier>(termination->fd(), QSocketNotifier::Read);
    QObject::connect(signalNotifier_.get(), &QSocketNotifier::activated, [this, termination] {
      if (!termination->Take() || !window_) return;
      // Nobody is left to answer an open box: it answers as closed, and the close follows it.
      for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) box->reject();
      loop_->Post([this] {
        if (window_) window_->core().OnClose();
      });
    });
  }
  window_->Start();
  return true;
}

void CTessalyApp::ExitInstance() {
  signalNotifier_.reset();
  loop_->Stop();  // what still waits on the window thread is released before the workers end
  if (window_) {
    gateway::SetTrustRefusedHandler(nullptr);
    window_->core().OnDestroy();
    window_->core().Shutdown();
    window_.reset();
  }
  lock_.reset();
  platform::SetMessageBoxHandler(nullptr);
}

int CTessalyApp::Run(int argc, char** argv) {
  platform::TerminationSignals termination;  // before any thread exists
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Tessaly"));
  QApplication::setApplicationVersion(QString::fromUtf8(kClientVersion));
  QApplication::setQuitOnLastWindowClosed(false);  // the tray keeps the client

  platform::StateRoots roots = platform::StateRoots::FromEnvironment();
  // tessaly-cli, beside this program, is what the tunnel package's scripts call back.
  app::ClientEnvironment env{platform::Registry::FromEnvironment(), roots,
                             platform::ClientPaths::Under(platform::ClientRoot()), &platform::DesktopSecretStore(),
                             platform::ExecutablePath().parent_path() / "tessaly-cli", kClientVersion};
  CTessalyApp app;
  if (!app.InitInstance(std::move(env), &termination)) return 1;
  const int code = QApplication::exec();
  app.ExitInstance();
  return code;
}

}  // namespace tessaly::windows
