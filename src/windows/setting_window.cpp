/*
 * Shows two check boxes, for starting at boot and for remembering login data, and leaves both
 * their values and their saving to callbacks. On each show that is not spontaneous, the boxes'
 * current states go to actions_.show, which may change them through its references, and the result
 * is put back on the boxes. Confirming passes the boxes' states to actions_.ok. Cancel falls to
 * QDialog's own reject and calls neither callback.
 */
#include "windows/setting_window.h"

#include "windows/look.h"

#include <QDialogButtonBox>
#include <QGroupBox>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include <utility>

namespace tessaly::windows {

namespace {

// Frames one check box in a titled group; adding it to the group's layout makes the box a child of
// the group.
QGroupBox* GroupOf(const QString& title, QCheckBox* box, QWidget* parent) {
  auto* group = new QGroupBox(title, parent);
  auto* layout = new QVBoxLayout(group);
  layout->addWidget(box);
  return group;
}

}  // namespace

CSetting::CSetting(Actions actions, QWidget* parent)
    : QDialog(parent),
      actions_(std::move(actions)),
      autorun_(new QCheckBox(QStringLiteral("开机自动启动"), this)),
      remember_(new QCheckBox(QStringLiteral("记住登录信息"), this)) {
  setObjectName("dialog167");
  setWindowTitle(QStringLiteral("SSL VPN系统设置"));
  PaintWhite(this);
  autorun_->setObjectName("check1008");
  remember_->setObjectName("check1045");

  auto* buttons = new QDialogButtonBox(this);
  QPushButton* ok = buttons->addButton(QStringLiteral("确定"), QDialogButtonBox::AcceptRole);
  ok->setObjectName("button1");
  ok->setDefault(true);
  buttons->addButton(QStringLiteral("取消"), QDialogButtonBox::RejectRole)->setObjectName("button2");
  connect(buttons, &QDialogButtonBox::accepted, this, &CSetting::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &CSetting::reject);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(GroupOf(QStringLiteral("开机选项"), autorun_, this));
  layout->addWidget(GroupOf(QStringLiteral("登录选项"), remember_, this));
  layout->addStretch(1);
  layout->addWidget(buttons);
  setMinimumWidth(300);
}

void CSetting::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (event->spontaneous()) return;  // a window manager's re-show (restore) is no show of the window
  OnShowWindow();
}

// Every show: the boxes afresh, so the window never shows a stale choice.
void CSetting::OnShowWindow() {
  // The current states are the starting values: with no show callback, or one that leaves them
  // alone, the boxes stay as they were.
  bool autorun = autorun_->isChecked();
  bool remember = remember_->isChecked();
  if (actions_.show) actions_.show(autorun, remember);
  autorun_->setChecked(autorun);
  remember_->setChecked(remember);
}

void CSetting::accept() {
  // An unset ok callback still closes the window as accepted.
  if (actions_.ok) actions_.ok(autorun_->isChecked(), remember_->isChecked());
  QDialog::accept();
}

}  // namespace tessaly::windows
