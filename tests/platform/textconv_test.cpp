#include "platform/textconv.h"

#include <gtest/gtest.h>

namespace tessaly::platform {
namespace {

TEST(TextConv, Utf8ToGbk) {
  struct Case {
    std::string utf8;
    std::string gbk;
    bool lossless;
  };
  const Case cases[] = {
      {"", "", true},
      {"plain ASCII 123", "plain ASCII 123", true},
      {"提示", "\xCC\xE1\xCA\xBE", true},
      {"a😀b", "a?b", false},          // no form in GBK: the default character
      {"x\xE4y", "x?y", false},        // a cut UTF-8 sequence eats only its lead byte
      {"\xFF\xFE", "??", false},
      {"尾\xE5\x8F", "\xCE\xB2?", false},  // cut at the end
  };
  for (const auto& c : cases) {
    Converted r = Utf8ToGbk(c.utf8);
    EXPECT_EQ(r.text, c.gbk) << c.utf8;
    EXPECT_EQ(r.lossless, c.lossless) << c.utf8;
    EXPECT_EQ(Utf8ToOem(c.utf8).text, c.gbk);
  }
}

TEST(TextConv, GbkToUtf8) {
  struct Case {
    std::string gbk;
    std::string utf8;
    bool lossless;
  };
  const Case cases[] = {
      {"\xCC\xE1\xCA\xBE!", "提示!", true},
      {"ok", "ok", true},
      {"a\x81", "a\xEF\xBF\xBD", false},     // a lead byte without its trail
      {"\x81\x20z", "\xEF\xBF\xBD z", false},  // a bad trail byte survives as itself
  };
  for (const auto& c : cases) {
    Converted r = GbkToUtf8(c.gbk);
    EXPECT_EQ(r.text, c.utf8);
    EXPECT_EQ(r.lossless, c.lossless);
  }
}

TEST(TextConv, LongTextRoundTrips) {
  std::string utf8;
  for (int i = 0; i < 2000; ++i) utf8 += "服务器地址：gateway-" + std::to_string(i) + "\r\n";
  Converted gbk = Utf8ToGbk(utf8);
  ASSERT_TRUE(gbk.lossless);
  Converted back = GbkToUtf8(gbk.text);
  EXPECT_TRUE(back.lossless);
  EXPECT_EQ(back.text, utf8);
}

}  // namespace
}  // namespace tessaly::platform
