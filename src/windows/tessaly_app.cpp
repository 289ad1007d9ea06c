/*
 * Starts and ends the Qt client. It installs Chinese texts for Qt's own widgets, routes message
 * boxes and secret prompts to the main window, takes a once-per-session lock, builds the main
 * window and wires a termination signal to a close. Run creates the QApplication, builds the
 * environment, calls InitInstance, runs the event loop and calls ExitInstance, which tears these
 * down in reverse order. The destructor calls ExitInstance a second time, when window_ is already
 * gone and its teardown is skipped.
 */
#include "windows/tessaly_app.h"

#include <QApplication>
#include <QDialog>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QTranslator>

#include <cstring>

#include "gateway/http.h"
#include "gateway/trust.h"
#include "platform/message_box.h"
#include "platform/paths.h"
#include "platform/secret_prompt.h"
#include "platform/secret_store.h"
#include "tessaly/version.h"
#include "windows/key_prompts.h"
#include "windows/message_boxes.h"

namespace tessaly::windows {

namespace {

// Qt's texts that the client's widgets can show, for a machine without Qt's translations (and for
// the few those lack). The same words as Qt's zh_CN, mnemonics included, so both read alike.
class OwnQtTexts final : public QTranslator {
 public:
  using QTranslator::QTranslator;
  // A plain QTranslator counts as empty when no file was loaded; this one holds its texts in code,
  // so it reports itself non-empty.
  bool isEmpty() const override { return false; }
  QString translate(const char* context, const char* sourceText, const char* disambiguation, int) const override {
    struct Text {
      const char *context, *source, *text;
    };
    static constexpr Text kTexts[] = {
        {"QPlatformTheme", "OK", "确定"},
        {"QPlatformTheme", "Cancel", "取消"},
        {"QPlatformTheme", "&Yes", "是(&Y)"},
        {"QPlatformTheme", "&No", "否(&N)"},
        {"QPlatformTheme", "Yes to &All", "全是(&A)"},
        {"QPlatformTheme", "N&o to All", "全否(&O)"},
        {"QPlatformTheme", "Close", "关闭"},
        {"QPlatformTheme", "Retry", "重试"},
        {"QPlatformTheme", "Abort", "中止"},
        {"QPlatformTheme", "Ignore", "忽略"},
        {"QPlatformTheme", "Apply", "应用"},
        {"QPlatformTheme", "Reset", "重置"},
        {"QPlatformTheme", "Help", "帮助"},
        {"QPlatformTheme", "Open", "打开"},
        {"QPlatformTheme", "Save", "保存"},
        {"QPlatformTheme", "Save All", "全部保存"},
        {"QPlatformTheme", "Discard", "丢弃"},
        {"QPlatformTheme", "Don't Save", "不保存"},
        {"QPlatformTheme", "Close without Saving", "关闭但不保存"},
        {"QPlatformTheme", "Restore Defaults", "恢复默认值"},
        {"QMessageBox", "Show Details...", "显示详情..."},
        {"QMessageBox", "Hide Details...", "隐藏详情..."},
        {"QLineEdit", "&Undo", "撤消(&U)"},
        {"QLineEdit", "&Redo", "重做(&R)"},
        {"QLineEdit", "Cu&t", "剪切(&T)"},
        {"QLineEdit", "&Copy", "复制(&C)"},
        {"QLineEdit", "&Paste", "粘贴(&P)"},
        {"QLineEdit", "Delete", "删除"},
        {"QLineEdit", "Select All", "全选"},
        {"QWidgetTextControl", "&Undo", "撤消(&U)"},
        {"QWidgetTextControl", "&Redo", "重做(&R)"},
        {"QWidgetTextControl", "Cu&t", "剪切(&T)"},
        {"QWidgetTextControl", "&Copy", "复制(&C)"},
        {"QWidgetTextControl", "&Paste", "粘贴(&P)"},
        {"QWidgetTextControl", "Delete", "删除"},
        {"QWidgetTextControl", "Select All", "全选"},
        {"QWidgetTextControl", "Copy &Link Location", "复制链接地址(&L)"},
        {"QScrollBar", "Scroll here", "滚动至此"},
        {"QScrollBar", "Top", "顶端"},
        {"QScrollBar", "Bottom", "底部"},
        {"QScrollBar", "Left edge", "左边缘"},
        {"QScrollBar", "Right edge", "右边缘"},
        {"QScrollBar", "Page up", "向上翻页"},
        {"QScrollBar", "Page down", "向下翻页"},
        {"QScrollBar", "Page left", "向左翻页"},
        {"QScrollBar", "Page right", "向右翻页"},
        {"QScrollBar", "Scroll up", "向上滚动"},
        {"QScrollBar", "Scroll down", "向下滚动"},
        {"QScrollBar", "Scroll left", "向左滚动"},
        {"QScrollBar", "Scroll right", "向右滚动"},
    };
    // A null QString means no text here, so Qt tries the next translator or keeps the source. No
    // entry has a disambiguation, so any call with one gets null. A match needs context and source
    // both exact: ("QLineEdit", "&Copy") gives "复制(&C)", while ("QScrollBar", "&Copy") gives null.
    if (!context || !sourceText || (disambiguation && *disambiguation)) return {};
    for (const Text& t : kTexts)
      if (std::strcmp(t.context, context) == 0 && std::strcmp(t.source, sourceText) == 0) return QString::fromUtf8(t.text);
    return {};
  }
};

// The object names by which a later call finds and replaces the translators it installed before,
// so repeated calls do not stack them.
constexpr char kQtTextsName[] = "tessaly-qt-texts";
constexpr char kOwnTextsName[] = "tessaly-own-qt-texts";

}  // namespace

bool CTessalyApp::InstallQtTranslations(const QString& directory) {
  QCoreApplication* application = QCoreApplication::instance();
  if (!application) return false;
  for (const char* name : {kQtTextsName, kOwnTextsName}) {
    // Only the application's direct children are searched, which is where both translators are
    // created.
    if (auto* earlier = application->findChild<QTranslator*>(QString::fromLatin1(name), Qt::FindDirectChildrenOnly)) {
      QCoreApplication::removeTranslator(earlier);
      delete earlier;
    }
  }
  // The last one installed is asked first: Qt's own words, then the client's for the rest.
  auto* own = new OwnQtTexts(application);
  own->setObjectName(QString::fromLatin1(kOwnTextsName));
  QCoreApplication::installTranslator(own);
  auto* qt = new QTranslator(application);
  qt->setObjectName(QString::fromLatin1(kQtTextsName));
  // An empty directory means Qt's own translations path.
  const QString from = directory.isEmpty() ? QLibraryInfo::path(QLibraryInfo::TranslationsPath) : directory;
  // If Qt's file does not load, that translator is deleted and false returned, while the client's
  // own texts stay installed.
  if (!qt->load(QStringLiteral("qtbase_zh_CN"), from)) {
    delete qt;
    return false;
  }
  QCoreApplication::installTranslator(qt);
  return true;
}

CTessalyApp::CTessalyApp() : loop_(std::make_unique<QtEventLoop>()) {}

// This also runs after Run's own ExitInstance; window_ is null by then, so the window's teardown
// does not repeat.
CTessalyApp::~CTessalyApp() { ExitInstance(); }

bool CTessalyApp::InitInstance(app::ClientEnvironment env, platform::TerminationSignals* termination) {
  InstallQtTranslations();  // without them the boxes and menus would read as English
  // Boxes get the main window as parent only while it is visible; otherwise they open with no
  // parent. Both lambdas capture this.
  InstallMessageBoxes(*loop_, [this]() -> QWidget* { return window_ && window_->isVisible() ? window_.get() : nullptr; });
  InstallSecretPrompts(*loop_, [this]() -> QWidget* { return window_ && window_->isVisible() ? window_.get() : nullptr; });
  // One copy per login session: the lock dies with its holder.
  auto lock = platform::InstanceLock::Acquire(env.roots.InstanceLockFile());
  if (!lock) {
    // heldByAnother separates a running second copy from a failure to take the lock, whose own
    // text is shown instead.
    platform::ShowMessageBox(lock.heldByAnother ? "SSL VPN PC客户端已经在运行" : lock.error, "提示");
    return false;
  }
  // The lock is held until ExitInstance, after the window is gone.
  lock_.emplace(std::move(*lock.lock));
  window_ = std::make_unique<MainWindow>(*loop_, std::move(env));
  // A gateway that is not trusted gets nothing more: the road that met it ends.
  gateway::SetTrustRefusedHandler([core = &window_->core()] { core->OnTrustRefused(app::Roads::RoadOfThisThread()); });
  // Without a termination object, or with no descriptor, no notifier is made.
  if (termination && termination->fd() >= 0) {
    signalNotifier_ = std::make_unique<QSocketNotifier>(termination->fd(), QSocketNotifier::Read);
    QObject::connect(signalNotifier_.get(), &QSocketNotifier::activated, [this, termination] {
      // A wake-up for which Take gives false does nothing, nor does one after the window is gone.
      if (!termination->Take() || !window_) return;
      // Nobody is left to answer an open box: it answers as closed, and the close follows it.
      for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) box->reject();
        else if (auto* prompt = qobject_cast<QDialog*>(widget); prompt && prompt->isVisible() && prompt->isModal())
          prompt->reject();  // a PIN or password prompt: cancelled
      // The close is posted to the loop, not called here, so it runs after this handler has
      // returned.
      loop_->Post([this] {
        if (window_) window_->core().OnClose();
      });
    });
  }
  // The window starts only once the lock, the trust handler and the signal watch are in place.
  window_->Start();
  return true;
}

void CTessalyApp::ExitInstance() {
  // The notifier goes first, so no termination signal posts work during teardown.
  signalNotifier_.reset();
  loop_->Stop();  // what still waits on the window thread is released before the workers end
  if (window_) {
    gateway::SetTrustRefusedHandler(nullptr);
    // OnDestroy comes before Shutdown, both while the window still exists; the window is destroyed
    // after them.
    window_->core().OnDestroy();
    window_->core().Shutdown();
    window_.reset();
  }
  // The lock is released only once the window is gone, so a new copy cannot start while this one
  // still tears down.
  lock_.reset();
  // The prompt and box handlers set in InitInstance capture this and are unset last.
  platform::SetSecretPromptHandler(nullptr);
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
  // app is declared after application, so its destructor, with the ExitInstance in it, runs while
  // the QApplication still exists.
  CTessalyApp app;
  // On failure, app's destructor still runs ExitInstance before the return.
  if (!app.InitInstance(std::move(env), &termination)) return 1;
  const int code = QApplication::exec();
  app.ExitInstance();
  return code;
}

}  // namespace tessaly::windows
