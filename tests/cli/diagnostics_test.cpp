// The machine-code and posture diagnostics, on this machine's real sources.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "support/test_util.h"

namespace {

using Result = tessaly::test::CommandResult;

// Stderr is merged into the output, so the searches and failure messages see both streams.
Result Run(const std::string& command) { return tessaly::test::RunShell(command + " 2>&1"); }

// TESSALY_CLI is a string literal joined at compile time; the single quotes keep a path with
// spaces as one shell word.
const std::string kCli = "'" TESSALY_CLI "'";

TEST(MachineCodeCommand, ShowsEachComponentAndAStableCode) {
  Result first = ::Run(kCli + " machine-code 7");
  ASSERT_EQ(first.exitCode, 0) << first.out;
  EXPECT_TRUE(std::regex_search(first.out, std::regex("processor: +\\S+\n")));
  EXPECT_TRUE(std::regex_search(first.out, std::regex("disk: +-?[0-9]+\n")));
  EXPECT_TRUE(std::regex_search(first.out, std::regex("network: +([0-9A-F]{2}-){5}[0-9A-F]{2}\n")));
  std::smatch code;
  // The code is 22 characters of lowercase letters, digits, + or / followed by "==". The same 22
  // characters must also follow "mCode=" in the output.
  ASSERT_TRUE(std::regex_search(first.out, code, std::regex("machine code: +([a-z0-9+/]{22}==)\n")));
  EXPECT_NE(first.out.find("mCode=" + code[1].str().substr(0, 22)), std::string::npos);
  EXPECT_EQ(::Run(kCli + " machine-code 7").out, first.out) << "the same in a second run";
  // Two arguments is a wrong invocation, which exits with 2.
  EXPECT_EQ(::Run(kCli + " machine-code 1 2").exitCode, 2);
}

// Runs the posture diagnostic in a network namespace of its own, with or without an input rule.
class PostureInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without root the test is skipped before any namespace is made.
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    ASSERT_EQ(::Run("ip netns add " + ns_).exitCode, 0);
  }
  void TearDown() override {
    // Deletes the namespace only as root, the only case in which SetUp went on to create it.
    if (geteuid() == 0) ::Run("ip netns del " + ns_);
  }
  Result InNs(const std::string& command) { return ::Run("ip netns exec " + ns_ + " " + command); }
  // The process id in the name keeps concurrent runs from sharing one namespace.
  const std::string ns_ = "tessaly-posture-" + std::to_string(getpid());
};

TEST_F(PostureInNamespace, InputDropRuleMeansFirewall) {
  Result bare = InNs(kCli + " posture");
  ASSERT_EQ(bare.exitCode, 0) << bare.out;
  // The host's firewall services (ufw, firewalld) count everywhere; only the rule set is the namespace's.
  const bool service = bare.out.find("firewall:  1 ufw") != std::string::npos ||
                       bare.out.find("firewall:  1 firewalld") != std::string::npos;
  EXPECT_TRUE(service || bare.out.find("firewall:  0") != std::string::npos) << bare.out;

  ASSERT_EQ(InNs("nft add table inet tessaly").exitCode, 0);
  // A chain on the input hook with an accept policy and no rules must not count as a firewall.
  ASSERT_EQ(InNs("nft add chain inet tessaly in '{ type filter hook input priority 0; policy accept; }'").exitCode, 0);
  Result acceptOnly = InNs(kCli + " posture");
  EXPECT_TRUE(service || acceptOnly.out.find("firewall:  0") != std::string::npos)
      << "an empty accepting chain filters nothing: " << acceptOnly.out;

  // One drop rule in that chain is enough for the diagnostic to name the chain and report it by
  // its rules.
  ASSERT_EQ(InNs("nft add rule inet tessaly in tcp dport 22 drop").exitCode, 0);
  EXPECT_NE(InNs(kCli + " posture").out.find("firewall:  1 nftables inet tessaly in: rules"), std::string::npos);

  // Flushing first leaves only the new drop-policy chain, which is reported by its policy; cResult
  // must then be 1 or 3.
  ASSERT_EQ(InNs("nft flush ruleset").exitCode, 0);
  ASSERT_EQ(InNs("nft add table ip filter").exitCode, 0);
  ASSERT_EQ(InNs("nft add chain ip filter INPUT '{ type filter hook input priority 0; policy drop; }'").exitCode, 0);
  Result drop = InNs(kCli + " posture");
  EXPECT_NE(drop.out.find("firewall:  1 nftables ip filter INPUT: policy drop"), std::string::npos) << drop.out;
  EXPECT_TRUE(std::regex_search(drop.out, std::regex("cResult=[13]\n"))) << drop.out;
}

}  // namespace
