/*
 * Tests for ClientLog, which indexes the lines of the client log file. Row splits a line into a
 * time field of at most 24 bytes and a message, and Line returns the line's own bytes. Refresh
 * brings the index up to date after the file was appended to, cut or replaced, and reports which
 * of these happened. The tests also cover files that must not load: planted links, FIFOs and
 * directories. They cover the placeholder row shown when no log opens, the tab-separated copy
 * text, and a file large enough to be read in two halves.
 */
#include "state/client_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include "platform/hostile_local.h"
#include "support/test_util.h"

namespace tessaly::state {
namespace {

// Every row's time field is cut after its first 24 bytes, so lines built on this stamp split right
// after it.
constexpr const char* kStamp = "Sun Dec 13 09:15:02 2026";  // 24 characters

TEST(ClientLog, RowsSplitAfterTheTimeStamp) {
  test::TempDir dir;
  const auto path = dir / "client.log";
  test::WriteFile(path, std::string(kStamp) + " Initialization Completed!\r\n" +  // CR LF as a text-mode writer leaves it
                            kStamp + " \xB3\xF5\xCA\xBC\xBB\xAF\xCD\xEA\xB3\xC9!\n" +  // GBK
                            "short line\n" +
                            kStamp + "\n" +
                            kStamp + " partly writ");
  auto log = ClientLog::Load(path);
  ASSERT_TRUE(log);
  // Five rows: the last line has no line end and still counts as a row.
  ASSERT_EQ(log->size(), 5u);
  EXPECT_EQ(log->Row(0).time, kStamp);
  EXPECT_EQ(log->Row(0).message, " Initialization Completed!") << "the message keeps its leading space";
  EXPECT_EQ(log->Row(1).message, " 初始化完成!");
  // A line shorter than 24 bytes goes wholly into the time field, and the message is empty.
  EXPECT_EQ(log->Row(2).time, "short line");
  EXPECT_EQ(log->Row(2).message, "");
  EXPECT_EQ(log->Row(3).message, "");
  EXPECT_EQ(log->Row(4).message, " partly writ") << "a partly written last line is listed as far as it goes";
  // Line gives the line's text without its CR LF and without splitting it.
  EXPECT_EQ(log->Line(0), std::string(kStamp) + " Initialization Completed!");
}

TEST(ClientLog, MissingLogGivesThePlaceholder) {
  test::TempDir dir;
  EXPECT_FALSE(ClientLog::Load(dir / "none.log"));
  EXPECT_FALSE(ClientLog::Load(dir.path())) << "a directory is no log";
  const auto log = dir / "log/client.log";
  // Each planted kind puts something other than a regular file at the log's path, and every one
  // must load as no log.
  for (test::Planted kind : {test::Planted::kSymlinkToFile, test::Planted::kSymlinkToDevZero, test::Planted::kFifo,
                             test::Planted::kDevZeroBound}) {
    test::Plant(kind, log, std::string(kStamp) + " planted\n", 0);
    const bool bind = kind == test::Planted::kDevZeroBound;
    // Load runs in a child process, which gets the path for the bind-mounted case. "exit 0" means
    // Load returned no log, and "exit 1" that it read the planted object.
    EXPECT_EQ(test::RunInChild([&] { return ClientLog::Load(log) ? 1 : 0; }, bind ? &log : nullptr), "exit 0")
        << test::NameOf(kind) << " (1: read as a log)";
  }
  // When no log can be opened, the view gets exactly one fixed row.
  auto rows = PlaceholderRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].time, "2012-12-18 12:24:30");
  EXPECT_EQ(rows[0].message, "不能打开日志文件，可能文件不存在！");
}

TEST(ClientLog, PathComesFromThePackageRegistration) {
  test::TempDir dir;
  platform::Registry reg(dir / "HKLM.reg", dir / "HKCU.reg");
  // Without the package key in the registry there is no log path.
  EXPECT_FALSE(ClientLogPath(reg));
  reg.SetText(platform::Hive::kLocalMachine, platform::kPackageKey, "", "/opt/sslvpn");
  // The path is the package directory from the registry with log/client.log added.
  EXPECT_EQ(ClientLogPath(reg), "/opt/sslvpn/log/client.log");
}

TEST(ClientLog, LoadsWhileTheTunnelAppends) {
  test::TempDir dir;
  const auto path = dir / "client.log";
  test::WriteFile(path, "");
  constexpr int kLines = 20000;
  std::atomic<bool> done{false};
  // The writer appends 20000 lines while the main thread loads again and again. A flush every
  // seventh line lets the loads see lines cut at any byte.
  std::thread writer([&] {
    std::ofstream out(path, std::ios::app | std::ios::binary);
    for (int i = 0; i < kLines; ++i) {
      out << kStamp << " line " << i << "\n";
      if (i % 7 == 0) out.flush();  // the reader sees lines cut anywhere
    }
    done = true;
  });
  int rounds = 0;
  // last is taken from done before the load, so the final round reads a file the writer has
  // finished, and that file must hold every line.
  for (bool last = false; !last; ++rounds) {
    last = done;
    auto log = ClientLog::Load(path);
    ASSERT_TRUE(log);
    // Only the last row may be partly written; every row before it must end in its own index.
    for (size_t i = 0; i + 1 < log->size(); ++i)  // every line but a partly written last one is whole
      ASSERT_EQ(log->Row(i).message, " line " + std::to_string(i));
    if (last) {
      EXPECT_EQ(log->size(), static_cast<size_t>(kLines));
    }
  }
  writer.join();
  EXPECT_GE(rounds, 1);
}


// GBK: 0xB3F5 0xCABC 0xBBAF 0xCDEA 0xB3C9 is "初始化完成".
constexpr const char* kGbkDone = "\xB3\xF5\xCA\xBC\xBB\xAF\xCD\xEA\xB3\xC9";

TEST(ClientLog, TimeIsCutAtByte24WithoutSplittingACharacter) {
  struct Case {
    const char* name;
    std::string line;
    std::string time;
    std::string message;
  } cases[] = {
      {"ASCII stamp", std::string(kStamp) + " msg", kStamp, " msg"},
      {"character ends at byte 24", std::string(22, '1') + "\xB3\xF5" + " msg", std::string(22, '1') + "初", " msg"},
      {"character would straddle byte 24", std::string(23, '1') + "\xB3\xF5" + "msg", std::string(23, '1'),
       "初msg"},
      {"characters from the start", std::string(kGbkDone) + kGbkDone + kGbkDone + "x", "初始化完成初始化完成初始",
       "化完成x"},
      {"a trail byte that looks like a lead", std::string(21, '1') + "\xB3\xF5\xB3" + "\xF5" + "!",
       std::string(21, '1') + "初", "初!"},
      {"exactly 24 bytes", std::string(kStamp), kStamp, ""},
      {"shorter than the stamp", "short", "short", ""},
      {"empty line", "", "", ""},
  };
  test::TempDir dir;
  std::string content;
  for (const Case& c : cases) content += c.line + "\n";
  test::WriteFile(dir / "client.log", content);
  auto log = ClientLog::Load(dir / "client.log");
  ASSERT_TRUE(log);
  // One row for each case, including the empty line.
  ASSERT_EQ(log->size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const LogRow row = log->Row(i);
    EXPECT_EQ(row.time, cases[i].time) << cases[i].name;
    EXPECT_EQ(row.message, cases[i].message) << cases[i].name;
    // Line returns the file's original bytes, while Row's fields come back as the converted
    // characters, as the UTF-8 expected values show.
    EXPECT_EQ(log->Line(i), cases[i].line) << cases[i].name;
  }
}

// Line(i, limit) returns at most limit bytes and backs up to a character start. This line has 25
// bytes of stamp and space, then 20 bytes of two-byte characters.
TEST(ClientLog, LinesCutToALimitKeepWholeCharacters) {
  test::TempDir dir;
  const std::string line = std::string(kStamp) + " " + kGbkDone + kGbkDone;  // 25 + 20 bytes
  test::WriteFile(dir / "client.log", line + "\r\n" + kStamp + "\n");
  auto log = ClientLog::Load(dir / "client.log");
  ASSERT_TRUE(log);
  struct Case {
    size_t limit;
    std::string line;
  } cases[] = {
      {0, ""},
      {10, line.substr(0, 10)},
      {26, line.substr(0, 25)},  // byte 26 would be half of a character
      {27, line.substr(0, 27)},
      {line.size(), line},
      {line.size() + 1, line},  // not its CR
      {1000, line},
  };
  for (const Case& c : cases) EXPECT_EQ(log->Line(0, c.limit), c.line) << "limit " << c.limit;
  // A limit of 29 leaves 5 bytes after the 24-byte time: the space and two characters.
  EXPECT_EQ(log->Row(0, 29).message, " 初始") << "the message as far as the limit goes";
  EXPECT_EQ(log->Line(1, 24), kStamp) << "the next line's limit ignores its line end";
}

TEST(ClientLog, CopyTextIsTimeTabMessageAndLineFeedPerRow) {
  test::TempDir dir;
  test::WriteFile(dir / "client.log", std::string(kStamp) + " first\r\n" +  // CR LF: no CR in the row
                                          kStamp + " second\r\r\n" +       // a CR of its own before it
                                          "short\n" + kStamp + " " + kGbkDone + "\n");
  auto log = ClientLog::Load(dir / "client.log");
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), 4u);
  // Only the CR right before LF is dropped, so an extra CR stays in Row's message.
  EXPECT_EQ(log->Row(1).message, " second\r") << "a text-mode read leaves the inner CR";
  std::vector<LogRow> rows;
  for (size_t i = 0; i < log->size(); ++i) rows.push_back(log->Row(i));
  // LogCopyText writes each row as time, tab, message and line feed. The CR left in the second
  // row's message does not appear in the copy.
  EXPECT_EQ(LogCopyText(rows), std::string(kStamp) + "\t first\n" + kStamp + "\t second\n" + "short\t\n" + kStamp +
                                   "\t 初始化完成\n");
  // Any span of rows can be copied, and a span of one row gives one line.
  EXPECT_EQ(LogCopyText(std::span(rows).subspan(2, 1)), "short\t\n");
  EXPECT_EQ(LogCopyText(PlaceholderRows()), "2012-12-18 12:24:30\t不能打开日志文件，可能文件不存在！\n");
  // An empty span gives an empty string.
  EXPECT_EQ(LogCopyText({}), "");
}

// Appends raw bytes, as the tunnel program does between refreshes.
void Append(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << bytes;
}

std::vector<std::string> AllLines(const ClientLog& log) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < log.size(); ++i) lines.push_back(log.Line(i));
  return lines;
}

TEST(ClientLog, RefreshIndexesWhatWasAppendedAndReloadsAReplacedOrCutLog) {
  test::TempDir dir;
  const auto path = dir / "client.log";
  const std::string a = std::string(kStamp) + " a";
  const std::string b = std::string(kStamp) + " b";
  // The file ends with the first 20 bytes of b and no line end.
  test::WriteFile(path, a + "\n" + b.substr(0, 20));  // the last line partly written
  auto log = ClientLog::Load(path);
  ASSERT_TRUE(log);
  EXPECT_EQ(AllLines(*log), (std::vector<std::string>{a, b.substr(0, 20)}));

  // Nothing was written after the load, so nothing changes.
  EXPECT_EQ(log->Refresh(), LogChange::kUnchanged);
  Append(path, b.substr(20) + "\n");
  EXPECT_EQ(log->Refresh(), LogChange::kAppended);
  // The partly written row is replaced by the finished line; no extra row is added.
  EXPECT_EQ(AllLines(*log), (std::vector<std::string>{a, b})) << "the partly written line grew whole";
  Append(path, "c\nd\n");
  EXPECT_EQ(log->Refresh(), LogChange::kAppended);
  EXPECT_EQ(AllLines(*log), (std::vector<std::string>{a, b, "c", "d"})) << "a complete last line is followed";

  // Cut to nothing and written again, longer than before.
  const std::string again = std::string(kStamp) + " again\n" + std::string(kStamp) + " more and more\nc\nd\n";
  test::WriteFile(path, again);
  // The rewritten file is longer than the old one, yet Refresh reloads it instead of treating the
  // growth as an append.
  EXPECT_EQ(log->Refresh(), LogChange::kReloaded);
  EXPECT_EQ(AllLines(*log), (std::vector<std::string>{std::string(kStamp) + " again",
                                                      std::string(kStamp) + " more and more", "c", "d"}));
  // Cut shorter.
  test::WriteFile(path, "x\n");
  EXPECT_EQ(log->Refresh(), LogChange::kReloaded);
  EXPECT_EQ(AllLines(*log), (std::vector<std::string>{"x"}));
  // Replaced by another file under the same name (a rotation), even one of the same size.
  test::WriteFile(dir / "new.log", "y\n");
  std::filesystem::rename(dir / "new.log", path);
  // The new file has the same 2-byte size as "x\n", so only its being a different file tells
  // Refresh to reload.
  EXPECT_EQ(log->Refresh(), LogChange::kReloaded);
  EXPECT_EQ(AllLines(*log), (std::vector<std::string>{"y"}));
  // Gone: the index stays as it was, for the caller to drop.
  std::filesystem::remove(path);
  // kGone leaves the old index in place; its single row is still there.
  EXPECT_EQ(log->Refresh(), LogChange::kGone);
  EXPECT_EQ(log->size(), 1u);
  std::filesystem::create_symlink(dir / "elsewhere", path);
  test::WriteFile(dir / "elsewhere", "z\n");
  // A symlink at the path counts as gone even though its target holds a valid log.
  EXPECT_EQ(log->Refresh(), LogChange::kGone) << "a link in its place is no log";
}

// Cut and written again to the same size and the same last bytes, but with its lines elsewhere:
// the old line starts must not be kept.
TEST(ClientLog, RefreshNoticesLinesMovedUnderTheSameEnd) {
  test::TempDir dir;
  const auto path = dir / "client.log";
  const std::string tail = std::string(kStamp) + " the same last line of the log, 64 bytes.....\n";
  ASSERT_GE(tail.size(), 64u);
  std::string before;
  for (int i = 0; i < 50; ++i) before += "x\n";
  test::WriteFile(path, before + tail);
  auto log = ClientLog::Load(path);
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), 51u);
  // The old content was 50 lines of "x\n", 100 bytes. The new content is 99 'y' bytes plus a line
  // feed, also 100 bytes, followed by the same tail. Size and last bytes match, and only the line
  // starts moved.
  test::WriteFile(path, std::string(before.size() - 1, 'y') + "\n" + tail);  // same file, same size
  EXPECT_EQ(log->Refresh(), LogChange::kReloaded);
  auto fresh = ClientLog::Load(path);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(AllLines(*log), AllLines(*fresh));
  // Two rows remain: the 'y' line and the tail.
  EXPECT_EQ(log->size(), 2u);
}

TEST(ClientLog, RefreshWhileTheTunnelAppendsMatchesAFreshLoad) {
  test::TempDir dir;
  const auto path = dir / "client.log";
  test::WriteFile(path, "");
  auto log = ClientLog::Load(path);
  ASSERT_TRUE(log);
  constexpr int kLines = 20000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::ofstream out(path, std::ios::app | std::ios::binary);
    for (int i = 0; i < kLines; ++i) {
      out << kStamp << " " << kGbkDone << " " << i << "\r\n";
      if (i % 7 == 0) out.flush();  // refreshes see lines cut anywhere, a CR LF split included
    }
    done = true;
  });
  for (bool last = false; !last;) {
    last = done;
    const LogChange change = log->Refresh();
    // The file only grows, so each refresh must report an append or no change, even when a flush
    // splits a CR LF.
    ASSERT_TRUE(change == LogChange::kAppended || change == LogChange::kUnchanged);
  }
  writer.join();
  auto fresh = ClientLog::Load(path);
  ASSERT_TRUE(fresh);
  ASSERT_EQ(log->size(), static_cast<size_t>(kLines));
  EXPECT_EQ(AllLines(*log), AllLines(*fresh));
  // The last row shows that the CR LF was dropped and the GBK bytes were converted.
  EXPECT_EQ(log->Row(kLines - 1).message, " 初始化完成 " + std::to_string(kLines - 1));
}


// A log large enough to be read in two halves at once, with its middle falling at each place a
// line can be cut: the index must be the one a plain split gives.
TEST(ClientLog, LargeLogReadInTwoHalvesIndexesEveryLine) {
  struct Case {
    const char* name;
    std::string aroundMiddle;  // bytes placed so that the middle of the file is after the first
  } cases[] = {
      {"a line feed just before the middle", "\n" "x"},
      {"a line feed at the middle", "x" "\n"},
      {"CR LF split by the middle", "\r" "\n"},
  };
  std::mt19937 random(7);
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content;
    auto addLines = [&](size_t until) {
      for (size_t i = 0; content.size() < until; ++i) {
        // About one line in seven is empty, and the rest are up to 299 bytes long.
        const size_t length = random() % 7 == 0 ? 0 : random() % 300;  // some empty, some long
        // A line takes up to 24 bytes of the stamp, and the rest is one letter repeated, so short
        // lines hold only part of a time field.
        content += std::string(kStamp).substr(0, std::min<size_t>(length, 24)) + std::string(length > 24 ? length - 24 : 0, 'a' + i % 26);
        content += random() % 2 ? "\r\n" : "\n";
      }
    };
    // kHalf is half of 17 MiB, so the whole file is 17 MiB.
    constexpr size_t kHalf = (size_t{17} << 20) / 2;
    addLines(kHalf - 200);
    // Lines stop within 200 bytes of the middle, and 'm' bytes pad the current line to one byte
    // before it.
    content.resize(kHalf - 1, 'm');  // the middle line runs up to the bytes under test
    content += c.aroundMiddle;
    addLines(2 * kHalf - 1);
    content.resize(2 * kHalf - 1, 'e');
    content += "\n";
    // content.size() is 2 * kHalf, so the two bytes under test sit at kHalf - 1 and kHalf, on
    // either side of the middle.
    ASSERT_EQ(content.substr(content.size() / 2 - 1, 2), c.aroundMiddle);
    const auto path = dir / "client.log";
    test::WriteFile(path, content);

    std::vector<std::string> expected;
    // The content ends with a line feed, so this plain split stops exactly at its end and adds no
    // empty last line.
    for (size_t start = 0; start < content.size();) {
      size_t end = content.find('\n', start);
      std::string line = content.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      expected.push_back(std::move(line));
      start = end + 1;
    }
    auto log = ClientLog::Load(path);
    ASSERT_TRUE(log);
    // bytes() reports the full size of the file that was indexed.
    EXPECT_EQ(log->bytes(), content.size());
    ASSERT_EQ(log->size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(log->Line(i), expected[i]) << "line " << i;
  }
}

}  // namespace
}  // namespace tessaly::state
