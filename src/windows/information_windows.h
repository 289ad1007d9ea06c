#pragma once
// The notices window and the SMS window. The other information windows have files of their own.
#include <QDialog>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>

#include <functional>
#include <string>

namespace tessaly::windows {

// The notices the gateway publishes, as plain text: a small window without a caption or a task-bar
// entry that slides up into the bottom right corner of the screen's available area.
class CNotifyDlg final : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kSlideMs = 800;
  static constexpr int kRightMargin = 20;

  explicit CNotifyDlg(QWidget* parent);
  void SetNotice(const std::string& text);
  QString notice() const { return text_->toPlainText(); }
  QPlainTextEdit* text() const { return text_; }
  QPushButton* closeButton() const { return close_; }
  // Where it comes to rest, and the slide that brings it there.
  QPoint RestingPlace() const;
  QPropertyAnimation* slide() const { return slide_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QPlainTextEdit* text_;
  QPushButton* close_;
  QPropertyAnimation* slide_;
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

}  // namespace tessaly::windows
