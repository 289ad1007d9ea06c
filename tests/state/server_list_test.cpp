/*
 * Checks how the server list file is read and written: the last line marked " selected" names the
 * current server, the window list sorts entries case-insensitively and points at the marked one,
 * and confirming marks an existing entry or appends a new one. Each fixture test gets its own
 * temporary directory and writes the file through EncodeLines. Files over one mebibyte, and
 * anything at the path that is not a regular file, read as no list.
 */
#include "state/server_list.h"

#include <gtest/gtest.h>

#include "platform/hostile_local.h"
#include "state/line_file.h"
#include "support/test_util.h"

namespace tessaly::state {
namespace {

class ServerListTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::filesystem::path path = dir / "config/server.tmp";
  // Replaces the whole file on each call, so one test can run several cases against the same path.
  void Write(const std::vector<std::string>& lines) { test::WriteFile(path, EncodeLines(lines)); }
};

TEST_F(ServerListTest, CurrentServerIsTheLastMarkedLine) {
  EXPECT_FALSE(CurrentServer(path)) << "no file";
  Write({"a.example", "b.example"});
  EXPECT_FALSE(CurrentServer(path)) << "nothing marked";
  Write({"a.example selected", "b.example", "c.example selected"});
  EXPECT_EQ(CurrentServer(path), "c.example");
  Write({" selected", "b.example"});
  EXPECT_FALSE(CurrentServer(path)) << "a marker at position 0 is an ordinary entry";
}

TEST_F(ServerListTest, WindowListIsSortedAndSelectsTheMarkedAddress) {
  Write({"vpn.B.example", "10.0.0.1:4433", "vpn.a.example selected", "Vpn.c.example"});
  auto choices = ReadServerChoices(path);
  // Case is ignored when sorting, so "vpn.B" falls between "vpn.a" and "Vpn.c", and the digit-led
  // address comes first.
  EXPECT_EQ(choices.entries, (std::vector<std::string>{"10.0.0.1:4433", "vpn.a.example", "vpn.B.example", "Vpn.c.example"}));
  // The marked entry was third in the file but is second (index 1) after sorting.
  EXPECT_EQ(choices.selected, 1u) << "the marked entry, wherever the file put it";
  EXPECT_FALSE(ReadServerChoices(dir / "none").selected);
}

TEST_F(ServerListTest, ConfirmingMarksAnExistingEntryInItsStoredSpelling) {
  std::vector<std::string> list = {"gw.example", "VPN.example"};
  // The name matches "VPN.example" through SameServerName, so that entry is marked as stored
  // rather than a new line being added.
  list = ConfirmServer(path, list, "vpn.EXAMPLE");
  EXPECT_EQ(list, (std::vector<std::string>{"gw.example", "VPN.example"})) << "nothing added";
  EXPECT_EQ(*ReadLineFile(path), (std::vector<std::string>{"gw.example", "VPN.example selected"}));
  EXPECT_EQ(CurrentServer(path), "VPN.example");
}

TEST_F(ServerListTest, ANewAddressGoesLastInTheFileAndInOrderInTheList) {
  std::vector<std::string> list = {"b.example", "c.example"};
  list = ConfirmServer(path, list, "a.example");
  EXPECT_EQ(*ReadLineFile(path), (std::vector<std::string>{"b.example", "c.example", "a.example selected"}));
  EXPECT_EQ(list, (std::vector<std::string>{"a.example", "b.example", "c.example"}));
  auto choices = ReadServerChoices(path);
  EXPECT_EQ(choices.entries, list);
  EXPECT_EQ(choices.selected, 0u);
  // Rewrites the file in the order of the list passed in, so the marker moves with "a.example" to
  // the first line.
  ConfirmServer(path, choices.entries, "a.example");
  EXPECT_EQ(*ReadLineFile(path), (std::vector<std::string>{"a.example selected", "b.example", "c.example"}));
  EXPECT_EQ(ConfirmServer(path, {}, "only"), std::vector<std::string>{"only"});
  EXPECT_EQ(*ReadLineFile(path), std::vector<std::string>{"only selected"});
}

TEST(ServerNames, OrderIgnoresCase) {
  EXPECT_EQ(CompareServerNames("abc", "ABC"), 0);
  EXPECT_LT(CompareServerNames("Alpha", "beta"), 0);
  EXPECT_GT(CompareServerNames("gamma", "Beta"), 0);
  EXPECT_LT(CompareServerNames("vpn1", "vpn2"), 0);
  EXPECT_TRUE(SameServerName("VPN.Example.COM", "vpn.example.com"));
  EXPECT_FALSE(SameServerName("vpn.example.com", "vpn.example.co"));
}

TEST_F(ServerListTest, AFileUpToOneMebibyteReadsAndALargerOneIsMissing) {
  const std::string tail = "chosen.example selected\r\r\n";
  std::string big;
  // Adds numbered gateway lines until fewer than 40 bytes are left before the tail.
  for (int i = 0; big.size() + tail.size() + 40 < (1u << 20); ++i) big += "gateway-" + std::to_string(i) + ".example\r\r\n";
  // Fills the gap with one run of 'x' (the 3 is its "\r\r\n") so the file is exactly 1 << 20
  // bytes.
  big += std::string((1u << 20) - big.size() - tail.size() - 3, 'x') + "\r\r\n";
  big += tail;
  ASSERT_EQ(big.size(), 1u << 20);
  test::WriteFile(path, big);
  EXPECT_EQ(CurrentServer(path), "chosen.example");
  // One more line puts the file past the cap, although the first mebibyte still holds a marked
  // line.
  test::WriteFile(path, big + "more.example selected\r\r\n");
  EXPECT_EQ(CurrentServer(path), std::nullopt) << "past the cap the list reads as missing";
  EXPECT_TRUE(ReadServerChoices(path).entries.empty());
}

// What another user or an accident leaves where config/server.tmp belongs reads as no list, and
// never hangs nor takes the client down.
TEST_F(ServerListTest, AnythingButARegularFileReadsAsMissing) {
  const std::string valid = EncodeLines({"planted.example selected"});
  for (test::Planted kind : {test::Planted::kSymlinkToFile, test::Planted::kSymlinkToDevZero, test::Planted::kFifo,
                             test::Planted::kDirectory, test::Planted::kDevZeroBound, test::Planted::kOversized}) {
    test::Plant(kind, path, valid, 1u << 20);
    const bool bind = kind == test::Planted::kDevZeroBound;
    // Runs both reads in a child process, so a hang or crash shows up as an outcome other than
    // "exit 0".
    auto outcome = test::RunInChild(
        [&] { return CurrentServer(path) || !ReadServerChoices(path).entries.empty() ? 1 : 0; }, bind ? &path : nullptr);
    EXPECT_EQ(outcome, "exit 0") << test::NameOf(kind) << " (1: read as a list)";
  }
  // A symlink to a file holding an unmarked entry, to check where ConfirmServer's write lands.
  test::Plant(test::Planted::kSymlinkToFile, path, EncodeLines({"a.example"}), 0);
  ConfirmServer(path, {}, "b.example");
  EXPECT_EQ(CurrentServer(path), "b.example") << "the link is replaced, not written through";
  EXPECT_EQ(test::ReadFile(dir / "config/server.tmp.elsewhere"), EncodeLines({"a.example"}));
}

}  // namespace
}  // namespace tessaly::state
