/*
 * Builds two dialogs: a frameless, always-on-top notices window that slides up from below the
 * screen's available area into its bottom-right corner, and the SMS code dialog, which hands its
 * three buttons to the callbacks it was given. The notices window animates its own "pos" property.
 * Each show that does not come from the window system takes the start and end again from
 * RestingPlace, so a change of screen or work area is picked up. The SMS dialog empties its field
 * on every show, reads the code before it closes, and calls the matching action only after QDialog
 * has hidden it.
 */
#include "windows/information_windows.h"

#include "windows/look.h"

#include <QDialogButtonBox>
#include <QGroupBox>
#include <QGuiApplication>
#include <QScreen>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>


namespace tessaly::windows {

CNotifyDlg::CNotifyDlg(QWidget* parent)
    : QDialog(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),  // no caption, no task-bar entry
      text_(new QPlainTextEdit(this)),
      close_(new QPushButton(QStringLiteral("关闭"), this)),
      slide_(new QPropertyAnimation(this, "pos", this)) {
  setObjectName("dialog166");
  setWindowTitle(QStringLiteral("公告"));
  PaintWhite(this);
  text_->setObjectName("edit1041");
  text_->setReadOnly(true);  // plain text: a gateway's notice is never markup
  text_->setFrameShape(QFrame::NoFrame);
  text_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  close_->setObjectName("button1049");
  close_->setAutoDefault(false);
  auto* header = new QLabel(this);
  header->setObjectName("bitmap188");
  // The picture is scaled to the window's fixed width of 320, keeping its aspect ratio.
  header->setPixmap(QPixmap(":/res/bitmap188.png").scaledToWidth(320, Qt::SmoothTransformation));
  auto* group = new QGroupBox(QStringLiteral("公告"), this);
  auto* inGroup = new QVBoxLayout(group);
  inGroup->addWidget(text_);
  auto* body = new QVBoxLayout;
  body->setContentsMargins(10, 6, 10, 10);
  body->addWidget(group, 1);
  body->addWidget(close_, 0, Qt::AlignRight);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(header);
  layout->addLayout(body, 1);
  connect(close_, &QPushButton::clicked, this, &QDialog::accept);  // hidden, and shown again from the tray
  // The size is fixed before the first show, because RestingPlace and showEvent reckon the corner
  // from width() and height().
  setFixedSize(320, 240);
  slide_->setDuration(kSlideMs);
  slide_->setEasingCurve(QEasingCurve::OutCubic);
}

void CNotifyDlg::SetNotice(const std::string& text) { text_->setPlainText(QString::fromStdString(text)); }

QPoint CNotifyDlg::RestingPlace() const {
  // Falls back to the primary screen while the window has none, and to an 800 by 600 area when
  // there is no screen at all.
  const QScreen* on = screen() ? screen() : QGuiApplication::primaryScreen();
  const QRect area = on ? on->availableGeometry() : QRect(0, 0, 800, 600);
  // Example: for an area of (0,0) to (1919,1039), right()+1 is 1920 and bottom()+1 is 1040, so the
  // 320 by 240 window rests at (1920-320-20, 1040-240) = (1580, 800), flush with the bottom and 20
  // pixels in from the right.
  return {area.right() + 1 - width() - kRightMargin, area.bottom() + 1 - height()};
}

void CNotifyDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (event->spontaneous()) return;  // the window system's (a restore): it stays where it is
  // It rises from the bottom edge of the available area to its place.
  const QPoint place = RestingPlace();
  // In the example, 800 + 240 = 1040, one row below the last visible row 1039, so the slide starts
  // with the window entirely out of view.
  const int bottom = place.y() + height();  // the bottom edge of the available area
  // A slide still running from an earlier show is stopped, so the new values take effect from the
  // beginning.
  slide_->stop();
  slide_->setStartValue(QPoint(place.x(), bottom));
  slide_->setEndValue(place);
  // Puts the window at the start point at once, before the animation's first step.
  move(place.x(), bottom);
  slide_->start();
  close_->setFocus();
}

CSmsCheck::CSmsCheck(Actions actions, QWidget* parent)
    : QDialog(parent), actions_(std::move(actions)), code_(new QLineEdit(this)) {
  setObjectName("dialog176");
  setWindowTitle(QStringLiteral("请输入短信校验码"));
  code_->setObjectName("edit1054");
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(QStringLiteral("短信校验码已经发往您的手机，请注意查收"), this));
  layout->addWidget(new QLabel(QStringLiteral("若超过5分钟未收到短信,请点击\"重新发送\"按钮"), this));
  layout->addWidget(new QLabel(QStringLiteral("请在下面输入框中输入接收到的短信校验码"), this));
  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel(QStringLiteral("短信校验码："), this));
  row->addWidget(code_);
  auto* resend = new QPushButton(QStringLiteral("重新发送"), this);
  resend->setObjectName("button1049");
  resend->setAutoDefault(false);
  row->addWidget(resend);
  layout->addLayout(row);
  auto* buttons = new QDialogButtonBox(this);
  buttons->addButton(QStringLiteral("确定"), QDialogButtonBox::AcceptRole)->setObjectName("buttonOk");
  buttons->addButton(QStringLiteral("取消"), QDialogButtonBox::RejectRole)->setObjectName("buttonCancel");
  layout->addWidget(buttons);
  // Resend only calls its action; the dialog stays open and the field keeps its text.
  connect(resend, &QPushButton::clicked, this, [this] { actions_.resend(); });
  connect(buttons, &QDialogButtonBox::accepted, this, &CSmsCheck::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &CSmsCheck::reject);
}

void CSmsCheck::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  code_->clear();  // each request for a code starts empty
  code_->setFocus();
}

void CSmsCheck::accept() {
  // The text is copied before the dialog closes, and ok runs only after QDialog::accept has hidden
  // it.
  const std::string code = code_->text().toStdString();
  QDialog::accept();
  actions_.ok(code);
}

void CSmsCheck::reject() {
  // Cancel, Escape and closing the window all come through reject, so each of them reaches the
  // cancel action.
  QDialog::reject();
  actions_.cancel();
}

}  // namespace tessaly::windows
