#pragma once
// "资源列表": the resources the gateway grants the user, in three lists by kind. Every show starts
// empty and asks the core for the lists anew; they arrive later through SetLists.
#include <QDialog>
#include <QTableWidget>

#include <array>
#include <functional>

#include "app/resource_model.h"

namespace tessaly::windows {

class CResourceDlg final : public QDialog {
  Q_OBJECT

 public:
  // `onShow` runs on every show, after the lists were emptied.
  CResourceDlg(std::function<void()> onShow, QWidget* parent);
  void SetLists(const app::ResourceLists& lists);
  // 1073 hosts and subnets, 1074 services, 1075 TCP proxies; nullptr for any other id.
  QTableWidget* list(int id) const;

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void SetColumnWidths();

  std::function<void()> onShow_;
  std::array<QTableWidget*, 3> lists_{};  // 1073, 1074, 1075
};

}  // namespace tessaly::windows
