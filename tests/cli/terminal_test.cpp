// tessaly-cli on a terminal: the password without echo, the certificate question that an empty
// line refuses, prompts that a signal ends, and gateway text that cannot drive the terminal.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "road/road_support.h"
#include "gateway/trust.h"

extern char** environ;

namespace tessaly {
namespace {

using namespace std::chrono_literals;
using test::RoadScenario;

// tessaly-cli with a pseudo-terminal as its controlling terminal and its standard streams.
class OnTerminal {
 public:
  // The extra entries are placed ahead of the inherited environment entries.
  OnTerminal(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
    std::vector<std::string> argv{TESSALY_CLI};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env(extraEnv);
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    // Made before the fork: the child only calls exec.
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    for (auto& s : env) e.push_back(s.data());
    a.push_back(nullptr);
    e.push_back(nullptr);
    // forkpty makes the pseudo-terminal the child's controlling terminal and standard streams and
    // gives the parent the master side. On failure pid_ stays negative and started() is false.
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      execve(a[0], a.data(), e.data());
      // If exec fails, the child leaves with 127 at once, so it never runs the test's code or
      // destructors.
      _exit(127);
    }
  }
  ~OnTerminal() {
    // Only a child whose status was never collected is killed, and it is reaped afterwards.
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  OnTerminal(const OnTerminal&) = delete;
  OnTerminal& operator=(const OnTerminal&) = delete;

  bool started() const { return pid_ > 0; }
  // What the terminal showed so far.
  const std::string& screen() const { return screen_; }
  // Reads the terminal until `text` appears after what was already looked at, or `limit` passes.
  bool WaitFor(const std::string& text, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The search starts at lookedAt_, so a prompt shown twice must be waited for twice. Pump
    // returns false only when the terminal closed.
    while (screen_.find(text, lookedAt_) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end || !Pump(100ms)) return false;
    }
    lookedAt_ = screen_.find(text, lookedAt_) + text.size();
    return true;
  }
  // The `(void)!` discards write's result without a warning; a short write is not retried.
  void Type(const std::string& text) { (void)!write(master_, text.data(), text.size()); }
  void Signal(int s) { kill(pid_, s); }
  // The exit status (128 + the signal for one that killed it), or nothing if it still runs after `limit`.
  std::optional<int> Wait(std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!status_ && std::chrono::steady_clock::now() < end) {
      int raw = 0;
      if (waitpid(pid_, &raw, WNOHANG) == pid_) {
        // A signal death maps to 128 plus the signal, e.g. SIGKILL 9 gives 137.
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        break;
      }
      Pump(50ms);
    }
    // After the exit, this drains any output still buffered; Pump(0ms) stops as soon as nothing is
    // ready.
    while (status_ && Pump(0ms)) {
    }
    return status_;
  }

 private:
  bool Pump(std::chrono::milliseconds wait) {
    pollfd fd{master_, POLLIN, 0};
    // A timeout returns true only for a positive wait, which lets WaitFor keep looping while a
    // zero-wait drain ends.
    if (poll(&fd, 1, static_cast<int>(wait.count())) <= 0) return wait.count() > 0;
    char buffer[4096];
    const ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;  // the other side is gone
    screen_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  std::string screen_;
  size_t lookedAt_ = 0;
  std::optional<int> status_;
};

// Scenario JSON for the test gateway whose login answer is a page the client does not accept, so
// connect ends with 1.
constexpr const char* kUnknownUser = R"({"body": "<html>who are you</html>"})";
// Cookies with LoginMode=2 and the SMS notice make the client ask for a code.
constexpr const char* kSmsPrompt = R"({"headers": [["Set-Cookie", "UserName=u1; path=/"], ["Set-Cookie", "LoginMode=2; path=/"]],
    "body": "<html><p>VPN开启了短信校验<br>短信校验码已经发往您的手机</p></html>"})";
constexpr auto kGenerous = 30s;  // how long a test waits at most; not how long it should take

class TerminalTest : public test::RoadTest {
 protected:
  std::vector<std::string> Env() const {
    return {"TESSALY_HOME=" + home_.path().string(), "TESSALY_CLIENT_ROOT=" + client_.path().string()};
  }
  // Splits `more` on single spaces and drops empty pieces, so " --a  b" gives "--a" and "b"; no
  // argument can contain a space.
  std::vector<std::string> Args(const std::string& more) const {
    std::vector<std::string> args{"connect", "--gateway", Gateway(), "--user", "u1"};
    size_t at = 0;
    while (at < more.size()) {
      size_t end = more.find(' ', at);
      if (end == std::string::npos) end = more.size();
      if (end > at) args.push_back(more.substr(at, end - at));
      at = end + 1;
    }
    return args;
  }
  // Pinning the gateway's fingerprint skips the trust question.
  std::string PinArgs() const { return "--servercert sha256:" + gateway_->Fingerprint(); }
  std::string LoginBody() const {
    // Returns the body of the first POST to main.cgi, after the blank line that ends the headers,
    // or "" if there was none.
    for (const auto& r : gateway_->RawRequests())
      if (r.starts_with("POST /cgi-bin/main.cgi ")) return r.substr(r.find("\r\n\r\n") + 4);
    return "";
  }
};

TEST_F(TerminalTest, ThePasswordIsTypedWithoutEcho) {
  const struct {
    std::string args, prompt;
  } cases[] = {{"", "Password for u1: "}, {"--password-stdin", "Password: "}};
  for (const auto& c : cases) {
    RoadScenario s;
    s.login = kUnknownUser;
    StartGateway(s.Json());
    OnTerminal cli(Args(c.args + " " + PinArgs()), Env());
    ASSERT_TRUE(cli.started());
    ASSERT_TRUE(cli.WaitFor(c.prompt, kGenerous)) << c.args << ":\n" << cli.screen();
    cli.Type("s3cret-pw\n");
    EXPECT_EQ(cli.Wait(kGenerous), 1) << cli.screen();
    EXPECT_EQ(cli.screen().find("s3cret-pw"), std::string::npos) << c.args << ": echoed:\n" << cli.screen();
    // The `&` on both sides make sure the whole password was sent as its own field.
    EXPECT_NE(LoginBody().find("&passwd=s3cret-pw&"), std::string::npos) << "the typed password was used";
  }
}

TEST_F(TerminalTest, TheCertificateQuestionIsAskedOnceAndAnEmptyLineRefuses) {
  const struct {
    std::string typed;
    bool trusted;
  } cases[] = {{"\n", false}, {"\r", false}, {"n\n", false}, {"y\n", true}};
  for (const auto& c : cases) {
    RoadScenario s;
    s.login = kUnknownUser;
    StartGateway(s.Json());
    // --answer yes answers the client's questions, never this one.
    OnTerminal cli(Args("--password-stdin --answer yes"), Env());
    ASSERT_TRUE(cli.WaitFor("Password: ", kGenerous)) << cli.screen();
    cli.Type("pw\n");
    ASSERT_TRUE(cli.WaitFor("[y/N] ", kGenerous)) << cli.screen();
    cli.Type(c.typed);
    EXPECT_EQ(cli.Wait(kGenerous), 1) << cli.screen();
    const std::string& screen = cli.screen();
    EXPECT_NE(screen.find(gateway::GroupedFingerprint(gateway_->Fingerprint())), std::string::npos) << screen;
    const size_t first = screen.find("是否信任此服务器");
    ASSERT_NE(first, std::string::npos) << screen;
    EXPECT_EQ(screen.find("是否信任此服务器", first + 1), std::string::npos) << "asked once:\n" << screen;
    // The gateway sees a request only if the certificate was trusted.
    EXPECT_EQ(gateway_->RawRequests().empty(), !c.trusted) << "typed " << c.typed;
  }
}

TEST_F(TerminalTest, WithoutATerminalTheCertificateIsRefusedWhateverAnswerIsGiven) {
  RoadScenario s;
  s.login = kUnknownUser;
  StartGateway(s.Json());
  for (const char* answer : {"--answer yes", "--answer no", ""}) {
    // `setsid -w` runs the CLI with no controlling terminal, so there is nowhere to ask the
    // question.
    auto r = Connect("pw\\n", "--gateway " + Gateway() + " --user u1 --password-stdin " + answer, "setsid -w ");
    EXPECT_EQ(r.exitCode, 1) << answer << "\n" << r.out;
    EXPECT_TRUE(gateway_->RawRequests().empty()) << answer << ": nothing, the password least of all, was sent";
    EXPECT_NE(test::ReadFile(home_ / "stderr").find("--servercert"), std::string::npos) << "the way out is named";
  }
}

TEST_F(TerminalTest, SignalsEndThePromptsAtOnce) {
  enum class At { kPassword, kTrustQuestion, kSmsCode };
  const struct {
    At at;
    int signal;
  } cases[] = {{At::kPassword, SIGTERM},      {At::kTrustQuestion, SIGTERM}, {At::kTrustQuestion, SIGINT},
               {At::kSmsCode, SIGTERM},       {At::kSmsCode, SIGINT}};
  for (const auto& c : cases) {
    RoadScenario s;
    s.login = kSmsPrompt;
    StartGateway(s.Json());
    if (c.at == At::kPassword) {
      OnTerminal cli(Args(""), Env());
      ASSERT_TRUE(cli.WaitFor("Password for u1: ", kGenerous)) << cli.screen();
      cli.Signal(c.signal);
      EXPECT_EQ(cli.Wait(kGenerous), 1) << cli.screen();
      EXPECT_TRUE(gateway_->RawRequests().empty());
      continue;
    }
    const bool sms = c.at == At::kSmsCode;
    // The SMS cases pin the certificate to reach the code prompt, while the trust cases leave it
    // out to get the question.
    OnTerminal cli(Args(std::string("--password-stdin") + (sms ? " " + PinArgs() : "")), Env());
    ASSERT_TRUE(cli.WaitFor("Password: ", kGenerous)) << cli.screen();
    cli.Type("pw\n");
    ASSERT_TRUE(cli.WaitFor(sms ? "短信校验码 (resend: 重新发送): " : "[y/N] ", kGenerous)) << cli.screen();
    // The status animation goes on meanwhile (a dot a second), but not into the line being typed.
    if (c.signal == SIGTERM) {
      // For three seconds no "status" may appear on the terminal while the prompt waits.
      EXPECT_FALSE(cli.WaitFor("status", 3s)) << cli.screen();
    }
    cli.Signal(c.signal);
    // Exit 1 rather than 128 plus the signal shows the client handled the signal itself.
    EXPECT_EQ(cli.Wait(kGenerous), 1) << "ended by the signal, not killed by it:\n" << cli.screen();
    if (sms) {
      // Count, from the road support, counts the gateway's requests that begin with the given
      // text.
      EXPECT_EQ(Count("POST /cgi-bin/phone.cgi "), 0) << "no code was sent";
    } else {
      EXPECT_TRUE(gateway_->RawRequests().empty());
    }
  }
}

TEST_F(TerminalTest, ControlCharactersFromTheGatewayNeverReachTheTerminal) {
  // ESC sequences (retitle, clear), BEL, DEL, a C1 CSI byte and NUL; the text is sent as bytes.
  const std::string hostile = R"(A\u001b]0;owned\u0007B\u001b[2JC\u007fD\u009b31mE)";
  const struct {
    std::string what;
    RoadScenario scenario;
    std::string kind;
  } cases[] = {
      {"notice", [&] {
         RoadScenario s;
         // Besides the hostile text, the notice carries a NUL followed by more text.
         s.notice = R"({"encoding": "latin-1", "body": ")" + hostile + R"(#####\u0000after"})";
         return s;
       }(), "notice "},
      {"alert", [&] {
         RoadScenario s;
         s.login = R"({"encoding": "latin-1", "body": "<html><script>alert(')" + hostile + R"(');</script></html>"})";
         return s;
       }(), "message [警告] "},
  };
  for (const auto& c : cases) {
    StartGateway(c.scenario.Json());
    auto r = Connect("pw\\n", "--gateway " + Gateway() + " --user u1 --password-stdin --duration 1 " + PinArgs(),
                     "setsid -w ");
    const size_t found = r.out.find(c.kind + "A");
    ASSERT_NE(found, std::string::npos) << c.what << ":\n" << r.out;
    const std::string line = r.out.substr(found, r.out.find('\n', found) - found);
    // ESC, BEL, DEL and the C1 byte each become U+FFFD, bytes EF BF BD, while the printable text
    // stays. The literal is split after each \xBD because B, C and D are hex digits and would
    // extend the escape.
    EXPECT_TRUE(line.starts_with(c.kind + "A\xEF\xBF\xBD]0;owned\xEF\xBF\xBD" "B\xEF\xBF\xBD[2JC\xEF\xBF\xBD" "D"))
        << c.what << ": " << line;
    // No output line may be a status line with nothing after it, or a balloon with only its
    // bracketed title.
    for (size_t at = 0; at < r.out.size();) {
      const size_t end = std::min(r.out.find('\n', at), r.out.size());
      const std::string one = r.out.substr(at, end - at);
      at = end + 1;
      EXPECT_FALSE(one == "status" || one == "status " || (one.starts_with("balloon [") && one.ends_with("] ")))
          << c.what << ": an empty line of its kind:\n" << r.out;
    }
    // No byte below 0x20 except newline, and no DEL. In UTF-8, C1 controls U+0080 to U+009F are C2
    // followed by 80 to 9F, so C2 followed by any byte up to 0x9F is flagged.
    for (size_t i = 0; i < r.out.size(); ++i) {
      const auto b = static_cast<unsigned char>(r.out[i]);
      EXPECT_FALSE((b < 0x20 && b != '\n') || b == 0x7F) << c.what << ": control " << int(b) << " at " << i;
      if (b == 0xC2 && i + 1 < r.out.size()) {
        EXPECT_FALSE(static_cast<unsigned char>(r.out[i + 1]) <= 0x9F) << c.what << ": a C1 control at " << i;
      }
    }
  }
}

}  // namespace
}  // namespace tessaly
