#include "windows/syslog_window.h"

#include "windows/look.h"

#include <QAbstractTableModel>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QShowEvent>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <utility>
#include <vector>

#include "state/client_log.h"

namespace tessaly::windows {

namespace {

constexpr int kTimeWidth = 155;  // at least; wider when the font needs it for a whole time stamp
constexpr int kMessageWidth = 543;

// The time column shows a whole time stamp of the tunnel program in the list's font.
int TimeWidth(const QTableView* list) {
  const int stamp = list->fontMetrics().horizontalAdvance(QStringLiteral("Wed Sep 30 00:00:00 2026"));
  return std::max(kTimeWidth, stamp + 2 * list->style()->pixelMetric(QStyle::PM_HeaderMargin) + 8);
}
// A row shows no more of a line than fits across the window many times over; the rest is elided
// anyway, and a runaway line costs no more than this to draw.
constexpr size_t kShownBytes = 4096;
// The view measures its rows in int pixels: beyond this many (at up to 64 pixels a row) it would
// overflow, so a log of more lines shows its last ones.
constexpr size_t kMaxRows = INT_MAX / 64;

}  // namespace

// The log's rows, read from the file when the view asks for them; or the placeholder row.
class SyslogModel final : public QAbstractTableModel {
 public:
  explicit SyslogModel(QObject* parent) : QAbstractTableModel(parent) {}

  // The log at `path` (nothing: no log), refreshed in place when it is the one already shown.
  void Load(const std::optional<std::filesystem::path>& path) {
    cachedRow_ = -1;
    if (path && log_ && log_->path() == *path) {
      const int rowsBefore = rows_;
      switch (log_->Refresh()) {
        case state::LogChange::kUnchanged:
          return;
        case state::LogChange::kAppended:
          if (log_->size() <= kMaxRows) {
            if (rowsBefore > 0) emit dataChanged(index(rowsBefore - 1, 0), index(rowsBefore - 1, 1));  // it may have grown
            if (static_cast<int>(log_->size()) > rowsBefore) {
              beginInsertRows({}, rowsBefore, static_cast<int>(log_->size()) - 1);
              rows_ = static_cast<int>(log_->size());
              endInsertRows();
            }
            return;
          }
          break;  // the window of rows moves: shown afresh
        case state::LogChange::kReloaded:
          break;
        case state::LogChange::kGone:
          log_.reset();
          break;
      }
      Reset();
      return;
    }
    log_.reset();
    if (path) log_ = state::ClientLog::Load(*path);
    Reset();
  }

  bool placeholder() const { return !log_; }

  int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : rows_; }
  int columnCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : 2; }

  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || index.row() >= rows_) return {};
    if (role == Qt::TextAlignmentRole)
      return QVariant::fromValue(index.column() == 0 ? Qt::Alignment(Qt::AlignCenter)
                                                     : Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    if (role != Qt::DisplayRole) return {};
    const state::LogRow& row = Shown(index.row());
    return QString::fromStdString(index.column() == 0 ? row.time : row.message);
  }

  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    if (orientation != Qt::Horizontal) return {};
    if (role == Qt::DisplayRole) return section == 0 ? QStringLiteral("时间") : QStringLiteral("信息");
    if (role == Qt::TextAlignmentRole)
      return QVariant::fromValue(section == 0 ? Qt::Alignment(Qt::AlignCenter)
                                              : Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    return {};
  }

  // The whole row, as copying takes it.
  state::LogRow FullRow(int row) const {
    if (!log_) return state::PlaceholderRows().front();
    return log_->Row(first_ + static_cast<size_t>(row));
  }

 private:
  void Reset() {
    beginResetModel();
    cachedRow_ = -1;
    first_ = 0;
    if (!log_) {
      rows_ = 1;
    } else {
      const size_t lines = log_->size();
      first_ = lines > kMaxRows ? lines - kMaxRows : 0;
      rows_ = static_cast<int>(lines - first_);
    }
    endResetModel();
  }

  // Each cell of a row asks for it: the last row read is kept.
  const state::LogRow& Shown(int row) const {
    if (row != cachedRow_) {
      cached_ = log_ ? log_->Row(first_ + static_cast<size_t>(row), kShownBytes) : state::PlaceholderRows().front();
      cachedRow_ = row;
    }
    return cached_;
  }

  std::optional<state::ClientLog> log_;
  size_t first_ = 0;
  int rows_ = 0;
  mutable int cachedRow_ = -1;
  mutable state::LogRow cached_;
};

CSyslog::CSyslog(std::function<std::optional<std::filesystem::path>()> logPath, QWidget* parent)
    : QDialog(parent),
      logPath_(std::move(logPath)),
      model_(new SyslogModel(this)),
      list_(new QTableView(this)),
      menu_(new QMenu(this)) {
  setObjectName("dialog144");
  setWindowTitle(QStringLiteral("SSL VPN日志查看器"));
  PaintWhite(this);

  list_->setObjectName("list1059");
  list_->setModel(model_);
  list_->setShowGrid(true);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_->setWordWrap(false);  // one line a row, however long the message
  list_->setTextElideMode(Qt::ElideRight);
  list_->setCornerButtonEnabled(false);
  list_->setTabKeyNavigation(false);
  list_->verticalHeader()->hide();
  // Fixed heights: the view never measures a row, whatever the log holds.
  list_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  list_->verticalHeader()->setDefaultSectionSize(list_->fontMetrics().height() + 6);
  list_->horizontalHeader()->setHighlightSections(false);
  list_->horizontalHeader()->setStretchLastSection(false);
  list_->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  list_->viewport()->installEventFilter(this);
  SetColumns();

  QAction* copy = menu_->addAction(QStringLiteral("复制"));
  connect(copy, &QAction::triggered, this, &CSyslog::OnCopy);

  auto* refresh = new QPushButton(QStringLiteral("刷新"), this);
  refresh->setObjectName("button1061");
  refresh->setAutoDefault(false);
  auto* close = new QPushButton(QStringLiteral("关闭"), this);
  close->setObjectName("button1060");
  close->setAutoDefault(false);
  connect(refresh, &QPushButton::clicked, this, &CSyslog::OnBnClickedRefresh);
  connect(close, &QPushButton::clicked, this, &QDialog::reject);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(refresh);
  buttons->addWidget(close);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(list_, 1);
  layout->addLayout(buttons);
  // Both columns in full beside the scroll bar.
  resize(TimeWidth(list_) + kMessageWidth + list_->verticalScrollBar()->sizeHint().width() + 2 * list_->frameWidth() +
             layout->contentsMargins().left() + layout->contentsMargins().right(),
         420);
}

CSyslog::~CSyslog() = default;

void CSyslog::SetColumns() {
  list_->horizontalHeader()->resizeSection(0, TimeWidth(list_));
  list_->horizontalHeader()->resizeSection(1, kMessageWidth);
}

void CSyslog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (event->spontaneous()) return;  // a window manager's re-show (restore) is no show of the window
  SetColumns();
  LoadLog();
}

void CSyslog::LoadLog() {
  model_->Load(logPath_ ? logPath_() : std::nullopt);
  // The rows come unselected, the placeholder selected.
  QItemSelectionModel* selection = list_->selectionModel();
  if (model_->placeholder())
    selection->setCurrentIndex(model_->index(0, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  else
    selection->clearSelection();
}

void CSyslog::OnBnClickedRefresh() {
  LoadLog();
  const int last = model_->rowCount({}) - 1;
  if (last < 0) return;
  const QModelIndex index = model_->index(last, 0);
  list_->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  list_->scrollTo(index);
}

void CSyslog::OnCopy() {
  // Row ranges, in list order, however they were selected.
  std::vector<std::pair<int, int>> ranges;
  for (const QItemSelectionRange& range : list_->selectionModel()->selection())
    ranges.emplace_back(range.top(), range.bottom());
  std::sort(ranges.begin(), ranges.end());
  std::string text;
  int next = 0;  // the first row not yet copied: overlapping ranges copy a row once
  for (const auto& [top, bottom] : ranges) {
    for (int row = std::max(top, next); row <= bottom; ++row) {
      const state::LogRow copied = model_->FullRow(row);
      text += state::LogCopyText({&copied, 1});
    }
    next = std::max(next, bottom + 1);
  }
  QGuiApplication::clipboard()->setText(QString::fromStdString(text));
}

bool CSyslog::eventFilter(QObject* watched, QEvent* event) {
  // The menu comes only for a right click on a row.
  if (watched == list_->viewport() && event->type() == QEvent::ContextMenu) {
    auto* menuEvent = static_cast<QContextMenuEvent*>(event);
    if (menuEvent->reason() == QContextMenuEvent::Mouse && list_->indexAt(menuEvent->pos()).isValid())
      menu_->popup(menuEvent->globalPos());
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

}  // namespace tessaly::windows
