// tessaly-cli's help, usage errors and unknown words, and the text it lets reach a terminal.
#include <gtest/gtest.h>

#include "cli/terminal.h"
#include "support/test_util.h"

namespace tessaly::cli {
namespace {

const std::string kCli = "'" TESSALY_CLI "'";

TEST(CliUsage, HelpGoesToStandardOutputUsageErrorsToStandardErrorWithExitTwo) {
  const struct {
    std::string args;
    int exitCode;
    std::string out;  // a piece of standard output ("" for none at all)
    std::string err;  // a piece of standard error ("" for none at all)
  } cases[] = {
      {"--help", 0, "usage: tessaly-cli connect", ""},
      {"-h", 0, "tessaly-cli machine-code [TYPE]", ""},
      {"connect --help", 0, "--servercert sha256:HEX", ""},
      {"connect -h", 0, "exit status:", ""},
      {"connect --gateway g --user u --help", 0, "--password-stdin", ""},
      {"", 2, "", "usage: tessaly-cli"},
      {"frobnicate", 2, "", "unknown command frobnicate"},
      {"--frobnicate", 2, "", "unknown command --frobnicate"},
      {"connect --user u --password-stdin", 2, "", "--gateway and --user are needed"},
      {"connect --gateway g --user u --password-stdin --answer maybe", 2, "", "--answer takes yes or no"},
      {"connect --gateway g --user u --password-stdin --servercert md5:00", 2, "", "sha256:"},
      {"connect --gateway g --user u --bogus", 2, "", "unknown argument --bogus"},
      {"connect --gateway g --user u --password-stdin --servercert sha256:" + std::string(64, 'a').insert(62, ":"), 2,
       "", "sha256:"},
      // Accepted in both forms, the run goes on to the password, which standard input does not hold.
      {"connect --gateway g --user u --password-stdin --servercert sha256:" + std::string(64, 'A'), 1, "",
       "no password on standard input"},
      {"connect --gateway g --user u --password-stdin --servercert sha256:" + [] {
         std::string grouped;
         for (int i = 0; i < 32; ++i) grouped += std::string(i ? ":" : "") + "0f";
         return grouped;
       }(), 1, "", "no password on standard input"},
      {"machine-code 0", 2, "", "unknown type 0"},
      {"machine-code 8", 2, "", "unknown type 8"},
      {"machine-code seven", 2, "", "unknown type seven"},
      {"machine-code 1 2", 2, "", "usage: tessaly-cli machine-code"},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    const std::string err = (dir.path() / "err").string();
    auto r = test::RunShell(kCli + " " + c.args + " </dev/null 2>'" + err + "'");
    const std::string errText = test::ReadFile(dir.path() / "err");
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args << "\n" << r.out << errText;
    if (c.out.empty())
      EXPECT_EQ(r.out, "") << c.args;
    else
      EXPECT_NE(r.out.find(c.out), std::string::npos) << c.args << ":\n" << r.out;
    if (c.err.empty())
      EXPECT_EQ(errText, "") << c.args;
    else
      EXPECT_NE(errText.find(c.err), std::string::npos) << c.args << ":\n" << errText;
  }
}

TEST(CliUsage, WithoutATerminalNorPasswordStdinThePasswordIsAUsageError) {
  // setsid: no controlling terminal, however the test itself was started.
  auto r = test::RunShell("setsid -w " + kCli + " connect --gateway 127.0.0.1:9 --user u </dev/null 2>&1");
  EXPECT_EQ(r.exitCode, 2) << r.out;
  EXPECT_NE(r.out.find("--password-stdin"), std::string::npos) << r.out;
}

TEST(TerminalSafe, ControlsAreReplacedTextIsKept) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain text, 中文 and tabs\there", "plain text, 中文 and tabs\there"},
      {"\x1b]0;owned\x07", r + "]0;owned" + r},               // ESC and BEL
      {"\x1b[2J\x1b" "c", r + "[2J" + r + "c"},                 // clear screen, reset
      {std::string("a\0b", 3), "a" + r + "b"},                  // NUL
      {"a\rb\x08" "c\x7f", "a" + r + "b" + r + "c" + r},        // CR, backspace, DEL
      {"\xC2\x9B" "2J \xC2\x85 \xC2\x80", r + "2J " + r + " " + r},  // C1: CSI, NEL, PAD
      {"\xC2\xA0\xC2\xA9", "\xC2\xA0\xC2\xA9"},                 // just past C1: kept
      {"\x9B" "2J", r + "2J"},                                  // a lone C1 byte
      {"\xC0\x9B \xE0\x82\x9B", r + r + " " + r + r + r},        // overlong forms of CSI
      {"\xED\xA0\x80", r + r + r},                              // a surrogate
      {"\xF0\x9F\x94\x92", "\xF0\x9F\x94\x92"},                 // four bytes
      {"\xE4\xB8", r + r},                                      // cut short
  };
  for (const auto& c : cases) EXPECT_EQ(TerminalSafe(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tessaly::cli
