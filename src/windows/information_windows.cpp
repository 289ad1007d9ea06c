#include "windows/information_windows.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "tessaly/version.h"

namespace tessaly::windows {

PlaceholderWindow::PlaceholderWindow(const QString& caption, const QString& purpose, QWidget* parent)
    : QDialog(parent) {
  setWindowTitle(caption);
  auto* layout = new QVBoxLayout(this);
  auto* label = new QLabel(purpose + QStringLiteral("\n\n（此窗口为占位窗口，完整内容将在后续版本中提供。）"), this);
  label->setObjectName("placeholder");
  label->setWordWrap(true);
  label->setMinimumWidth(320);
  layout->addWidget(label);
  auto* close = new QDialogButtonBox(QDialogButtonBox::Close, this);
  connect(close, &QDialogButtonBox::rejected, this, &QDialog::hide);
  layout->addWidget(close);
}

CNotifyDlg::CNotifyDlg(QWidget* parent) : QDialog(parent), text_(new QPlainTextEdit(this)) {
  setObjectName("dialog166");
  setWindowTitle(QStringLiteral("公告信息"));
  text_->setObjectName("notice");
  text_->setReadOnly(true);  // plain text: a gateway's notice is never markup
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(text_);
  resize(360, 240);
}

void CNotifyDlg::SetNotice(const std::string& text) { text_->setPlainText(QString::fromStdString(text)); }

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
  const std::string code = code_->text().toStdString();
  QDialog::accept();
  actions_.ok(code);
}

void CSmsCheck::reject() {
  QDialog::reject();
  actions_.cancel();
}

CAboutDlg2::CAboutDlg2(QWidget* parent) : QDialog(parent) {
  setObjectName("dialog100");
  setWindowTitle(QStringLiteral("关于"));
  setStyleSheet("QDialog { background: white; }");
  auto* layout = new QHBoxLayout(this);
  auto* picture = new QLabel(this);
  picture->setPixmap(QPixmap(":/res/icon181.png").scaled(48, 48, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  layout->addWidget(picture);
  auto* texts = new QVBoxLayout;
  texts->addWidget(new QLabel(QStringLiteral("SSL VPN PC 客户端"), this));
  auto* version = new QHBoxLayout;
  version->addWidget(new QLabel(QStringLiteral("版本："), this));
  auto* number = new QLabel(QString::fromUtf8(kClientVersion), this);
  number->setObjectName("static1042");
  version->addWidget(number);
  version->addStretch();
  texts->addLayout(version);
  layout->addLayout(texts);
  auto* ok = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  connect(ok, &QDialogButtonBox::accepted, this, &QDialog::accept);
  texts->addWidget(ok);
}

}  // namespace tessaly::windows
