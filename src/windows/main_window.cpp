/*
 * Builds the main window over the core's CTessalyDlg and carries work both ways. What the user
 * does is posted to the window thread's loop through Act, and the core answers through the
 * app::FrontEnd methods, which update the fields, the tray and the information windows. Make
 * creates an information window on first use and keeps it in windows_ under a guarded pointer.
 * Place sets its position only on its first show, and Show brings it forward.
 * ForgetInformationWindows deletes the windows marked for logout, so the next login creates them
 * again. Start has to be called after construction: it fills the combo box and the fields from the
 * core's saved entries.
 */
#include "windows/main_window.h"

#include "windows/look.h"

#include <algorithm>

#include <QCloseEvent>
#include <QFormLayout>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QGridLayout>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "gateway/http.h"
#include "state/client_log.h"
#include "windows/about_window.h"
#include "windows/information_windows.h"
#include "windows/progress_window.h"
#include "windows/resource_window.h"
#include "windows/server_addr.h"
#include "windows/setting_window.h"
#include "windows/state_window.h"
#include "windows/syslog_window.h"

// The images are compiled into the library; a static library's resources must be registered.
static void RegisterResources() { Q_INIT_RESOURCE(tessaly); }

namespace tessaly::windows {

using app::ModelessWindow;

namespace {
constexpr int kAccountEntry = 0;  // "账号密码"; entry 1 is "USB-Key"
}

MainWindow::MainWindow(QtEventLoop& loop, app::ClientEnvironment env)
    : loop_(loop),
      registry_(env.registry),
      dlg_(loop, *this, env),
      serverList_(env.clientPaths.serverList),
      tray_(std::make_unique<TrayIcon>([this](TrayCommand c) { OnTrayCommand(c); },
                                       [this] { Act([this] { Show(ModelessWindow::kResource); }); })),
      gateway_(new QLineEdit(this)),
      authMode_(new QComboBox(this)),
      login_(new QPushButton(QStringLiteral("登录"), this)),
      changeServer_(new QPushButton(QStringLiteral("更改服务器"), this)),
      status_(new QLabel(this)),
      page1_(new CPage1([this] { Login(true); }, this)),
      page3_(new CPage3(dlg_.m_pageCert, this)) {
  // Registered before HeaderPicture loads its picture from the ":/res" resources.
  RegisterResources();
  setObjectName("dialog102");
  setWindowTitle(QStringLiteral("SSL VPN PC客户端"));  // other windows know the main window by it
  setWindowIcon(TrayIcon::IconFor(app::kIconConnected));
  PaintWhite(this);

  gateway_->setObjectName("edit1078");
  authMode_->setObjectName("combo1036");
  login_->setObjectName("button1002");
  changeServer_->setObjectName("button1005");
  status_->setObjectName("static1062");
  login_->setAutoDefault(false);
  changeServer_->setAutoDefault(false);

  QLabel* header = HeaderPicture(this);
  // The product name is a child of the header label: it is drawn over the picture at a fixed
  // offset, outside any layout.
  auto* product = new QLabel(QStringLiteral("SSL VPN PC客户端"), header);
  product->setStyleSheet("color: white; font-size: 18px; font-weight: bold;");
  product->move(20, 16);
  // One grid: the labels of the main window and of both pages share one column, and every field
  // the same left and right edges.
  auto* gatewayLabel = new QLabel(QStringLiteral("服务器地址："), this);
  auto* authLabel = new QLabel(QStringLiteral("认证方式："), this);
  auto* grid = new QGridLayout;
  grid->setHorizontalSpacing(8);
  grid->setVerticalSpacing(10);
  grid->addWidget(gatewayLabel, 0, 0);
  grid->addWidget(gateway_, 0, 1);
  grid->addWidget(changeServer_, 0, 2);
  grid->addWidget(authLabel, 1, 0);
  grid->addWidget(authMode_, 1, 1);
  auto* pages = new QStackedWidget(this);  // both pages in one place, one of them shown
  pages->addWidget(page1_);
  pages->addWidget(page3_);
  grid->addWidget(pages, 2, 0, 1, 2);
  // Every label of the main grid and of both pages' forms is given the width of the widest one, so
  // the field column starts at the same x on every page.
  int labelWidth = 0;
  QList<QLabel*> labels{gatewayLabel, authLabel};
  for (QFormLayout* form : {page1_->form(), page3_->form()}) {
    // The forms take over the grid's spacing, so the page rows line up with the gateway and mode
    // rows.
    form->setHorizontalSpacing(grid->horizontalSpacing());
    form->setVerticalSpacing(grid->verticalSpacing());
    form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    for (int row = 0; row < form->rowCount(); ++row)
      if (auto* label = qobject_cast<QLabel*>(form->itemAt(row, QFormLayout::LabelRole)->widget())) labels << label;
  }
  for (QLabel* label : labels) labelWidth = std::max(labelWidth, label->sizeHint().width());
  for (QLabel* label : labels) label->setFixedWidth(labelWidth);
  auto* body = new QVBoxLayout;
  body->setContentsMargins(28, 16, 28, 14);
  body->setSpacing(12);
  body->addLayout(grid);
  body->addWidget(login_, 0, Qt::AlignHCenter);
  body->addWidget(status_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(header);
  layout->addLayout(body);
  layout->setSizeConstraint(QLayout::SetFixedSize);  // the dialog keeps its size
  login_->setMinimumWidth(120);
  // Keeps one line of height for an empty status, so the fixed-size window does not grow when the
  // first text arrives.
  status_->setMinimumHeight(status_->fontMetrics().height());
  // Plain text, so a status string from the core is never read as markup.
  status_->setTextFormat(Qt::PlainText);
  // Tab follows the reading order.
  setTabOrder(gateway_, authMode_);
  setTabOrder(authMode_, page1_->account());
  setTabOrder(page1_->account(), page1_->password());
  setTabOrder(page1_->password(), login_);
  setTabOrder(login_, changeServer_);

  // The button and Enter (see keyPressEvent) take the same path, Login(false).
  connect(login_, &QPushButton::clicked, this, [this] { Login(false); });
  connect(changeServer_, &QPushButton::clicked, this, [this] { Act([this] { OnChangeServer(); }); });
  connect(page3_, &CPage3::keyTypeChosen, this, [this](int index) { Act([this, index] { dlg_.OnKeyTypeChosen(index); }); });
  connect(page3_, &CPage3::certificateChosen, this,
          [this](int index) { Act([this, index] { dlg_.OnCertificateChosen(index); }); });
  // A negative index means no current item, as while the box is empty, and is ignored.
  connect(authMode_, &QComboBox::currentIndexChanged, this, [this, pages](int index) {
    if (index < 0) return;
    // Index 0 shows the account page; any other index shows the certificate page.
    pages->setCurrentIndex(index == kAccountEntry ? 0 : 1);
    OnAuthModeChanged(index);
  });
  // What the user types is what the core reads when it needs it.
  connect(gateway_, &QLineEdit::textChanged, this, [this](const QString& t) { dlg_.m_form.gateway = t.toStdString(); });
  // Each keystroke overwrites the core's form, the password included, so m_form always holds what
  // the fields show.
  connect(page1_->account(), &QLineEdit::textChanged, this,
          [this](const QString& t) { dlg_.m_form.account = t.toStdString(); });
  connect(page1_->password(), &QLineEdit::textChanged, this,
          [this](const QString& t) { dlg_.m_form.password = t.toStdString(); });
}

MainWindow::~MainWindow() = default;  // the information windows are its children

// Posted rather than run now, so a core handler started from a signal never runs inside another
// one.
void MainWindow::Act(std::function<void()> action) { loop_.Post(std::move(action)); }

void MainWindow::Start() {
  authMode_->addItem(QStringLiteral("账号密码"));
  authMode_->addItem(QStringLiteral("USB-Key"));
  // Adding the first item already made index 0 current and fired the handler, which set the core's
  // mode and showed the account page.
  authMode_->setCurrentIndex(kAccountEntry);
  dlg_.m_bAccountLogin = true;
  // The core holds its start values since it was made; what the files remember comes on top.
  dlg_.RestoreSavedEntries();
  dlg_.OnCertificatePageInit();
  // A copy, because each setText below fires textChanged, which writes into dlg_.m_form again.
  const app::LoginForm saved = dlg_.m_form;
  gateway_->setText(QString::fromStdString(saved.gateway));
  page1_->account()->setText(QString::fromStdString(saved.account));
  page1_->password()->setText(QString::fromStdString(saved.password));
  // The saved mode is applied after the fields, and the handler switches the page to match.
  authMode_->setCurrentIndex(dlg_.m_comboAuthMode);

  adjustSize();
  show();
  // Moved after show(), so rect() already has the fixed size: the window's centre goes to the
  // centre of the primary screen's available area.
  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
  StateChanged(app::ConnectionState::kIdle);
  tray_->Update(dlg_.m_nid);  // "尊敬的用户" / "欢迎使用SSL VPN"
  // With no saved gateway, the server address window opens over the new main window.
  if (saved.gateway.empty()) Show(ModelessWindow::kServerAddr);
}

// true comes from the account page's callback and goes to the core's command bus as
// "okclick"/"checked"; false (the button or Enter) calls OnBnClickedLogin.
void MainWindow::Login(bool okclick) {
  Act([this, okclick] {
    if (okclick)
      dlg_.OnCommandBus("okclick", "checked");
    else
      dlg_.OnBnClickedLogin();
  });
}


void MainWindow::OnAuthModeChanged(int index) {
  dlg_.m_comboAuthMode = index;
  dlg_.m_bAccountLogin = index == kAccountEntry;
}

void MainWindow::OnChangeServer() {
  // The main window stays hidden while the server address window is in use.
  hide();
  Show(ModelessWindow::kServerAddr);
}

void MainWindow::OnTrayCommand(TrayCommand command) {
  // Every command is posted, not run on the spot.
  switch (command) {
    case TrayCommand::kConnectionInfo: return Act([this] { Show(ModelessWindow::kState); });
    case TrayCommand::kResources: return Act([this] { Show(ModelessWindow::kResource); });
    case TrayCommand::kAbout: return Act([this] { ShowAbout(); });
    case TrayCommand::kExit: return Act([this] { dlg_.OnExit(); });
    case TrayCommand::kLogViewer: return Act([this] { Show(ModelessWindow::kSyslog); });
    case TrayCommand::kSettings: return Act([this] { Show(ModelessWindow::kSetting); });
    case TrayCommand::kNotice:
      return Act([this] {
        // Before any notice has arrived there is no notices window, and the command does nothing.
        if (window(ModelessWindow::kNotify)) Show(ModelessWindow::kNotify);
      });
    case TrayCommand::kLogout:
      return Act([this] {
        // The state is checked when the posted action runs, not when the command arrives.
        if (state_ != app::ConnectionState::kIdle) dlg_.OnLogout();
      });
  }
}

void MainWindow::ShowAbout() {
  // Modal and on the stack: exec runs its own loop until the dialog closes, and the dialog is
  // destroyed when ShowAbout returns.
  CAboutDlg2 about(this);
  about.exec();
}

QWidget* MainWindow::window(ModelessWindow which) const {
  // A QPointer reads null once its window has been deleted, so such an entry counts as not made.
  auto it = windows_.find(which);
  return it == windows_.end() ? nullptr : it->second.data();
}

QWidget* MainWindow::Make(ModelessWindow which) {
  // A window that exists is reused; a null entry falls through and the window is made again.
  if (QWidget* made = window(which)) return made;
  QWidget* made = nullptr;
  switch (which) {
    case ModelessWindow::kSyslog:
      // The log path is worked out each time the window asks for it, from the copy of the registry
      // the lambda holds.
      made = new CSyslog([registry = registry_] { return state::ClientLogPath(registry); }, this);
      break;
    case ModelessWindow::kState:
      made = new CStateDlg(dlg_.m_stateWindow, this);
      break;
    case ModelessWindow::kProgbar:
      made = new CProgbarDlg(QString::fromStdString(dlg_.m_progbar.text), [this] { dlg_.OnProgressShow(); }, this);
      break;
    case ModelessWindow::kResource:
      made = new CResourceDlg([this] { dlg_.OnResourceShow(); }, this);
      break;
    case ModelessWindow::kNotify:
      made = new CNotifyDlg(this);
      break;
    case ModelessWindow::kSetting:
      made = new CSetting({[this](bool& autorun, bool& remember) { dlg_.OnSettingShow(autorun, remember); },
                           [this](bool autorun, bool remember) { dlg_.OnSettingOk(autorun, remember); }},
                          this);
      break;
    case ModelessWindow::kSmsCheck:
      made = new CSmsCheck({[this] { Act([this] { dlg_.OnSmsResend(); }); },
                            [this](const std::string& code) { Act([this, code] { dlg_.OnSmsOk(code); }); },
                            [this] { Act([this] { dlg_.OnSmsCancel(); }); }},
                           this);
      break;
    case ModelessWindow::kServerAddr:
      made = new CServerAddr(
          serverList_, [this](const std::string& text) { Act([this, text] { dlg_.OnCommandBus("show", text); }); }, this);
      break;
  }
  // Overwrites any null entry left by a deleted window.
  windows_[which] = made;
  return made;
}

void MainWindow::Place(QWidget* made) {
  // Only the first show places a window; later shows leave it wherever the user moved it.
  if (placed_.contains(made)) return;
  placed_.insert(made);
  const QScreen* on = screen() ? screen() : QGuiApplication::primaryScreen();
  const QRect area = on ? on->availableGeometry() : QRect(0, 0, 1024, 768);
  // Counts the other information windows now visible, for the cascade.
  int open = 0;
  for (const auto& [which, shown] : windows_)
    if (shown && shown != made && shown->isVisible()) ++open;
  const QRect main = frameGeometry();
  const QSize size = made->frameGeometry().size();
  // Beside the main window when there is room on its right, else over it; a step further on for
  // every window already open.
  QPoint at = isVisible() ? (main.right() + 8 + size.width() <= area.right() ? QPoint(main.right() + 8, main.top())
                                                                            : main.center() - QPoint(size.width() / 2, size.height() / 2))
                          : area.center() - QPoint(size.width() / 2, size.height() / 2);
  // Example: with the main frame's right edge at 919 on a 1920-wide area, a 400-wide window fits
  // (919 + 8 + 400 = 1327 ≤ 1919) and opens at x 927; with two others open it moves on by (48,
  // 48).
  at += QPoint(24, 24) * open;
  // Keeps the window inside the area. std::max keeps the upper bound from falling below the lower
  // one when the window is wider than the area, because std::clamp needs lo ≤ hi.
  at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - size.width())));
  at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() - size.height())));
  made->move(at);
}

QWidget* MainWindow::Show(ModelessWindow which) {
  QWidget* shown = Make(which);
  if (which != ModelessWindow::kNotify) Place(shown);  // the notices window has its own corner
  shown->show();
  shown->raise();
  shown->activateWindow();
  return shown;
}

// --- what the core asks ---

void MainWindow::TrayChanged(const app::TrayRecord& tray) { tray_->Update(tray); }

void MainWindow::StatusChanged(const std::string& text) { status_->setText(QString::fromStdString(text)); }

void MainWindow::LoginEnabled(bool enabled) { login_->setEnabled(enabled); }

void MainWindow::MainWindowShown(bool shown) {
  if (shown) {
    showNormal();
    raise();
    activateWindow();
  } else if (tray_->inTray()) {
    hide();
  } else {
    showMinimized();  // without a tray, a hidden window could not be brought back
  }
}

void MainWindow::GatewayFieldChanged(const std::string& text) { gateway_->setText(QString::fromStdString(text)); }

void MainWindow::ShowProgress() { Show(ModelessWindow::kProgbar); }

void MainWindow::ProgressChanged(const std::string& text) {
  // Nothing happens until ShowProgress has made the progress window.
  if (auto* progress = static_cast<CProgbarDlg*>(window(ModelessWindow::kProgbar)))
    progress->SetText(QString::fromStdString(text));
}

void MainWindow::ProgressDone() {
  // Only hidden, so the next ShowProgress reuses the same window.
  if (QWidget* progress = window(ModelessWindow::kProgbar)) progress->hide();
}

void MainWindow::ResourcesChanged(const app::ResourceLists& lists) {
  // Lists that arrive before the resource window exists are not kept here.
  if (auto* resources = static_cast<CResourceDlg*>(window(ModelessWindow::kResource))) resources->SetLists(lists);
}

void MainWindow::ShowNotice(const std::string& text) {
  // Make returns the notices window, new or existing, so the text is in place before Show triggers
  // showEvent and the slide.
  static_cast<CNotifyDlg*>(Make(ModelessWindow::kNotify))->SetNotice(text);
  Show(ModelessWindow::kNotify);
  tray_->OfferNotice(true);
}

void MainWindow::ShowSmsWindow() { Show(ModelessWindow::kSmsCheck); }

void MainWindow::CloseInformationWindows() {
  // The server address window is left as it is; every other window that was made is hidden.
  for (auto& [which, shown] : windows_)
    if (shown && which != ModelessWindow::kServerAddr) shown->hide();
}

void MainWindow::ForgetInformationWindows() {
  // Only windows whose entry has forgottenAtLogout set are deleted. placed_ forgets each one
  // first, so a later window at a reused address is placed again.
  for (const auto& info : app::kModelessWindows) {
    if (!info.forgottenAtLogout) continue;
    auto it = windows_.find(info.window);
    if (it == windows_.end()) continue;
    placed_.remove(it->second.data());
    delete it->second.data();
    windows_.erase(it);
  }
  // The tray stops offering the notice command.
  tray_->OfferNotice(false);
}

void MainWindow::StateChanged(app::ConnectionState state) {
  state_ = state;
  // The logout action is found by its object name in the tray menu; if none is found, nothing
  // changes.
  if (QAction* logout = tray_->menu()->findChild<QAction*>(QStringLiteral("注销")))
    logout->setEnabled(state != app::ConnectionState::kIdle);
}

void MainWindow::EndApplication(app::EndReason reason) {
  endReason_ = reason;
  CloseInformationWindows();
  hide();
  // Exit code 1 when the update was declined, 0 for every other reason; QCoreApplication::exit
  // ends the main event loop.
  QCoreApplication::exit(reason == app::EndReason::kUpdateDeclined ? 1 : 0);
}

// --- events ---

void MainWindow::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      Login(false);  // exactly the button
      return;
    case Qt::Key_Escape:
      return;  // the main window does not go away on Escape
    default:
      QWidget::keyPressEvent(event);
  }
}

void MainWindow::closeEvent(QCloseEvent* event) {
  event->ignore();  // the core decides: it ends the tunnel and the application
  // The close request goes to the core on the queue; the window itself stays open.
  Act([this] { dlg_.OnClose(); });
}

// A right-click in the window opens the tray's menu at the pointer, so its commands are reachable
// from here too.
void MainWindow::contextMenuEvent(QContextMenuEvent* event) { tray_->menu()->exec(event->globalPos()); }

}  // namespace tessaly::windows
