#pragma once
// The information windows the main window opens. The SMS window, the notices window and the About
// window are here in full; the progress, connection status, resource list, log viewer and settings
// windows are placeholders (PlaceholderWindow) until their own step, and say so.
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>

#include <functional>
#include <string>

namespace tessaly::windows {

class PlaceholderWindow final : public QDialog {
  Q_OBJECT

 public:
  PlaceholderWindow(const QString& caption, const QString& purpose, QWidget* parent);
};

// The notices the gateway publishes, as plain text.
class CNotifyDlg final : public QDialog {
  Q_OBJECT

 public:
  explicit CNotifyDlg(QWidget* parent);
  void SetNotice(const std::string& text);
  QString notice() const { return text_->toPlainText(); }

 private:
  QPlainTextEdit* text_;
};

// The SMS second factor: the code (1054), "重新发送" (1049), "确定" and "取消".
class CSmsCheck final : public QDialog {
  Q_OBJECT

 public:
  struct Actions {
    std::function<void()> resend;
    std::function<void(const std::string&)> ok;
    std::function<void()> cancel;
  };
  CSmsCheck(Actions actions, QWidget* parent);

  QLineEdit* code() const { return code_; }
  void accept() override;
  void reject() override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  Actions actions_;
  QLineEdit* code_;
};

// "关于": the product and the version of the running client.
class CAboutDlg2 final : public QDialog {
  Q_OBJECT

 public:
  explicit CAboutDlg2(QWidget* parent);
};

}  // namespace tessaly::windows
