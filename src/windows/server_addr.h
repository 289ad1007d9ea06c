#pragma once
// The server address window: the known gateways in the user's order, the one to use in its edit
// part. OK records the choice in the server list file; both OK and Cancel hand the address to the
// main window ("show").
#include <QComboBox>
#include <QDialog>

#include <filesystem>
#include <functional>
#include <string>

namespace tessaly::windows {

class CServerAddr final : public QDialog {
  Q_OBJECT

 public:
  CServerAddr(std::filesystem::path serverList, std::function<void(const std::string&)> show, QWidget* parent);

  QComboBox* combo() const { return combo_; }
  void OnShowWindow();
  void accept() override;  // "连接"
  void reject() override;  // "取消", Escape, the title bar's close

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  std::filesystem::path serverList_;
  std::function<void(const std::string&)> show_;
  QComboBox* combo_;
};

}  // namespace tessaly::windows
