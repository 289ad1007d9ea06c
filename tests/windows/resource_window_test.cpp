// The resource list window: its three lists, what a show does, and the column widths.
#include <QApplication>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QScrollBar>
#include <QTest>
#include <gtest/gtest.h>

#include <vector>

#include "windows/resource_window.h"

namespace tessaly::windows {
namespace {

// The texts of a list, row by row.
std::vector<std::vector<std::string>> Rows(const QTableWidget* list) {
  // A missing item is written as "(none)", so an absent cell and a cell with empty text give
  // different rows.
  std::vector<std::vector<std::string>> rows;
  for (int r = 0; r < list->rowCount(); ++r) {
    rows.emplace_back();
    for (int c = 0; c < list->columnCount(); ++c)
      rows.back().push_back(list->item(r, c) ? list->item(r, c)->text().toStdString() : "(none)");
  }
  return rows;
}

// Expects every column to have a header item.
std::vector<std::string> Headers(const QTableWidget* list) {
  std::vector<std::string> out;
  for (int c = 0; c < list->columnCount(); ++c) out.push_back(list->horizontalHeaderItem(c)->text().toStdString());
  return out;
}

app::ResourceLists Sample(int hosts) {
  app::ResourceLists lists;
  for (int i = 0; i < hosts; ++i) lists.hosts.push_back({"主机" + std::to_string(i), "10.0.0." + std::to_string(i), "255.255.255.255"});
  lists.services = {{"<b>办公</b>", "http://oa.intra/?a=1&amp;b=2", "80", "TCP"}, {"ftp", "10.0.1.2", "21", ""}};
  lists.proxies = {{"邮件", "mail.intra", "25", "127.0.0.1", "2525"}};
  return lists;
}

TEST(ResourceWindow, ThreeGroupsOfListsAsTheyAreNamed) {
  // Built with an empty show callback, since these tests only look at the layout.
  CResourceDlg window({}, nullptr);
  EXPECT_EQ(window.windowTitle(), QStringLiteral("资源列表"));
  EXPECT_EQ(window.objectName(), "dialog162");
  struct Case {
    int id;
    const char* group;
    std::vector<std::string> columns;
  };
  const Case cases[] = {
      {1073, "主机子网资源", {"资源名", "地址", "掩码"}},
      {1074, "应用服务资源", {"资源名", "地址", "端口", "协议"}},
      {1075, "TCP代理资源", {"资源名", "地址", "端口", "代理地址", "代理端口"}},
  };
  for (const auto& c : cases) {
    // Lists are looked up by id; only 1073 to 1075 exist, and the ids on either side return null.
    QTableWidget* list = window.list(c.id);
    ASSERT_NE(list, nullptr) << c.id;
    EXPECT_EQ(list->objectName(), QStringLiteral("list%1").arg(c.id));
    EXPECT_EQ(Headers(list), c.columns) << c.id;
    auto* group = qobject_cast<QGroupBox*>(list->parentWidget());
    ASSERT_NE(group, nullptr) << c.id;
    EXPECT_EQ(group->title().toStdString(), c.group);
    EXPECT_TRUE(list->showGrid()) << c.id;
    EXPECT_EQ(list->selectionBehavior(), QAbstractItemView::SelectRows) << c.id;
    EXPECT_EQ(list->editTriggers(), QAbstractItemView::NoEditTriggers) << c.id;
    EXPECT_FALSE(list->verticalHeader()->isVisible()) << c.id;
    // Only the horizontal part of the alignment is compared, because the default alignment may
    // also carry vertical flags.
    EXPECT_EQ(list->horizontalHeader()->defaultAlignment() & Qt::AlignHorizontal_Mask, Qt::AlignLeft) << c.id;
  }
  EXPECT_EQ(window.list(1072), nullptr);
  EXPECT_EQ(window.list(1076), nullptr);
  auto* header = window.findChild<QLabel*>("bitmap188");
  ASSERT_NE(header, nullptr);
  EXPECT_FALSE(header->pixmap().isNull()) << "the header picture is in the resources";
  EXPECT_EQ(window.palette().color(QPalette::Window), QColor(Qt::white));
}

TEST(ResourceWindow, SetListsShowsEachRowAsPlainText) {
  CResourceDlg window({}, nullptr);
  window.SetLists(Sample(2));
  using Table = std::vector<std::vector<std::string>>;
  EXPECT_EQ(Rows(window.list(1073)),
            (Table{{"主机0", "10.0.0.0", "255.255.255.255"}, {"主机1", "10.0.0.1", "255.255.255.255"}}));
  EXPECT_EQ(Rows(window.list(1074)),
            (Table{{"<b>办公</b>", "http://oa.intra/?a=1&amp;b=2", "80", "TCP"}, {"ftp", "10.0.1.2", "21", ""}}))
      << "markup and entities from the gateway are shown as they came";
  EXPECT_EQ(Rows(window.list(1075)), (Table{{"邮件", "mail.intra", "25", "127.0.0.1", "2525"}}));
  // Items are built without the editable flag, on top of the view's `NoEditTriggers` checked
  // earlier.
  EXPECT_EQ(window.list(1074)->item(0, 0)->flags() & Qt::ItemIsEditable, Qt::NoItemFlags);

  // Lists with only a proxy: `SetLists` replaces all three lists, so the host and service lists
  // become empty.
  app::ResourceLists fewer;
  fewer.proxies = {{"p", "a", "1", "b", "2"}};
  window.SetLists(fewer);
  EXPECT_EQ(window.list(1073)->rowCount(), 0) << "new lists replace the old ones";
  EXPECT_EQ(window.list(1074)->rowCount(), 0);
  EXPECT_EQ(Rows(window.list(1075)), (Table{{"p", "a", "1", "b", "2"}}));
}

TEST(ResourceWindow, EveryShowEmptiesTheListsThenAsksForThem) {
  // Each entry is the total row count of the three lists at the moment the show callback runs.
  std::vector<int> rowsSeenAtShow;  // rows of all three lists when the core is asked
  // The callback cannot name the window inside its own constructor call, so it goes through
  // `self`. `self` is set right after construction and before any show can run the callback.
  CResourceDlg* self = nullptr;
  CResourceDlg window(
      [&] {
        rowsSeenAtShow.push_back(self->list(1073)->rowCount() + self->list(1074)->rowCount() +
                                 self->list(1075)->rowCount());
      },
      nullptr);
  self = &window;
  window.SetLists(Sample(3));  // lists of an earlier show
  window.show();
  // The callback saw 0 rows, so the show emptied the lists before asking the core for new ones.
  EXPECT_EQ(rowsSeenAtShow, std::vector<int>{0});
  window.SetLists(Sample(3));  // the core's answer
  EXPECT_EQ(window.list(1073)->rowCount(), 3);
  QApplication::processEvents();
  window.hide();
  QApplication::processEvents();
  EXPECT_EQ(rowsSeenAtShow.size(), 1u) << "hiding is no show";
  EXPECT_EQ(window.list(1073)->rowCount(), 3) << "hiding keeps the lists";
  window.show();
  QApplication::processEvents();
  EXPECT_EQ(rowsSeenAtShow, (std::vector<int>{0, 0}));
  EXPECT_EQ(window.list(1073)->rowCount(), 0);
  // Minimising and restoring an already visible window must not call the callback a third time.
  window.showMinimized();
  window.showNormal();
  QApplication::processEvents();
  EXPECT_EQ(rowsSeenAtShow.size(), 2u) << "a visible window that is restored is not shown again";
}

// All widths come from the viewport width `w` of list 1073, even for the other two lists. That
// list is split into thirds, 1074 into quarters, and 1075 into fifths with 20 px moved from its
// third column to its second. For example, w=600 gives 200 each; 150 each; and 120, 140, 100, 120,
// 120.
TEST(ResourceWindow, ColumnWidthsFollowTheFirstListsClientWidth) {
  CResourceDlg window({}, nullptr);
  window.show();
  struct Case {
    int windowWidth;
    int hosts;  // enough of them bring a scroll bar into the first list
  };
  // Odd widths such as 451, 803 and 517 exercise the integer division, which truncates, so the
  // columns may sum to a little less than `w`. The cases with 60 hosts bring a vertical scroll bar
  // into the first list.
  const Case cases[] = {{600, 0}, {451, 0}, {803, 2}, {640, 60}, {517, 60}};
  for (const auto& c : cases) {
    window.SetLists(Sample(c.hosts));
    window.resize(c.windowWidth, window.height());
    QApplication::processEvents();
    const int w = window.list(1073)->viewport()->width();
    ASSERT_GT(w, 100) << c.windowWidth;
    const std::vector<std::vector<int>> expected = {
        {w / 3, w / 3, w / 3}, {w / 4, w / 4, w / 4, w / 4}, {w / 5, w / 5 + 20, w / 5 - 20, w / 5, w / 5}};
    for (int id = 1073; id <= 1075; ++id) {
      std::vector<int> widths;
      for (int col = 0; col < window.list(id)->columnCount(); ++col) widths.push_back(window.list(id)->columnWidth(col));
      EXPECT_EQ(widths, expected[static_cast<size_t>(id - 1073)]) << "window " << c.windowWidth << ", list " << id;
    }
    if (c.hosts == 60) {
      EXPECT_TRUE(window.list(1073)->verticalScrollBar()->isVisible());
      // The viewport, and with it `w`, excludes the scroll bar: `w` is at most the list's width
      // minus the scroll bar's width.
      EXPECT_LT(w, window.list(1073)->width() - window.list(1073)->verticalScrollBar()->width() + 1)
          << "the client width leaves the scroll bar out";
    }
  }
}

TEST(ResourceWindow, NothingIsCutOffAtItsOpeningOrSmallestSize) {
  CResourceDlg window({}, nullptr);
  window.SetLists(Sample(2));
  window.show();
  QApplication::processEvents();
  for (bool smallest : {false, true}) {
    if (smallest) {
      // `resize(1, 1)` is held at the window's minimum size, which the checks below compare with
      // `minimumSizeHint`.
      window.resize(1, 1);  // as small as it lets itself be
      QApplication::processEvents();
    }
    SCOPED_TRACE(smallest ? "smallest" : "opening");
    EXPECT_GE(window.width(), window.minimumSizeHint().width());
    EXPECT_GE(window.height(), window.minimumSizeHint().height());
    for (int id = 1073; id <= 1075; ++id) {
      QTableWidget* list = window.list(id);
      const QHeaderView* header = list->horizontalHeader();
      // Every column title fits its column with some room, and the columns fit the list.
      int total = 0;
      for (int c = 0; c < list->columnCount(); ++c) {
        const QString title = list->horizontalHeaderItem(c)->text();
        // Each column must be at least 8 px wider than its title as drawn in the header's font.
        EXPECT_GE(list->columnWidth(c), header->fontMetrics().horizontalAdvance(title) + 8) << id << " " << title.toStdString();
        total += list->columnWidth(c);
      }
      EXPECT_LE(total, list->viewport()->width()) << id;
      // The header and at least two rows show.
      EXPECT_GE(list->viewport()->height(), 2 * list->rowHeight(0)) << id;
    }
  }
}

}  // namespace
}  // namespace tessaly::windows
