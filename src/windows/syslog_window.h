#pragma once
// The log viewer "SSL VPN日志查看器": the tunnel program's log, one row a line (time and message),
// built on demand from the log's line index so that a log of millions of lines opens at once.
// Every show reloads it; "刷新" reads what was appended since and shows the last line.
#include <QDialog>
#include <QMenu>
#include <QTableView>

#include <filesystem>
#include <functional>
#include <optional>

namespace tessaly::windows {

class SyslogModel;

class CSyslog final : public QDialog {
  Q_OBJECT

 public:
  // `logPath` gives the log's path now; nothing when the tunnel package is not registered.
  CSyslog(std::function<std::optional<std::filesystem::path>()> logPath, QWidget* parent);
  ~CSyslog() override;

  void LoadLog();             // what every show does
  void OnBnClickedRefresh();  // "刷新": reload, select the last row and scroll it into view
  void OnCopy();              // "复制": the selected rows, in order, to the clipboard

  QTableView* list() const { return list_; }
  QMenu* contextMenu() const { return menu_; }  // "复制", popped up by a right click on a row

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void SetColumns();

  std::function<std::optional<std::filesystem::path>()> logPath_;
  SyslogModel* model_;
  QTableView* list_;
  QMenu* menu_;
};

}  // namespace tessaly::windows
