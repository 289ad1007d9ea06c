/*
 * Tests for the line file format and its storage. EncodeLines ends each value in CR CR LF, with
 * non-ASCII text in GBK bytes. DecodeLines reads lines back by rules that can drop empty or short
 * values. WriteLineFile and ReadLineFile keep the file in an owner-only directory, and
 * WriteLineFile refuses a directory that others may write, reporting it in a message box.
 */
#include "state/line_file.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/hostile_local.h"
#include "support/recording_boxes.h"
#include "support/test_util.h"

namespace tessaly::state {
namespace {

TEST(LineFile, ValuesEndInCrCrLfAndReadBack) {
  const std::vector<std::string> values = {"vpn.example.com:4433", "1", "张三", "p", "1"};
  std::string bytes = EncodeLines(values);
  // The non-ASCII account is written as GBK bytes, not UTF-8.
  EXPECT_EQ(bytes, "vpn.example.com:4433\r\r\n1\r\r\n\xD5\xC5\xC8\xFD\r\r\np\r\r\n1\r\r\n");
  EXPECT_EQ(DecodeLines(bytes), values) << "one-character values survive";
}

TEST(LineFile, ReaderLineRules) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a\r\r\n\r\r\nb\r\r\n", {"a", "b"}},               // an empty value is skipped: later lines move up
      {"gw\r\n1\r\nuser\r\n", {"g", "use"}},             // plain CR LF: each value loses its last character
      {"abc\r\r\nlast", {"abc", "las"}},                 // no line end at the end
      {"\n\n\r\n", {}},
      {"", {}},
      {"x\ny\r\r\n", {"y"}},                             // "x" alone is too short to count
      {"\xCC\xE1\xCA\xBE\xFF\r\r\n", {"提示\xEF\xBF\xBD"}},  // invalid GBK does not stop the reader
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeLines(c.bytes), c.lines) << c.bytes;
}

TEST(LineFile, WritesAtomicallyIntoAPrivateDirectory) {
  test::TempDir dir;
  test::ScopedUmask loose(0);
  const auto file = dir / "config/logininfo.tmp";
  ASSERT_TRUE(WriteLineFile(file, {"a", "b"}));
  // Even with umask 0, the directory is made owner-only (rwx) and the file owner read and write.
  EXPECT_EQ(std::filesystem::status(dir / "config").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(ReadLineFile(file), (std::vector<std::string>{"a", "b"}));
  // A missing file gives no value, which is distinct from an empty list.
  EXPECT_FALSE(ReadLineFile(dir / "config/missing"));
}

TEST(LineFile, NotWrittenIntoADirectoryOthersMayChange) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "config");
  // The directory is made writable by group and others before the write is tried.
  chmod((dir / "config").c_str(), 0777);
  test::RecordingMessageBoxes boxes;
  EXPECT_FALSE(WriteLineFile(dir / "config/server.tmp", {"a"}));
  EXPECT_FALSE(std::filesystem::exists(dir / "config/server.tmp"));
  // The refusal is reported in exactly one message box that names the directory.
  ASSERT_EQ(boxes.boxes().size(), 1u);
  EXPECT_EQ(boxes.boxes()[0].text, "directory " + (dir / "config").string() + " may be written by group or others");
}

TEST(LineFile, HostileInputReadsWithoutHarm) {
  std::mt19937 random(7);
  std::string noise(1 << 20, '\0');
  for (auto& c : noise) c = static_cast<char>(random());
  auto lines = DecodeLines(noise);
  // One megabyte of random bytes must still decode to some lines.
  EXPECT_GT(lines.size(), 0u);
  std::string megaLine(1 << 20, 'x');
  // Lines one megabyte long come back whole, with no length cut.
  EXPECT_EQ(DecodeLines(megaLine + "\r\r\n" + megaLine + "\r\r\n"), (std::vector<std::string>{megaLine, megaLine}));
}

}  // namespace
}  // namespace tessaly::state
