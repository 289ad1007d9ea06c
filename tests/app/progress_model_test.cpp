// What one look at the tunnel program's log decides for the progress window.
#include <gtest/gtest.h>

#include <fstream>

#include "app/progress_model.h"
#include "platform/textconv.h"
#include "support/test_util.h"

namespace tessaly::app {
namespace {

constexpr const char* kStamp = "Sun Dec 13 09:15:02 2026";  // 24 characters, as the tunnel program writes them

// end is "\n" by default. The cases pass "\r\n" for CR LF lines and "" for a last line without its
// ending.
std::string Line(const std::string& message, const char* end = "\n") { return std::string(kStamp) + " " + message + end; }

TEST(ProgressLog, TheFirstMarkerLineDecides) {
  // The Chinese marker as the tunnel program writes it: GBK bytes taken from .text.
  const std::string chinese = platform::Utf8ToGbk("初始化完成!").text;
  // A message needs at least the 24-character stamp and a space. Lines shorter than that are
  // skipped, while stamp plus space alone is an ordinary line. A line whose message starts with
  // the marker but carries more text stops the reading, leaving whatever earlier lines decided.
  struct Case {
    const char* what;
    std::string log;
    LogProgress expected;
  } cases[] = {
      {"empty log", "", LogProgress::kNothingYet},
      {"only lines too short for a message", "short\n" + std::string(kStamp) + "\n", LogProgress::kNothingYet},
      {"the stamp and its space: an empty message is an ordinary line", std::string(kStamp) + " \n",
       LogProgress::kEstablished},
      {"ordinary lines", Line("starting") + Line("virtual adapter up"), LogProgress::kEstablished},
      {"the English marker", Line("starting") + Line("Initialization Completed!"), LogProgress::kDone},
      {"the Chinese marker, in GBK", Line(chinese), LogProgress::kDone},
      {"the marker as the first line", Line("Initialization Completed!"), LogProgress::kDone},
      {"a marker with CR LF", Line("Initialization Completed!", "\r\n"), LogProgress::kDone},
      {"a marker on the last line without its line end", Line("up") + Line("Initialization Completed!", ""),
       LogProgress::kDone},
      {"a marker followed by more text stops the reading: a later clean marker is not seen",
       Line("starting") + Line("Initialization Completed! (with warnings)") + Line("Initialization Completed!"),
       LogProgress::kEstablished},
      {"the same as the first line keeps nothing seen", Line("Initialization Completed! twice") + Line("more"),
       LogProgress::kNothingYet},
      {"a marker inside a message is an ordinary line", Line("not yet: Initialization Completed!"),
       LogProgress::kEstablished},
      {"a marker in the time stamp's place does not count", "Initialization Completed! and then some more text\n",
       LogProgress::kEstablished},
      {"a partly written marker line", Line("starting") + Line("Initialization Comp", ""), LogProgress::kEstablished},
      {"short lines do not change the state", Line("starting") + "x\n" + Line("Initialization Completed!"),
       LogProgress::kDone},
  };
  // One directory serves every case; each case rewrites client.log.
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::WriteFile(dir / "client.log", c.log);
    EXPECT_EQ(ScanProgressLog(dir / "client.log"), c.expected);
  }
}

// Only what the tunnel started by this launch wrote counts: the last tunnel's completion line in
// the log the mark was taken of does not, a fresh log (another file) counts whole.
TEST(ProgressLog, OnlyLinesWrittenAfterTheLaunchCount) {
  test::TempDir dir;
  const auto log = dir / "client.log";
  test::WriteFile(log, Line("starting") + Line("Initialization Completed!"));
  // The mark is taken of the log as it stands, so its completion line belongs to the last tunnel.
  const tunnel::LogMark mark = tunnel::LogMark::Of(log);
  ASSERT_TRUE(mark.existed);
  EXPECT_EQ(ScanProgressLog(log, mark), LogProgress::kNothingYet) << "the last tunnel's lines";
  EXPECT_EQ(ScanProgressLog(log), LogProgress::kDone) << "without a mark the whole log counts";
  {
    std::ofstream append(log, std::ios::app | std::ios::binary);
    // The binary append adds one ordinary line after the mark.
    append << Line("starting again");
  }
  EXPECT_EQ(ScanProgressLog(log, mark), LogProgress::kEstablished) << "appended after the mark";
  // The new tunnel's log is a file of its own, made beside the last one and put in its place.
  test::WriteFile(dir / "client.log.new", Line("starting") + Line("Initialization Completed!"));
  // The rename puts a different file where the marked one was, so the mark no longer limits it and
  // it is read from its start.
  std::filesystem::rename(dir / "client.log.new", log);
  EXPECT_EQ(ScanProgressLog(log, mark), LogProgress::kDone);
}

TEST(ProgressLog, NoLogIsALogWithoutLines) {
  test::TempDir dir;
  // No path, a missing file and a directory all read as a log with no lines.
  EXPECT_EQ(ScanProgressLog(std::nullopt), LogProgress::kNothingYet);
  EXPECT_EQ(ScanProgressLog(dir / "missing.log"), LogProgress::kNothingYet);
  std::filesystem::create_directory(dir / "a-directory");
  EXPECT_EQ(ScanProgressLog(dir / "a-directory"), LogProgress::kNothingYet);
  // The window's text for the two states before completion.
  EXPECT_STREQ(ProgressText(LogProgress::kNothingYet), "正在建立VPN连接.....");
  EXPECT_STREQ(ProgressText(LogProgress::kEstablished), "VPN连接成功建立，正在分配虚拟IP地址.....");
}

}  // namespace
}  // namespace tessaly::app
