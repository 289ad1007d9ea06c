/*
 * Asks for the gateway address through an editable list of known ones. Each show refills the list
 * from the server list file and selects the marked entry. Connecting passes the items and the edit
 * text to ConfirmServer, then hands the text to show_. Cancelling hands show_ the trimmed text and
 * writes nothing.
 */
#include "windows/server_addr.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "state/server_list.h"

namespace tessaly::windows {

CServerAddr::CServerAddr(std::filesystem::path serverList, std::function<void(const std::string&)> show, QWidget* parent)
    : QDialog(parent), serverList_(std::move(serverList)), show_(std::move(show)), combo_(new QComboBox(this)) {
  setObjectName("dialog191");
  setWindowTitle(QStringLiteral("请输入服务器地址"));
  combo_->setObjectName("combo1068");
  combo_->setEditable(true);
  combo_->setInsertPolicy(QComboBox::NoInsert);  // the list is the file's, in the file's order
  combo_->setMinimumWidth(280);
  auto* buttons = new QDialogButtonBox(this);
  QPushButton* ok = buttons->addButton(QStringLiteral("连接"), QDialogButtonBox::AcceptRole);
  ok->setObjectName("button1");
  ok->setDefault(true);
  buttons->addButton(QStringLiteral("取消"), QDialogButtonBox::RejectRole)->setObjectName("button2");
  connect(buttons, &QDialogButtonBox::accepted, this, &CServerAddr::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &CServerAddr::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(QStringLiteral("服务器地址："), this));
  layout->addWidget(combo_);
  layout->addWidget(buttons);
}

void CServerAddr::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  OnShowWindow();
}

// Every show: the list afresh from the file, the marked entry selected, else the first.
void CServerAddr::OnShowWindow() {
  // Example: entries {a, b, c} with index 2 marked put c in the edit part; with no mark, a.
  const state::ServerChoices choices = state::ReadServerChoices(serverList_);
  combo_->clear();
  for (const auto& entry : choices.entries) combo_->addItem(QString::fromStdString(entry));
  // With no entries there is nothing to select, so the edit part is set empty explicitly.
  if (choices.entries.empty())
    combo_->setEditText({});
  else
    combo_->setCurrentIndex(static_cast<int>(choices.selected.value_or(0)));
}

void CServerAddr::accept() {
  const std::string chosen = combo_->currentText().toStdString();  // as typed, spaces and all
  std::vector<std::string> entries;
  // The items alone make up the list, since NoInsert keeps typed text out of them; the typed
  // address goes separately as `chosen`.
  for (int i = 0; i < combo_->count(); ++i) entries.push_back(combo_->itemText(i).toStdString());
  state::ConfirmServer(serverList_, std::move(entries), chosen);
  // The window is hidden and closed before show_ runs, so the main window takes over with this one
  // already gone.
  hide();
  QDialog::accept();
  show_(chosen);
}

void CServerAddr::reject() {
  // Only this path trims. The file is not touched, and show_ runs before the dialog closes.
  const std::string typed = combo_->currentText().trimmed().toStdString();
  show_(typed);
  QDialog::reject();
}

}  // namespace tessaly::windows
