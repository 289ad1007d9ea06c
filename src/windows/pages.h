#pragma once
// The two login pages that share one place in the main window.
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QWidget>

#include <functional>

namespace tessaly::windows {

// The account page: account (1006) and password (1007). Enter in it starts the login as the
// button does ("okclick"); Escape does nothing.
class CPage1 final : public QWidget {
  Q_OBJECT

 public:
  CPage1(std::function<void()> okclick, QWidget* parent);

  QLineEdit* account() const { return account_; }
  QLineEdit* password() const { return password_; }
  QFormLayout* form() const { return form_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::function<void()> okclick_;
  QLineEdit* account_;
  QLineEdit* password_;
  QFormLayout* form_;
};

// The certificate page (key type 1015, certificate list 1014). Placeholder until the credentials
// step: it shows the fields, and its list stays empty, so a USB-Key login is refused with
// "no certificate chosen".
class CPage3 final : public QWidget {
  Q_OBJECT

 public:
  explicit CPage3(QWidget* parent);

  QLineEdit* keyType() const { return keyType_; }
  QListWidget* certificates() const { return certificates_; }
  QFormLayout* form() const { return form_; }

 private:
  QLineEdit* keyType_;
  QListWidget* certificates_;
  QFormLayout* form_;
};

}  // namespace tessaly::windows
