#include "windows/progress_window.h"

#include "windows/look.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace tessaly::windows {

CProgbarDlg::CProgbarDlg(const QString& text, std::function<void()> onShow, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),  // a caption, no close button
      onShow_(std::move(onShow)),
      status_(new QLabel(text, this)),
      picture_(new CPictureEx(this)) {
  setObjectName("dialog148");
  setWindowTitle(QStringLiteral("SSL VPN客户端隧道状态"));
  PaintWhite(this);
  status_->setObjectName("static1030");
  status_->setTextFormat(Qt::PlainText);
  picture_->setObjectName("picture1063");
  picture_->setFixedSize(32, 32);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(20, 20, 24, 20);
  row->setSpacing(14);
  row->addWidget(picture_, 0, Qt::AlignVCenter);
  row->addWidget(status_, 1, Qt::AlignVCenter);
  // Room for the longest text, so that the window keeps its size while the text changes.
  status_->setMinimumWidth(status_->fontMetrics().horizontalAdvance(QStringLiteral("VPN连接成功建立，正在分配虚拟IP地址.....")) + 8);
  setFixedSize(sizeHint());
}

void CProgbarDlg::SetText(const QString& text) { status_->setText(text); }

void CProgbarDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (event->spontaneous()) return;  // the window system's (a restore): not a new show
  if (picture_->Load(QStringLiteral(":/res/gif189.bmp"))) picture_->Draw();
  if (onShow_) onShow_();
}

void CProgbarDlg::closeEvent(QCloseEvent* event) {
  if (event->spontaneous()) event->ignore();  // the window manager's close: the user cannot close it
  else QDialog::closeEvent(event);
}

}  // namespace tessaly::windows
