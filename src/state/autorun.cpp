/*
 * Finds, reads and writes the XDG autostart entry that starts the client with the desktop session.
 * AutorunEntryPath picks the file from the environment, and AutorunEnabled parses that file's
 * [Desktop Entry] group. SetAutorun writes or deletes the entry, and when running as root through
 * sudo or pkexec it gives the entry to the invoking user. QuoteExecArgument turns the executable
 * path into one Exec argument.
 */
#include "state/autorun.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <sstream>

#include "platform/files.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

namespace tessaly::state {
namespace {

// The user who asked for root through sudo or pkexec, when that is how the client runs.
const passwd* InvokingUser() {
  // Only a process whose effective user is root has an invoking user, and PKEXEC_UID is checked
  // before SUDO_USER.
  if (geteuid() != 0) return nullptr;
  if (const char* uid = platform::EnvValue("PKEXEC_UID")) return getpwuid(static_cast<uid_t>(std::atol(uid)));
  if (const char* name = platform::EnvValue("SUDO_USER")) return getpwnam(name);
  return nullptr;
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

fs::path AutorunEntryPath() {
  // The order of precedence is TESSALY_HOME, then the invoking user's home, then XDG_CONFIG_HOME,
  // then HOME, and last the root directory.
  if (const char* home = platform::EnvValue("TESSALY_HOME")) return fs::path(home) / "autostart" / "tessaly.desktop";
  if (const passwd* user = InvokingUser()) return fs::path(user->pw_dir) / ".config/autostart/tessaly.desktop";
  if (const char* config = platform::EnvValue("XDG_CONFIG_HOME")) return fs::path(config) / "autostart/tessaly.desktop";
  const char* home = platform::EnvValue("HOME");
  return fs::path(home ? home : "/") / ".config/autostart/tessaly.desktop";
}

bool AutorunEnabled(const fs::path& entry) {
  auto text = platform::ReadWholeFile(entry, platform::kStateFileCap);
  // A missing or unreadable entry counts as disabled; an entry that exists and has neither flag
  // counts as enabled.
  if (!text) return false;
  std::istringstream in(*text);
  bool inEntry = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with('[')) {
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    if (!inEntry) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Keys are trimmed of trailing spaces and values are lowercased, so a line such as "Hidden =
    // True" still disables the entry.
    std::string key = line.substr(0, eq), value = Lower(line.substr(eq + 1));
    while (!key.empty() && key.back() == ' ') key.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  return true;
}

// For example, a$b becomes "a\$b" after the first pass, and the second pass doubles the backslash,
// so the file holds "a\\$b".
std::string QuoteExecArgument(std::string_view argument) {
  // Inside double quotes, ", `, $ and \ take a backslash; then the value's own escape doubles
  // every backslash; "%" is a field code and is doubled.
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '%')
      out += "%%";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

bool SetAutorun(const fs::path& entry, bool enabled, const fs::path& executable) {
  std::error_code ec;
  if (!enabled) {
    // Removing an entry that does not exist sets no error, so disabling an entry that was never
    // enabled still returns true.
    fs::remove(entry, ec);
    return !ec;
  }
  // Through sudo or pkexec the entry and any directory made for it belong to the desktop's user.
  std::optional<platform::FileOwner> owner;
  // Under TESSALY_HOME no owner is set, so the entry and its directory keep the running user's
  // ownership.
  if (const passwd* user = platform::EnvValue("TESSALY_HOME") ? nullptr : InvokingUser())
    owner = platform::FileOwner{user->pw_uid, user->pw_gid};
  std::string error;
  if (!platform::EnsurePrivateDirectory(entry.parent_path(), error, owner)) return false;
  std::string text = "[Desktop Entry]\nType=Application\nName=" + std::string(kAutorunName) +
                     "\nExec=" + QuoteExecArgument(executable.string()) +
                     "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return platform::WriteFileAtomically(entry, text, 0644, owner) == 0;
}

}  // namespace tessaly::state
