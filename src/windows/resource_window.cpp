/*
 * Builds a dialog with a header picture and three read-only tables, for host subnet, application
 * service and TCP proxy resources, reached by ids 1073 to 1075 through lists_. SetLists refills
 * all three from app::ResourceLists. Each show that is not the window system's empties the tables,
 * recomputes column widths and then calls onShow_. Column widths derive from the first table's
 * viewport width and are recomputed whenever that viewport is resized, through the event filter.
 */
#include "windows/resource_window.h"

#include "windows/look.h"

#include <QEvent>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QShowEvent>
#include <QVBoxLayout>

#include <algorithm>

namespace tessaly::windows {
namespace {

// The first group's id; subtracting it turns ids 1073 to 1075 into lists_ indexes 0 to 2.
constexpr int kFirstList = 1073;

QTableWidget* MakeList(int id, const QStringList& columns, QWidget* parent) {
  // Starts with no rows; Fill sets the count.
  auto* list = new QTableWidget(0, static_cast<int>(columns.size()), parent);
  list->setObjectName(QStringLiteral("list%1").arg(id));
  list->setHorizontalHeaderLabels(columns);
  list->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  list->horizontalHeader()->setStretchLastSection(false);
  list->horizontalHeader()->setHighlightSections(false);
  list->verticalHeader()->hide();
  list->setShowGrid(true);
  list->setSelectionBehavior(QAbstractItemView::SelectRows);
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list->setWordWrap(false);
  list->setTextElideMode(Qt::ElideRight);
  // Each row is the font height plus 8 pixels.
  list->verticalHeader()->setDefaultSectionSize(list->fontMetrics().height() + 8);
  // The header and a few rows at the least.
  list->setMinimumHeight(list->horizontalHeader()->sizeHint().height() +
                         4 * list->verticalHeader()->defaultSectionSize() + 2 * list->frameWidth());
  return list;
}

// Rows of plain text: QTableWidgetItem never reads markup, so a gateway's name shows as sent.
template <size_t N>
void Fill(QTableWidget* list, const std::vector<std::array<std::string, N>>& rows) {
  // Clearing first discards every old item, even when the new row count equals the old one.
  list->setRowCount(0);
  list->setRowCount(static_cast<int>(rows.size()));
  for (size_t r = 0; r < rows.size(); ++r)
    for (size_t c = 0; c < N; ++c) {
      auto* item = new QTableWidgetItem(QString::fromStdString(rows[r][c]));
      // Without ItemIsEditable, and edit triggers are off as well.
      item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);  // shown, never edited
      list->setItem(static_cast<int>(r), static_cast<int>(c), item);
    }
}

}  // namespace

CResourceDlg::CResourceDlg(std::function<void()> onShow, QWidget* parent)
    : QDialog(parent), onShow_(std::move(onShow)) {
  setObjectName("dialog162");
  setWindowTitle(QStringLiteral("资源列表"));
  PaintWhite(this);

  QLabel* header = HeaderPicture(this);
  auto* caption = new QLabel(QStringLiteral("资源列表"), header);
  // The caption is a child of the header picture, placed at fixed coordinates on top of it.
  caption->setStyleSheet("color: white; font-size: 18px; font-weight: bold;");
  caption->move(20, 16);

  struct Group {
    int id;
    const char* title;
    QStringList columns;
  };
  // The ids must run from kFirstList without gaps, since each id minus kFirstList indexes lists_.
  const Group groups[] = {
      {1073, "主机子网资源", {QStringLiteral("资源名"), QStringLiteral("地址"), QStringLiteral("掩码")}},
      {1074, "应用服务资源",
       {QStringLiteral("资源名"), QStringLiteral("地址"), QStringLiteral("端口"), QStringLiteral("协议")}},
      {1075, "TCP代理资源",
       {QStringLiteral("资源名"), QStringLiteral("地址"), QStringLiteral("端口"), QStringLiteral("代理地址"),
        QStringLiteral("代理端口")}},
  };
  auto* body = new QVBoxLayout;
  body->setContentsMargins(12, 8, 12, 12);
  for (const auto& g : groups) {
    // The titles are UTF-8 byte literals, hence fromUtf8.
    auto* box = new QGroupBox(QString::fromUtf8(g.title), this);
    box->setObjectName(QStringLiteral("group%1").arg(g.id));
    auto* list = MakeList(g.id, g.columns, box);
    // For example, id 1074 gives index 1.
    lists_[static_cast<size_t>(g.id - kFirstList)] = list;
    auto* inner = new QVBoxLayout(box);
    inner->addWidget(list);
    body->addWidget(box, 1);
  }
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(header);
  layout->addLayout(body, 1);

  // The columns follow the client width of the first list, scroll bar or not.
  lists_[0]->viewport()->installEventFilter(this);
  // Narrower, the shortest column (W/5 - 20) could no longer hold its title.
  setMinimumWidth(std::max(420, 5 * (fontMetrics().horizontalAdvance(QStringLiteral("代理端口")) + 24) + 60));
  // A starting size only; the minimum width set above still applies.
  resize(600, 620);
}

QTableWidget* CResourceDlg::list(int id) const {
  // Any other id, such as 1076, gives nullptr.
  if (id < kFirstList || id >= kFirstList + static_cast<int>(lists_.size())) return nullptr;
  return lists_[static_cast<size_t>(id - kFirstList)];
}

void CResourceDlg::SetLists(const app::ResourceLists& lists) {
  // Hosts, services and proxies go to tables 1073, 1074 and 1075, in the order the groups were
  // built.
  Fill(lists_[0], lists.hosts);
  Fill(lists_[1], lists.services);
  Fill(lists_[2], lists.proxies);
}

void CResourceDlg::SetColumnWidths() {
  // The viewport width excludes the vertical scroll bar, so the columns fill what is visible. With
  // w = 500: 166 each in the first table, 125 each in the second, and 100, 120, 80, 100, 100 in
  // the third.
  const int w = lists_[0]->viewport()->width();
  const int widths[3][5] = {
      {w / 3, w / 3, w / 3, 0, 0},
      {w / 4, w / 4, w / 4, w / 4, 0},
      {w / 5, w / 5 + 20, w / 5 - 20, w / 5, w / 5},
  };
  // Each row holds five widths; trailing zeros past a table's column count are never used.
  for (size_t l = 0; l < lists_.size(); ++l)
    for (int c = 0; c < lists_[l]->columnCount(); ++c) lists_[l]->setColumnWidth(c, widths[l][c]);
}

void CResourceDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // The window system's own show events (a restore, a desktop switch) are not the client's show.
  if (event->spontaneous()) return;
  // Old rows are cleared so that nothing stale shows before onShow_ refills the tables.
  for (auto* l : lists_) l->setRowCount(0);
  SetColumnWidths();
  if (onShow_) onShow_();
}

bool CResourceDlg::eventFilter(QObject* watched, QEvent* event) {
  // Only resizes of the first table's viewport recompute widths; everything else goes to the base
  // filter.
  if (watched == lists_[0]->viewport() && event->type() == QEvent::Resize) SetColumnWidths();
  return QDialog::eventFilter(watched, event);
}

}  // namespace tessaly::windows
