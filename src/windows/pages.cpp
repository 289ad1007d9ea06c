#include "windows/pages.h"

#include <QFormLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QAbstractItemView>
#include <QStringList>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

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

namespace {

// Puts the entries' labels into `combo` unless it holds exactly them already, then selects
// `index` (none when it is out of range). A long label shows whole in its tip and in the open list.
template <typename Entry>
void ShowEntries(QComboBox* combo, const std::vector<Entry>& entries, int index) {
  QStringList labels;
  labels.reserve(static_cast<qsizetype>(entries.size()));
  for (const Entry& entry : entries) labels << QString::fromStdString(entry.label);
  bool same = combo->count() == labels.size();
  for (int i = 0; same && i < combo->count(); ++i) same = combo->itemText(i) == labels[i];
  if (!same) {
    combo->clear();
    for (const QString& label : labels) {
      combo->addItem(label);
      combo->setItemData(combo->count() - 1, label, Qt::ToolTipRole);
    }
    combo->view()->setMinimumWidth(std::max(0, combo->view()->sizeHintForColumn(0)));
  }
  combo->setCurrentIndex(index >= 0 && index < combo->count() ? index : -1);
  combo->setToolTip(combo->currentText());
}

}  // namespace

CPage3::CPage3(app::CPage3Model& model, QWidget* parent)
    : QWidget(parent),
      model_(model),
      keyTypes_(new QComboBox(this)),
      certificates_(new QComboBox(this)),
      form_(new QFormLayout(this)) {
  setObjectName("page168");
  keyTypes_->setObjectName("combo1015");
  certificates_->setObjectName("combo1014");
  for (QComboBox* combo : {keyTypes_, certificates_}) {
    combo->setEditable(false);
    // The labels are the certificates' names: however long one is, the main window keeps its width.
    combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    combo->setMinimumContentsLength(16);
  }
  form_->setContentsMargins(0, 0, 0, 0);
  form_->addRow(QStringLiteral("登录Key类型:"), keyTypes_);
  form_->addRow(QStringLiteral("登录证书："), certificates_);
  // Only the user's own picks are told; a Refresh selects without a word.
  connect(keyTypes_, &QComboBox::activated, this, [this](int index) {
    keyTypes_->setToolTip(keyTypes_->currentText());
    emit keyTypeChosen(index);
  });
  connect(certificates_, &QComboBox::activated, this, [this](int index) {
    certificates_->setToolTip(certificates_->currentText());
    emit certificateChosen(index);
  });
  Refresh();
}

void CPage3::Refresh() {
  ShowEntries(keyTypes_, model_.keyTypes, model_.keyTypeIndex);
  ShowEntries(certificates_, model_.certificates, model_.certificateIndex);
  certificates_->setEnabled(model_.certificateListEnabled);
}

}  // namespace tessaly::windows
