#include "state/client_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/hostile_local.h"
#include "support/test_util.h"

namespace tessaly::state {
namespace {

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
  ASSERT_EQ(log->size(), 5u);
  EXPECT_EQ(log->Row(0).time, kStamp);
  EXPECT_EQ(log->Row(0).message, " Initialization Completed!") << "the message keeps its leading space";
  EXPECT_EQ(log->Row(1).message, " 初始化完成!");
  EXPECT_EQ(log->Row(2).time, "short line");
  EXPECT_EQ(log->Row(2).message, "");
  EXPECT_EQ(log->Row(3).message, "");
  EXPECT_EQ(log->Row(4).message, " partly writ") << "a partly written last line is listed as far as it goes";
  EXPECT_EQ(log->Line(0), std::string(kStamp) + " Initialization Completed!");
}

TEST(ClientLog, MissingLogGivesThePlaceholder) {
  test::TempDir dir;
  EXPECT_FALSE(ClientLog::Load(dir / "none.log"));
  EXPECT_FALSE(ClientLog::Load(dir.path())) << "a directory is no log";
  const auto log = dir / "log/client.log";
  for (test::Planted kind : {test::Planted::kSymlinkToFile, test::Planted::kSymlinkToDevZero, test::Planted::kFifo,
                             test::Planted::kDevZeroBound}) {
    test::Plant(kind, log, std::string(kStamp) + " planted\n", 0);
    const bool bind = kind == test::Planted::kDevZeroBound;
    EXPECT_EQ(test::RunInChild([&] { return ClientLog::Load(log) ? 1 : 0; }, bind ? &log : nullptr), "exit 0")
        << test::NameOf(kind) << " (1: read as a log)";
  }
  auto rows = PlaceholderRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].time, "2012-12-18 12:24:30");
  EXPECT_EQ(rows[0].message, "不能打开日志文件，可能文件不存在！");
}

TEST(ClientLog, PathComesFromThePackageRegistration) {
  test::TempDir dir;
  platform::Registry reg(dir / "HKLM.reg", dir / "HKCU.reg");
  EXPECT_FALSE(ClientLogPath(reg));
  reg.SetText(platform::Hive::kLocalMachine, platform::kPackageKey, "", "/opt/sslvpn");
  EXPECT_EQ(ClientLogPath(reg), "/opt/sslvpn/log/client.log");
}

TEST(ClientLog, LoadsWhileTheTunnelAppends) {
  test::TempDir dir;
  const auto path = dir / "client.log";
  test::WriteFile(path, "");
  constexpr int kLines = 20000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::ofstream out(path, std::ios::app | std::ios::binary);
    for (int i = 0; i < kLines; ++i) {
      out << kStamp << " line " << i << "\n";
      if (i % 7 == 0) out.flush();  // the reader sees lines cut anywhere
    }
    done = true;
  });
  int rounds = 0;
  for (bool last = false; !last; ++rounds) {
    last = done;
    auto log = ClientLog::Load(path);
    ASSERT_TRUE(log);
    for (size_t i = 0; i + 1 < log->size(); ++i)  // every line but a partly written last one is whole
      ASSERT_EQ(log->Row(i).message, " line " + std::to_string(i));
    if (last) {
      EXPECT_EQ(log->size(), static_cast<size_t>(kLines));
    }
  }
  writer.join();
  EXPECT_GE(rounds, 1);
}

}  // namespace
}  // namespace tessaly::state
