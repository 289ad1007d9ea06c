#include "windows/pages.h"

#include <QFormLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QVBoxLayout>

namespace tessaly::windows {

CPage1::CPage1(std::function<void()> okclick, QWidget* parent)
    : QWidget(parent),
      okclick_(std::move(okclick)),
      account_(new QLineEdit(this)),
      password_(new QLineEdit(this)),
      form_(new QFormLayout(this)) {
  setObjectName("page129");
  account_->setObjectName("edit1006");
  password_->setObjectName("edit1007");
  password_->setEchoMode(QLineEdit::Password);
  form_->setContentsMargins(0, 0, 0, 0);
  form_->addRow(QStringLiteral("登录账号："), account_);
  form_->addRow(QStringLiteral("登录密码："), password_);
  account_->installEventFilter(this);
  password_->installEventFilter(this);
}

bool CPage1::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      okclick_();
      return true;
    }
    if (key == Qt::Key_Escape) return true;
  }
  return QWidget::eventFilter(watched, event);
}

CPage3::CPage3(QWidget* parent)
    : QWidget(parent), keyType_(new QLineEdit(this)), certificates_(new QListWidget(this)), form_(new QFormLayout(this)) {
  setObjectName("page168");
  keyType_->setObjectName("edit1015");
  keyType_->setReadOnly(true);
  certificates_->setObjectName("list1014");
  certificates_->setMaximumHeight(72);
  form_->setContentsMargins(0, 0, 0, 0);
  form_->addRow(QStringLiteral("USB-Key类型："), keyType_);
  form_->addRow(QStringLiteral("登录证书："), certificates_);
}

}  // namespace tessaly::windows
