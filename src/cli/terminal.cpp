/*
 * Filters text before it reaches a terminal and runs the tool's line output and its prompts.
 * TerminalSafe walks text byte by byte, keeping printable ASCII, tab and well-formed UTF-8 above
 * the C1 range, and writing U+FFFD for everything else. Output flattens each line to one and,
 * while any prompt holds it, queues lines under its mutex until the matching Release. Prompts::Ask
 * runs one prompt at a time. It holds Output, turns echo off if asked, writes the prompt, reads a
 * line while also watching the cancel descriptor, then restores echo and releases Output.
 */
#include "cli/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/wipe.h"

namespace tessaly::cli {
namespace {

// Written in place of each dropped byte or sequence.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
// Bytes past this many are read and discarded, so the line end is still found and nothing of the
// line is left unread.
constexpr size_t kMaxLine = 4096;

// Length of the UTF-8 sequence at `at` and its code point; 0 when it is not one.
size_t DecodeUtf8(std::string_view text, size_t at, char32_t& cp) {
  const auto c = static_cast<unsigned char>(text[at]);
  size_t length;
  // Lead bytes C0, C1 and F5 to FF never begin a valid sequence; they fall through to 0 along with
  // stray continuation bytes.
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (next & 0x3F);
  }
  // The lead-byte ranges already exclude overlong two-byte forms. Three- and four-byte forms are
  // checked by value: E0 80 80 decodes to 0 and is rejected.
  const bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
  // Surrogates and values past U+10FFFF cannot be carried in UTF-8; for example, F4 90 80 80 would
  // give 0x110000.
  if (overlong || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
  return length;
}

// Echo off for as long as it lives; the line end is still echoed so the cursor moves on.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    // On a descriptor that is not a terminal nothing is changed, and active_ stays false so the
    // destructor restores nothing.
    if (tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // ECHONL keeps the newline visible, so output after a hidden entry starts on a fresh line.
    quiet.c_lflag |= ECHONL;
    active_ = tcsetattr(fd_, TCSANOW, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) tcsetattr(fd_, TCSANOW, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

enum class LineEnd { kLine, kEndOfInput, kCalledOff };

// Reads up to a line end, a byte at a time so nothing past the line is taken from the descriptor.
LineEnd ReadLine(int fd, int cancelFd, std::string& line) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {cancelFd, POLLIN, 0}};
    // Waits with no timeout for either descriptor. A poll error other than an interrupt is treated
    // as end of input.
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return LineEnd::kEndOfInput;
    }
    // Cancellation wins when both descriptors are ready in the same poll.
    if (fds[1].revents) return LineEnd::kCalledOff;
    if (!fds[0].revents) continue;
    char c;
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A read error is handled like end of file. End of input after a partial line returns that
    // text as a complete line.
    if (n <= 0) return line.empty() ? LineEnd::kEndOfInput : LineEnd::kLine;
    if (c == '\n') return LineEnd::kLine;
    // Stores at most kMaxLine bytes but keeps reading until the newline.
    if (line.size() < kMaxLine) line += c;
  }
}

}  // namespace

std::string TerminalSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      // Tab is the only C0 control let through; DEL is replaced as well.
      if ((c < 0x20 && c != '\t') || c == 0x7F)
        out += kReplacement;
      else
        out += static_cast<char>(c);
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t length = DecodeUtf8(text, i, cp);
    // Multibyte sequences decoding to 0x80–0x9F are C1 controls. An invalid lead byte costs one
    // replacement, and decoding resumes at the next byte.
    if (length == 0 || cp <= 0x9F) {  // not UTF-8, or a C1 control
      out += kReplacement;
      i += length == 0 ? 1 : length;
      continue;
    }
    out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

void Output::Line(std::string_view kind, std::string_view text) {
  std::string flat;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      // A CR LF pair becomes one "\n" marker, and a lone CR or LF becomes one each, so "a\r\nb"
      // prints as a\nb on a single line.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      flat += "\\n";
    } else if (text[i] == '\n') {
      flat += "\\n";
    } else {
      flat += text[i];
    }
  }
  std::string line = std::string(kind) + " " + TerminalSafe(flat) + "\n";
  std::lock_guard lock(mutex_);
  // With no prompt open the line goes straight out, still under the mutex, so lines from different
  // threads do not interleave.
  if (holds_ == 0) return Write(line);
  const bool status = kind == "status";
  // A status line replaces a status line queued just before it; after any other kind it is
  // appended.
  if (status && lastHeldIsStatus_) held_.pop_back();  // the animation's dots need not all be kept
  held_.push_back(std::move(line));
  lastHeldIsStatus_ = status;
}

void Output::Hold() {
  std::lock_guard lock(mutex_);
  ++holds_;
}

void Output::Release() {
  std::lock_guard lock(mutex_);
  // Nested holds need as many releases. The queue is flushed only when the count reaches zero, and
  // a Release with no hold flushes it too.
  if (holds_ > 0 && --holds_ > 0) return;
  for (const auto& line : held_) Write(line);
  held_.clear();
  lastHeldIsStatus_ = false;
}

void Output::Write(const std::string& line) {
  // Flushed per line, so a reader on a pipe sees each event at once.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

bool Prompts::HasTerminal() const {
  // Only checks that a controlling terminal can be opened; the descriptor is closed again at once.
  const int tty = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (tty < 0) return false;
  close(tty);
  return true;
}

bool Prompts::cancelled() const {
  pollfd fd{cancelFd_, POLLIN, 0};
  // Zero timeout: a readable cancel descriptor means called off, without consuming anything from
  // it.
  return poll(&fd, 1, 0) > 0 && fd.revents;
}

std::optional<std::string> Prompts::Ask(int fd, int promptFd, std::string_view prompt, bool echo) {
  // A second prompt waits here until the first has read its line.
  std::lock_guard one(one_);
  if (cancelled()) return std::nullopt;
  out_.Hold();
  std::optional<EchoOff> quiet;
  if (!echo) quiet.emplace(fd);
  if (promptFd >= 0 && !prompt.empty()) (void)!write(promptFd, prompt.data(), prompt.size());
  std::string line;
  const LineEnd end = ReadLine(fd, cancelFd_, line);
  if (end == LineEnd::kCalledOff && promptFd >= 0) (void)!write(promptFd, "\n", 1);
  // Echo is restored and held lines are released before the result is checked, so both happen on
  // every way out.
  quiet.reset();
  out_.Release();
  if (end != LineEnd::kLine) {
    // A discarded partial line is wiped, since it may hold a secret typed with echo off.
    platform::Wipe(line);
    return std::nullopt;
  }
  // A trailing CR from a terminal sending CR LF is dropped.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::optional<std::string> Prompts::Terminal(std::string_view prompt, bool echo) {
  const int tty = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (tty < 0) return std::nullopt;
  std::string safe;  // line ends stay line ends here: the prompt is ours, the text in it may not be
  // Each line of the prompt is filtered separately and rejoined with CR LF, so "a\nb" becomes
  // "a\r\nb". The loop runs up to at == size, so a trailing newline still yields an empty last
  // segment.
  for (size_t at = 0; at <= prompt.size();) {
    const size_t end = std::min(prompt.find('\n', at), prompt.size());
    safe += TerminalSafe(prompt.substr(at, end - at));
    if (end < prompt.size()) safe += "\r\n";
    at = end + 1;
  }
  auto line = Ask(tty, tty, safe, echo);
  close(tty);
  return line;
}

std::optional<std::string> Prompts::Stdin(std::string_view promptOnTerminal, bool echo) {
  const bool terminal = isatty(STDIN_FILENO) == 1;
  // Without a terminal on standard input, no prompt is written and echo is forced on, so EchoOff
  // is never applied to a pipe or file.
  return Ask(STDIN_FILENO, terminal ? STDERR_FILENO : -1, terminal ? TerminalSafe(promptOnTerminal) : "",
             echo || !terminal);
}

bool Prompts::YesNo(std::string_view question) {
  auto reply = Terminal(std::string(question) + (question.empty() ? "" : " ") + "[y/N] ", true);
  if (!reply) return false;
  std::string answer = *reply;
  // ASCII-only lowercasing, so "Y" and "YES" also count as yes.
  for (auto& c : answer) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return answer == "y" || answer == "yes";
}

}  // namespace tessaly::cli
