#pragma once
// The two login pages that share one place in the main window.
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QWidget>

#include <functional>

#include "app/certificate_page.h"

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

// The certificate page: the key types (1015) and the certificates (1014) of the core's page model,
// both lists not editable. The page shows what the model holds whenever told to (Refresh) and
// reports only what the user picks; what a choice does is the core's business.
class CPage3 final : public QWidget {
  Q_OBJECT

 public:
  CPage3(app::CPage3Model& model, QWidget* parent);

  // The lists, the selections and whether the certificate list may be used, from the model. The
  // lists are rebuilt only when their texts changed, so an open list is not pulled away.
  void Refresh();

  QComboBox* keyTypes() const { return keyTypes_; }
  QComboBox* certificates() const { return certificates_; }
  QFormLayout* form() const { return form_; }

 signals:
  // The user picked an entry (also the one already selected); never sent for a Refresh.
  void keyTypeChosen(int index);
  void certificateChosen(int index);

 private:
  app::CPage3Model& model_;
  QComboBox* keyTypes_;
  QComboBox* certificates_;
  QFormLayout* form_;
};

}  // namespace tessaly::windows
