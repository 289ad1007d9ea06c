#pragma once
// The connection status window "SSL VPN连接状态": the virtual adapter's status, address and byte
// counters, the current user and the gateway, refreshed from the model every two seconds once the
// window has been shown (also while it is hidden again, until it is destroyed).
#include <QDialog>
#include <QLabel>
#include <QTimer>

#include "app/state_model.h"

namespace tessaly::windows {

class CStateDlg final : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kRefreshMs = 2000;

  CStateDlg(app::CStateModel& model, QWidget* parent);

  // One refresh of the model from the platform, then its values on the labels.
  void Refresh();
  const QTimer& timer() const { return timer_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void ShowValues();

  app::CStateModel& model_;
  QTimer timer_;
  QLabel* status_;    // 1041
  QLabel* address_;   // 1042
  QLabel* sent_;      // 1018
  QLabel* received_;  // 1021
  QLabel* user_;      // 1065
  QLabel* gateway_;   // 1066
};

}  // namespace tessaly::windows
