#pragma once
// The two questions for a secret, drawn as small modal dialogs: the key's PIN ("请输入用户PIN码") and
// a private key's password ("请输入私钥输密码"). They only collect the text; checking it is the
// caller's business. What was typed leaves the field when the dialog ends and is wiped with the
// dialog; it is never shown or logged.
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <functional>
#include <optional>
#include <string>

#include "platform/secret_prompt.h"
#include "windows/qt_event_loop.h"

namespace tessaly::windows {

// One prompt, one field without echo, "确定" (the default) and "取消". The field has the focus
// whenever the dialog is shown. Confirming an empty field is an answer too (the empty text).
class SecretDialog : public QDialog {
  Q_OBJECT

 public:
  ~SecretDialog() override;

  QLabel* prompt() const { return prompt_; }
  QLineEdit* field() const { return field_; }
  QPushButton* okButton() const { return ok_; }
  QPushButton* cancelButton() const { return cancel_; }

  void done(int result) override;  // takes the text out of the field, whatever the way out

 protected:
  SecretDialog(const platform::SecretRequest& request, QWidget* parent);
  void showEvent(QShowEvent* event) override;

  std::string value_;  // what was typed, once the dialog has ended with "确定"

 private:
  QLabel* prompt_;
  QLineEdit* field_;
  QPushButton* ok_;
  QPushButton* cancel_;
};

// The key's user PIN: "dialog174", field "edit1053".
class CInputKey final : public SecretDialog {
  Q_OBJECT

 public:
  explicit CInputKey(QWidget* parent = nullptr,
                     const platform::SecretRequest& request = platform::SecretRequestFor(platform::SecretKind::kPin));
  std::string GetValue() const { return value_; }
};

// A private key's password: "dialog175", field "edit1006".
class CInputPasswd final : public SecretDialog {
  Q_OBJECT

 public:
  explicit CInputPasswd(QWidget* parent = nullptr, const platform::SecretRequest& request = platform::SecretRequestFor(
                                                       platform::SecretKind::kKeyPassword));
  std::string value() const { return value_; }
};

// Asks one question on the calling (window) thread: the dialog of its kind, modal, with the
// request's caption and prompt. The text on "确定"; nothing on "取消", Escape or closing it.
std::optional<std::string> RunSecretPrompt(const platform::SecretRequest& request, QWidget* parent);

// Installs the secret question handler for the whole process: a question from any thread is
// asked on the window thread (a worker waits for the answer); `parent` gives the window the dialog
// belongs to. Once the loop has stopped, a question counts as cancelled.
void InstallSecretPrompts(QtEventLoop& loop, std::function<QWidget*()> parent);

}  // namespace tessaly::windows
