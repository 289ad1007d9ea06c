/*
 * About dialog showing a picture, the product name and the client version with an OK button. The
 * version given at construction, by default kClientVersion, replaces the label's placeholder text
 * each time the dialog is shown, unless that version is empty. The layout fixes the dialog's size
 * to its contents, and painting fills the whole dialog with white.
 */
#include "windows/about_window.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>

#include "tessaly/version.h"

namespace tessaly::windows {

// Delegates to the second constructor with the build's version, so both paths build the same
// widgets.
CAboutDlg2::CAboutDlg2(QWidget* parent) : CAboutDlg2(kClientVersion, parent) {}

CAboutDlg2::CAboutDlg2(std::string_view version, QWidget* parent)
    : QDialog(parent), clientVersion_(version), version_(new QLabel(QStringLiteral("1.0.0"), this)) {
  setObjectName("dialog100");
  setWindowTitle(QStringLiteral("关于"));
  auto* picture = new QLabel(this);
  picture->setObjectName("bitmap178");
  picture->setPixmap(QPixmap(QStringLiteral(":/res/bitmap178.png")));
  auto* product = new QLabel(QStringLiteral("SSL VPN PC 客户端"), this);
  auto* versionLabel = new QLabel(QStringLiteral("版本："), this);
  version_->setObjectName("static1042");
  version_->setTextInteractionFlags(Qt::TextSelectableByMouse);  // to be quoted in a support call

  auto* buttons = new QDialogButtonBox(this);
  QPushButton* ok = buttons->addButton(QStringLiteral("确定"), QDialogButtonBox::AcceptRole);
  ok->setObjectName("button1");
  ok->setDefault(true);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);

  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(20, 20, 20, 14);
  grid->setHorizontalSpacing(16);
  // The picture spans rows 0 and 1 of column 0; the product name spans columns 1 and 2 of row 0.
  grid->addWidget(picture, 0, 0, 2, 1, Qt::AlignTop);
  grid->addWidget(product, 0, 1, 1, 2);
  grid->addWidget(versionLabel, 1, 1);
  grid->addWidget(version_, 1, 2);
  // Only the version column stretches, so a long version widens that column alone.
  grid->setColumnStretch(2, 1);
  grid->addWidget(buttons, 2, 0, 1, 3);
  grid->setSizeConstraint(QLayout::SetFixedSize);  // grows with the version text, never by hand
}

void CAboutDlg2::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Runs after the base handler on every show, so the label is refreshed each time.
  OnShowWindow();
}

void CAboutDlg2::OnShowWindow() {
  if (!clientVersion_.empty()) version_->setText(QString::fromStdString(clientVersion_));
}

void CAboutDlg2::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  // Fills the whole rectangle with white and does not call the base painter.
  painter.fillRect(rect(), Qt::white);
}

}  // namespace tessaly::windows
