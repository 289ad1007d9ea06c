/*
 * Checks CompareVersions against a table, each pair both ways, so swapping the arguments must
 * negate the result. Parts compare as numbers, and a missing part counts as 0. A part with no
 * leading digits also reads as 0. Non-digits after leading digits are ignored, and a twenty-digit
 * part still outranks 1.
 */
#include "tunnel/version.h"

#include <gtest/gtest.h>

namespace tessaly::tunnel {
namespace {

TEST(CompareVersions, Table) {
  struct Case {
    const char* a;
    const char* b;
    int result;
  };
  const Case cases[] = {
      {"1.2.10", "1.2.9", 1},   {"1.2.9", "1.2.10", -1},   {"1.0.4", "1.0.4", 0},
      {"2.0", "2.0.1", -1},     {"2.0.1", "2.0", 1},       {"1.0.4", "1.0.4.1", -1},
      {"1.0.9", "1.0.10", -1},  {"2.0", "2.0.0", 0},       {"3", "2.9.9", 1},
      {"10.0", "9.99", 1},      {"1.01", "1.1", 0},        {"", "0", 0},
      {"", "0.0.1", -1},        {"abc", "1", -1},          {"7rc1", "7", 0},
      {"1.x.3", "1.0.3", 0},    {"1..2", "1.0.2", 0},      {"99999999999999999999", "1", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.result) << c.a << " vs " << c.b;
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.result) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace tessaly::tunnel
