/*
 * Checks PostureDigit, which turns the firewall and antivirus states from a PostureSources into
 * one digit, firewall plus twice antivirus, first with FixedPosture logging each call and then
 * with the system's own sources.
 */
#include "hostid/posture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_util.h"

namespace tessaly::hostid {
namespace {

class FixedPosture : public PostureSources {
 public:
  FixedPosture(int firewall, int antivirus) : firewall_(firewall), antivirus_(antivirus) {}
  int IsFirewallEnabled() override {
    calls.push_back('F');
    return firewall_;
  }
  int IsAntivirusEnabled() override {
    calls.push_back('A');
    return antivirus_;
  }
  std::string calls;

 private:
  int firewall_, antivirus_;
};

TEST(Posture, DigitForEveryCombination) {
  struct Case {
    int firewall, antivirus;
    const char* digit;
    const char* calls;  // each comparison asks anew, the antivirus only when the firewall fits
  };
  // Digits are tried as 3, 2, then 1, each reading the firewall and only then the antivirus, with
  // 0 left over: for firewall 1 and antivirus 0, the test for 3 reads FA, the one for 2 reads F,
  // the one for 1 reads FA.
  const Case cases[] = {
      {1, 1, "3", "FA"},
      {0, 1, "2", "FFA"},
      {1, 0, "1", "FAFFA"},
      {0, 0, "0", "FFAF"},
  };
  for (const auto& c : cases) {
    FixedPosture sources(c.firewall, c.antivirus);
    EXPECT_EQ(PostureDigit(sources), c.digit);
    EXPECT_EQ(sources.calls, c.calls) << c.digit;
  }
}

TEST(Posture, RealSourcesAnswer) {
  int firewall = IsFirewallEnabled();
  int antivirus = IsAntivirusEnabled();
  EXPECT_TRUE(firewall == 0 || firewall == 1);
  EXPECT_TRUE(antivirus == 0 || antivirus == 1);
  SystemPosture posture;
  // Holds only if neither state changes between these calls and those PostureDigit makes.
  EXPECT_EQ(PostureDigit(posture), std::to_string(firewall + 2 * antivirus));
}

}  // namespace
}  // namespace tessaly::hostid
