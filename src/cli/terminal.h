#pragma once
// What tessaly-cli writes and asks: one line an event on standard output, made safe for a
// terminal, and prompts that a signal can call off.
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tessaly::cli {

// `text` as a terminal may show it: C0 controls but tab, DEL, C1 controls and bytes that are not
// UTF-8 become U+FFFD, so nothing a gateway says can move the cursor, retitle or clear the screen.
std::string TerminalSafe(std::string_view text);

// One line of standard output a call: "KIND TEXT", the text on one line ("\n" for its line ends)
// and terminal-safe.
class Output {
 public:
  void Line(std::string_view kind, std::string_view text);
  // While a prompt is open, lines wait and are written when it closes, so nothing lands in the
  // line being typed; of the status lines only the last is kept.
  void Hold();
  void Release();

 private:
  void Write(const std::string& line);
  std::mutex mutex_;
  int holds_ = 0;
  std::deque<std::string> held_;
  bool lastHeldIsStatus_ = false;
};

// Prompts on the terminal or standard input. Every read also watches `cancelFd`: once it is
// readable (a signal came, or the run ends), no prompt waits any more.
class Prompts {
 public:
  Prompts(Output& out, int cancelFd) : out_(out), cancelFd_(cancelFd) {}

  bool HasTerminal() const;
  // Writes `prompt` to the terminal and reads a line there. Nothing without a terminal, at the
  // end of input, or once called off.
  std::optional<std::string> Terminal(std::string_view prompt, bool echo);
  // A line of standard input; echo is off while reading when standard input is a terminal.
  std::optional<std::string> Stdin(std::string_view promptOnTerminal, bool echo);
  // "[y/N]" on the terminal: only y or yes says Yes; an empty line, anything else, no terminal
  // or a signal say No.
  bool YesNo(std::string_view question);
  bool cancelled() const;

 private:
  std::optional<std::string> Ask(int fd, int promptFd, std::string_view prompt, bool echo);
  Output& out_;
  const int cancelFd_;
  std::mutex one_;  // one prompt at a time
};

}  // namespace tessaly::cli
