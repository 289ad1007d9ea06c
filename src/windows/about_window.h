#pragma once
// The About window: the product name, the client's version and the product picture on white.
#include <QDialog>
#include <QLabel>

#include <string>
#include <string_view>

namespace tessaly::windows {

class CAboutDlg2 final : public QDialog {
  Q_OBJECT

 public:
  explicit CAboutDlg2(QWidget* parent);  // this client's version
  // A client of the given version; an empty one leaves the template text "1.0.0".
  CAboutDlg2(std::string_view version, QWidget* parent);

  QLabel* version() const { return version_; }
  void OnShowWindow();

 protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  std::string clientVersion_;
  QLabel* version_;
};

}  // namespace tessaly::windows
