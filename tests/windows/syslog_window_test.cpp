// The log viewer over logs written during the test: its list, the placeholder row, refresh, the
// context menu and copy.
#include "windows/syslog_window.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>

#include "platform/textconv.h"
#include "support/test_util.h"

namespace tessaly::windows {
namespace {

// Every stamp is 24 characters, and the viewer splits each line there. Those first bytes go to the
// time column, and the rest of the line, with its leading space, goes to the message column.
constexpr const char* kStamp = "Sun Dec 13 09:15:02 2026";  // 24 characters

// A log line as the tunnel program writes it: GBK, CR LF.
std::string LogLine(const std::string& utf8Message) {
  // The message becomes GBK through Utf8ToGbk's text, after the stamp and one space, and the line
  // ends in CR LF. Each message cell therefore begins with a space, as in " two".
  return platform::Utf8ToGbk(std::string(kStamp) + " " + utf8Message).text + "\r\n";
}

// Appends in binary mode so CR LF reaches the file unchanged. The stream closes at the end of the
// call, so the bytes are on disk before the viewer's next show or refresh reads them.
void Append(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << bytes;
}

// Members are declared in the order their initialisers need. logPath is built from dir, and the
// viewer's callback reads pathAsked and logPath through this. Destruction runs in reverse, so the
// viewer goes before the temporary directory.
class SyslogTest : public ::testing::Test {
 protected:
  void TearDown() override { viewer.hide(); }

  // Reads the display text through the list's model, so each check sees what the list shows rather
  // than what was written to the file.
  std::string Cell(int row, int column) const {
    return viewer.list()->model()->index(row, column).data().toString().toStdString();
  }
  int Rows() const { return viewer.list()->model()->rowCount(); }
  // Sorted so that comparisons do not depend on the order in which the selection model reports its
  // rows.
  std::vector<int> SelectedRows() const {
    std::vector<int> rows;
    for (const QModelIndex& index : viewer.list()->selectionModel()->selectedRows()) rows.push_back(index.row());
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  // visualRect gives a rectangle even for rows scrolled away. A row counts as in view only if that
  // rectangle meets the viewport's.
  bool RowInView(int row) const {
    const QRect cell = viewer.list()->visualRect(viewer.list()->model()->index(row, 0));
    return cell.isValid() && viewer.list()->viewport()->rect().intersects(cell);
  }
  // A failed assertion here ends only this helper; the calling test goes on.
  void ShowViewer() {
    viewer.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&viewer));
  }
  QAbstractButton* Button(const char* name) const { return viewer.findChild<QAbstractButton*>(name); }
  // A right click in the list at `pos` (viewport coordinates).
  void RightClick(QPoint pos, QContextMenuEvent::Reason reason = QContextMenuEvent::Mouse) {
    // Sent straight to the viewport, as Qt would deliver a real click; the reason lets a test tell
    // a mouse click from the menu key.
    QContextMenuEvent event(reason, pos, viewer.list()->viewport()->mapToGlobal(pos));
    QApplication::sendEvent(viewer.list()->viewport(), &event);
  }
  // Clears first, then selects each row through its column-0 index with the Rows flag, so the
  // whole row is selected.
  void SelectRows(std::initializer_list<int> rows) {
    viewer.list()->selectionModel()->clearSelection();
    for (int row : rows)
      viewer.list()->selectionModel()->select(viewer.list()->model()->index(row, 0),
                                              QItemSelectionModel::Select | QItemSelectionModel::Rows);
  }

  test::TempDir dir;
  // Points under dir/log, which does not exist until a test creates it; tests set this to nullopt
  // to make the callback return no path.
  std::optional<std::filesystem::path> logPath = dir / "log/client.log";
  int pathAsked = 0;
  // Each time the viewer asks for the log's path, pathAsked goes up, so tests can count the loads.
  CSyslog viewer{[this] {
                   ++pathAsked;
                   return logPath;
                 },
                 nullptr};
};

TEST_F(SyslogTest, ListHasTheColumnsGridAndRowSelectionAndOneLineRows) {
  std::filesystem::create_directories(dir / "log");
  test::WriteFile(*logPath, LogLine("short") + LogLine(std::string(5000, 'x') + "\n embedded LF is the next line"));
  ShowViewer();
  EXPECT_EQ(viewer.windowTitle(), "SSL VPN日志查看器");
  EXPECT_EQ(viewer.objectName(), "dialog144");
  EXPECT_EQ(viewer.palette().color(QPalette::Window), QColor(Qt::white));
  QTableView* list = viewer.list();
  EXPECT_EQ(list->objectName(), "list1059");
  const QAbstractItemModel* model = list->model();
  ASSERT_EQ(model->columnCount(), 2);
  EXPECT_EQ(model->headerData(0, Qt::Horizontal).toString(), "时间");
  EXPECT_EQ(model->headerData(1, Qt::Horizontal).toString(), "信息");
  // 155 pixels, or as wide as a whole time stamp needs in the list's font.
  const int timeWidth = list->horizontalHeader()->sectionSize(0);
  EXPECT_GE(timeWidth, 155);
  EXPECT_GE(timeWidth, list->fontMetrics().horizontalAdvance(QStringLiteral("Sun Dec 13 12:05:53 2026")));
  EXPECT_EQ(list->horizontalHeader()->sectionSize(1), 543);
  EXPECT_EQ(model->index(0, 0).data(Qt::TextAlignmentRole).value<Qt::Alignment>() & Qt::AlignHorizontal_Mask,
            Qt::AlignHCenter);
  EXPECT_EQ(model->index(0, 1).data(Qt::TextAlignmentRole).value<Qt::Alignment>() & Qt::AlignHorizontal_Mask,
            Qt::AlignLeft);
  EXPECT_TRUE(list->showGrid());
  EXPECT_EQ(list->selectionBehavior(), QAbstractItemView::SelectRows);
  EXPECT_EQ(list->selectionMode(), QAbstractItemView::ExtendedSelection);
  EXPECT_FALSE(list->verticalHeader()->isVisible());
  // Two LogLine calls but three rows: the LF inside the second message ends a line, so " embedded
  // LF is the next line" becomes a row of its own without a stamp.
  ASSERT_EQ(Rows(), 3);
  EXPECT_EQ(list->rowHeight(1), list->rowHeight(0)) << "a 5000-character line makes no tall row";
  EXPECT_LE(list->rowHeight(1), 2 * list->fontMetrics().height());
  EXPECT_FALSE(list->wordWrap());
  EXPECT_EQ(Button("button1061")->text(), "刷新");
  EXPECT_EQ(Button("button1060")->text(), "关闭");

  // Columns that were dragged wider come back at their width with the next show.
  list->horizontalHeader()->resizeSection(0, 300);
  // Hiding and showing again restores the column widths, undoing the drag to 300 pixels.
  viewer.hide();
  ShowViewer();
  EXPECT_EQ(list->horizontalHeader()->sectionSize(0), timeWidth);

  // The close button only hides the viewer; the fixture's TearDown hides it again.
  QTest::mouseClick(Button("button1060"), Qt::LeftButton);
  EXPECT_FALSE(viewer.isVisible()) << "关闭";
}

TEST_F(SyslogTest, RowsAreTheLogsLinesSplitAfterTheTimeStamp) {
  std::filesystem::create_directories(dir / "log");
  // Six rows from this text. "short" is under 24 bytes, so it fills the time column whole and
  // leaves an empty message. A bare stamp also has an empty message. The final stamp with no CR LF
  // still becomes a row.
  test::WriteFile(*logPath, LogLine("初始化完成!") + LogLine("Initialization Completed!") + "short\n" + kStamp +
                                "\r\n" + std::string(23, '1') + platform::Utf8ToGbk("初始").text + "\r\n" + kStamp +
                                " partly writ");
  ShowViewer();
  struct Row {
    std::string time, message;
  } expected[] = {
      {kStamp, " 初始化完成!"},
      {kStamp, " Initialization Completed!"},
      {"short", ""},
      {kStamp, ""},
      {std::string(23, '1'), "初始"},  // byte 24 would split a character: the time stops at byte 23
      {kStamp, " partly writ"},
  };
  ASSERT_EQ(Rows(), static_cast<int>(std::size(expected)));
  for (int i = 0; i < Rows(); ++i) {
    EXPECT_EQ(Cell(i, 0), expected[i].time) << "row " << i;
    EXPECT_EQ(Cell(i, 1), expected[i].message) << "row " << i;
  }
  EXPECT_TRUE(SelectedRows().empty()) << "rows from the file come unselected";
}

TEST_F(SyslogTest, WithoutALogThePlaceholderRowIsSelectedAndRefreshKeepsIt) {
  for (bool registered : {false, true}) {
    SCOPED_TRACE(registered ? "the log file is missing" : "no tunnel package registered");
    // nullopt stands for a callback with no path to give; a path whose file is missing must look
    // the same in the viewer.
    logPath = registered ? std::optional(dir / "log/client.log") : std::nullopt;
    ShowViewer();
    ASSERT_EQ(Rows(), 1);
    EXPECT_EQ(Cell(0, 0), "2012-12-18 12:24:30");
    EXPECT_EQ(Cell(0, 1), "不能打开日志文件，可能文件不存在！");
    // The placeholder row comes selected, unlike rows read from a file.
    EXPECT_EQ(SelectedRows(), std::vector<int>{0});
    viewer.list()->selectionModel()->clearSelection();
    // Refresh rebuilds the rows and selects the last one, which here is the placeholder again.
    QTest::mouseClick(Button("button1061"), Qt::LeftButton);
    ASSERT_EQ(Rows(), 1);
    EXPECT_EQ(SelectedRows(), std::vector<int>{0}) << "refresh selects the placeholder, the last row";
    viewer.hide();
  }
  // A directory in the log's place is no log either.
  std::filesystem::create_directories(*logPath);
  // No rows can be read from a directory at the log's path, so the placeholder appears.
  ShowViewer();
  EXPECT_EQ(Cell(0, 0), "2012-12-18 12:24:30");
}

TEST_F(SyslogTest, EveryShowLoadsTheLogAgainHidingDoesNot) {
  std::filesystem::create_directories(dir / "log");
  test::WriteFile(*logPath, LogLine("one"));
  ShowViewer();
  EXPECT_EQ(pathAsked, 1);
  EXPECT_EQ(Rows(), 1);
  // Appending while the viewer is shown changes nothing on screen until the next show or refresh.
  Append(*logPath, LogLine("two"));
  viewer.hide();
  EXPECT_EQ(pathAsked, 1) << "hiding loads nothing";
  EXPECT_EQ(Rows(), 1);
  ShowViewer();
  EXPECT_EQ(pathAsked, 2);
  ASSERT_EQ(Rows(), 2);
  EXPECT_EQ(Cell(1, 1), " two");
  // The log goes: the next show has the placeholder; it comes back: its rows again.
  viewer.hide();
  std::filesystem::remove(*logPath);
  ShowViewer();
  EXPECT_EQ(Cell(0, 0), "2012-12-18 12:24:30");
  viewer.hide();
  test::WriteFile(*logPath, LogLine("three"));
  ShowViewer();
  // Once the log is back, its rows replace the placeholder; show selects none of them, unlike
  // refresh.
  ASSERT_EQ(Rows(), 1);
  EXPECT_EQ(Cell(0, 1), " three");
  EXPECT_TRUE(SelectedRows().empty());
}

TEST_F(SyslogTest, RefreshShowsWhatWasAppendedAndSelectsAndShowsTheLastRow) {
  std::filesystem::create_directories(dir / "log");
  std::string lines;
  for (int i = 0; i < 500; ++i) lines += LogLine("line " + std::to_string(i));
  // 500 whole lines and a partial last one with no CR LF give 501 rows, too many for the viewport,
  // so row 500 starts out of view.
  test::WriteFile(*logPath, lines + kStamp + " partly");
  ShowViewer();
  ASSERT_EQ(Rows(), 501);
  EXPECT_TRUE(RowInView(0));
  EXPECT_FALSE(RowInView(500));
  // This selection should be replaced, not extended, by the refresh.
  SelectRows({3, 4});

  // Appending " written" completes the partial line. The refresh then shows it as one row, "
  // partly written", followed by one new row: 502 in all, not 503.
  Append(*logPath, " written\r\n" + LogLine("连接成功"));
  QTest::mouseClick(Button("button1061"), Qt::LeftButton);
  ASSERT_EQ(Rows(), 502);
  EXPECT_EQ(Cell(500, 1), " partly written") << "the partly written line, whole now";
  EXPECT_EQ(Cell(501, 1), " 连接成功");
  EXPECT_EQ(SelectedRows(), std::vector<int>{501}) << "only the last row";
  EXPECT_EQ(viewer.list()->currentIndex().row(), 501);
  EXPECT_TRUE(RowInView(501));

  // Cut and written again (a new run of the tunnel program): the rows are the new log's.
  test::WriteFile(*logPath, LogLine("new run") + LogLine("second"));
  viewer.list()->scrollToTop();
  QTest::mouseClick(Button("button1061"), Qt::LeftButton);
  // The shorter file's rows replace the old ones; none of the 502 remain.
  ASSERT_EQ(Rows(), 2);
  EXPECT_EQ(Cell(0, 1), " new run");
  EXPECT_EQ(SelectedRows(), std::vector<int>{1});

  // Replaced by another file.
  const auto rotated = dir / "log/client.log.new";
  test::WriteFile(rotated, LogLine("rotated") + LogLine("a") + LogLine("b"));
  // The rename puts a different file at the same path; refresh reads whatever is there now.
  std::filesystem::rename(rotated, *logPath);
  QTest::mouseClick(Button("button1061"), Qt::LeftButton);
  ASSERT_EQ(Rows(), 3);
  EXPECT_EQ(Cell(0, 1), " rotated");
  EXPECT_EQ(SelectedRows(), std::vector<int>{2});

  // An empty log has no row to select.
  test::WriteFile(*logPath, "");
  QTest::mouseClick(Button("button1061"), Qt::LeftButton);
  EXPECT_EQ(Rows(), 0);
  EXPECT_TRUE(SelectedRows().empty());
}

TEST_F(SyslogTest, CopyPutsTheSelectedRowsInListOrderOnTheClipboard) {
  std::filesystem::create_directories(dir / "log");
  // Five rows. The extra CR in "two\r" plus LogLine's CR LF leaves " two" with no CR in its cell.
  // "short" has no stamp, so it copies as "short", a tab and an empty message.
  test::WriteFile(*logPath, LogLine("zero") + LogLine("一") + LogLine("two\r") + "short\n" + LogLine("four"));
  ShowViewer();
  ASSERT_EQ(Rows(), 5);
  QClipboard* clipboard = QGuiApplication::clipboard();
  const QString stamp(kStamp);
  // Copy writes each selected row as time, tab, message and LF, in list order whatever order the
  // rows were selected in.
  struct Case {
    const char* name;
    std::vector<int> selected;  // in the order they are selected
    QString text;
  } cases[] = {
      {"one row", {1}, stamp + "\t 一\n"},
      {"selected out of order", {3, 0, 2}, stamp + "\t zero\n" + stamp + "\t two\n" + "short\t\n"},
      {"nothing selected", {}, ""},
  };
  for (const Case& c : cases) {
    // Set before each case so that a copy with nothing selected can be seen to replace it with an
    // empty string.
    clipboard->setText("before");
    viewer.list()->selectionModel()->clearSelection();
    // Selected through a column-1 index with the Rows flag, so copy must take the whole row rather
    // than only the clicked cell.
    for (int row : c.selected)
      viewer.list()->selectionModel()->select(viewer.list()->model()->index(row, 1),
                                              QItemSelectionModel::Select | QItemSelectionModel::Rows);
    viewer.OnCopy();
    EXPECT_EQ(clipboard->text().toStdString(), c.text.toStdString()) << c.name;
  }
  // A whole range at once, as a shift click makes it, overlapping another.
  viewer.list()->selectionModel()->select(
      QItemSelection(viewer.list()->model()->index(1, 0), viewer.list()->model()->index(3, 1)),
      QItemSelectionModel::ClearAndSelect);
  // Row 2 is now covered by two selection ranges, yet the expected text has it once.
  viewer.list()->selectionModel()->select(viewer.list()->model()->index(2, 0),
                                          QItemSelectionModel::Select | QItemSelectionModel::Rows);
  viewer.OnCopy();
  EXPECT_EQ(clipboard->text().toStdString(), (stamp + "\t 一\n" + stamp + "\t two\n" + "short\t\n").toStdString());
}

TEST_F(SyslogTest, ContextMenuOnlyForARightClickOnARow) {
  std::filesystem::create_directories(dir / "log");
  test::WriteFile(*logPath, LogLine("zero") + LogLine("one"));
  ShowViewer();
  QMenu* menu = viewer.contextMenu();
  ASSERT_EQ(menu->actions().size(), 1);
  EXPECT_EQ(menu->actions().front()->text(), "复制");

  // Five pixels above the viewport's bottom edge, below the two rows; the next line checks that
  // nothing is hit there.
  const QPoint belowTheRows(20, viewer.list()->viewport()->height() - 5);
  ASSERT_FALSE(viewer.list()->indexAt(belowTheRows).isValid());
  RightClick(belowTheRows);
  EXPECT_FALSE(menu->isVisible()) << "no row hit";
  const QPoint onRow1 = viewer.list()->visualRect(viewer.list()->model()->index(1, 1)).center();
  // A Keyboard reason at the same point must not open the menu; only the Mouse reason does.
  RightClick(onRow1, QContextMenuEvent::Keyboard);
  EXPECT_FALSE(menu->isVisible()) << "the menu key is no right click";
  RightClick(onRow1);
  ASSERT_TRUE(menu->isVisible());

  SelectRows({1});
  QGuiApplication::clipboard()->setText("before");
  // Triggering the menu's single action copies the selection, as OnCopy does.
  menu->actions().front()->trigger();
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), std::string(kStamp) + "\t one\n");
  // Hidden so the menu does not stay open after the test.
  menu->hide();
}


TEST_F(SyslogTest, ALargeLogShowsEveryLineAndItsLastOnRefresh) {
  std::filesystem::create_directories(dir / "log");
  std::string content;
  int lines = 0;
  while (content.size() < (size_t{20} << 20)) content += LogLine("keepalive " + std::to_string(lines++));
  test::WriteFile(*logPath, content);
  ShowViewer();
  ASSERT_EQ(Rows(), lines);
  EXPECT_EQ(Cell(lines / 2, 1), " keepalive " + std::to_string(lines / 2));
  QTest::mouseClick(Button("button1061"), Qt::LeftButton);
  // On a log this large, refresh still selects the very last row and scrolls it into view.
  EXPECT_EQ(SelectedRows(), std::vector<int>{lines - 1});
  EXPECT_TRUE(RowInView(lines - 1));
  EXPECT_EQ(Cell(lines - 1, 1), " keepalive " + std::to_string(lines - 1));
}

}  // namespace
}  // namespace tessaly::windows
