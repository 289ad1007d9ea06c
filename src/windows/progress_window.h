#pragma once
// "SSL VPN客户端隧道状态": how far the tunnel has come, with the progress picture. The user cannot
// close it; it goes when the tunnel is ready, and with the connection.
#include <QDialog>
#include <QLabel>

#include <functional>

#include "windows/picture_ex.h"

namespace tessaly::windows {

class CProgbarDlg final : public QDialog {
  Q_OBJECT

 public:
  // `onShow` runs whenever the window becomes visible: the core (re)starts its poll.
  CProgbarDlg(const QString& text, std::function<void()> onShow, QWidget* parent);

  void SetText(const QString& text);
  QLabel* status() const { return status_; }
  CPictureEx* picture() const { return picture_; }

  void reject() override {}  // Escape does not close it

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  std::function<void()> onShow_;
  QLabel* status_;
  CPictureEx* picture_;
};

}  // namespace tessaly::windows
