#include "windows/state_window.h"

#include "windows/look.h"

#include <QGridLayout>
#include <QShowEvent>
#include <QVBoxLayout>

#include <cstdint>
#include <utility>

// The images are compiled into the library; a static library's resources must be registered.
static void RegisterStateWindowResources() { Q_INIT_RESOURCE(tessaly); }

namespace tessaly::windows {

namespace {

QLabel* ValueLabel(const char* objectName, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(objectName);
  label->setTextFormat(Qt::PlainText);  // user names and gateways are shown as they are
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  label->setMinimumHeight(label->fontMetrics().height());  // an empty value keeps its row
  return label;
}

}  // namespace

CStateDlg::CStateDlg(app::CStateModel& model, QWidget* parent)
    : QDialog(parent),
      model_(model),
      status_(ValueLabel("static1041", this)),
      address_(ValueLabel("static1042", this)),
      sent_(ValueLabel("static1018", this)),
      received_(ValueLabel("static1021", this)),
      user_(ValueLabel("static1065", this)),
      gateway_(ValueLabel("static1066", this)) {
  RegisterStateWindowResources();
  setObjectName("dialog140");
  setWindowTitle(QStringLiteral("SSL VPN连接状态"));
  PaintWhite(this);

  QLabel* header = HeaderPicture(this);
  header->setMinimumWidth(header->pixmap().width());  // the window is at least as wide as its picture

  // The largest counter and address decide the columns' widths, so a growing value never moves
  // or cuts anything.
  const QFontMetrics metrics = fontMetrics();
  const int counterWidth = metrics.horizontalAdvance(QString::fromStdString(app::WithThousandsSeparators(UINT64_MAX)));
  received_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  sent_->setMinimumWidth(counterWidth);
  received_->setMinimumWidth(counterWidth);
  auto* sentCaption = new QLabel(QStringLiteral("发送流量  ————"), this);
  auto* receivedCaption = new QLabel(QStringLiteral("————   接收流量"), this);
  receivedCaption->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

  auto* fields = new QGridLayout;
  fields->setHorizontalSpacing(16);
  fields->setVerticalSpacing(10);
  int row = 0;
  for (auto [caption, value] : {std::pair{"连接状态：", status_}, {"当前用户：", user_}, {"服务器IP：", gateway_},
                                {"虚拟IP地址：", address_}}) {
    fields->addWidget(new QLabel(QString::fromUtf8(caption), this), row, 0);
    fields->addWidget(value, row++, 1, 1, 2);
  }
  fields->addWidget(new QLabel(QStringLiteral("字节："), this), row, 0);
  fields->addWidget(sentCaption, row, 1);
  fields->addWidget(receivedCaption, row++, 2);
  fields->addWidget(sent_, row, 1);
  fields->addWidget(received_, row, 2);
  fields->setColumnStretch(1, 1);
  fields->setColumnStretch(2, 1);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(header);
  auto* body = new QVBoxLayout;
  body->setContentsMargins(24, 16, 24, 20);
  body->addLayout(fields);
  layout->addLayout(body);
  // A fixed window that still grows to a long user name or gateway rather than cutting it.
  layout->setSizeConstraint(QLayout::SetFixedSize);

  timer_.setInterval(kRefreshMs);
  connect(&timer_, &QTimer::timeout, this, &CStateDlg::Refresh);
  ShowValues();
}

void CStateDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (event->spontaneous()) return;  // the window system's own echo of a show already handled
  Refresh();
  timer_.start();  // re-armed on each show; it goes on while hidden
}

void CStateDlg::Refresh() {
  model_.RefreshAdapterState();
  ShowValues();
}

void CStateDlg::ShowValues() {
  status_->setText(QString::fromStdString(model_.status));
  address_->setText(QString::fromStdString(model_.address));
  sent_->setText(QString::fromStdString(model_.sent));
  received_->setText(QString::fromStdString(model_.received));
  user_->setText(QString::fromStdString(model_.user));
  gateway_->setText(QString::fromStdString(model_.gateway));
}

}  // namespace tessaly::windows
