/*
 * Turns a hive file's .reg-style text into RegSection lists and back, and answers reads and writes
 * on those lists with ASCII case ignored in key paths and value names. Readers (OpenKey, SubKeys)
 * reload the whole file on every call without a lock. Writers (SetValue, DeleteValue, DeleteKey)
 * go through UpdateHive, which takes an exclusive flock on a sibling ".lock" file, loads the hive,
 * lets a lambda edit the sections, and rewrites the entire file with FormatHive only when the edit
 * succeeds. FormatHive escapes exactly what ReadQuoted unescapes.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>

#include "platform/ascii.h"
#include "platform/files.h"

namespace fs = std::filesystem;

namespace tessaly::platform {
namespace {

// FormatHive writes this as the first line; ParseHive never checks it, and it is dropped like any
// line before the first header.
constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";

// `path` is `key` itself or lies below it.
bool IsAtOrBelow(std::string_view path, std::string_view key) {
  // Equal lengths need a case-blind match; a longer path must have a backslash right after the
  // key's length, so with key "Software" the path "software\A" counts but "SoftwareX" does not.
  if (path.size() == key.size()) return EqualsIgnoreAsciiCase(path, key);
  return path.size() > key.size() && path[key.size()] == '\\' &&
         EqualsIgnoreAsciiCase(path.substr(0, key.size()), key);
}

std::string_view TrimKeyPath(std::string_view p) {
  while (!p.empty() && (p.front() == '\\' || p.front() == ' ')) p.remove_prefix(1);
  while (!p.empty() && (p.back() == '\\' || p.back() == ' ')) p.remove_suffix(1);
  return p;
}

// Reads a quoted text starting at s[i] == '"'; moves i past the closing quote.
std::optional<std::string> ReadQuoted(std::string_view s, size_t& i) {
  // Returns nothing when s[i] is not a quote; on success i points just past the closing quote, so
  // a caller can check what follows it.
  if (i >= s.size() || s[i] != '"') return std::nullopt;
  std::string out;
  for (++i; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      ++i;
      return out;
    }
    // Only \\, \", \n and \r are decoded; any other pair is kept whole, so C:\temp reads as
    // C:\temp. A backslash as the last character is kept as text, and the missing quote then fails
    // the read.
    if (c == '\\' && i + 1 < s.size()) {
      char e = s[++i];
      switch (e) {
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        default: out += '\\'; out += e; break;  // hand-written text: keep it as it stands
      }
      continue;
    }
    out += c;
  }
  return std::nullopt;  // unterminated
}

// Escapes exactly the four characters ReadQuoted decodes, so a text with a lone backslash such as
// C:\temp is written as "C:\\temp" and reads back unchanged.
void WriteQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  out += '"';
}

// Accepts only NAME=DATA with no spaces around the '=': NAME is '@' for the default value or a
// quoted non-empty name; DATA is a quoted text that must end the line, or "dword:" with exactly
// eight hex digits. "ProxyEnable"=dword:0000001A gives the name ProxyEnable and the number 26.
std::optional<RegValue> ParseValueLine(std::string_view line) {
  RegValue v;
  size_t i = 0;
  if (line.starts_with('@')) {
    i = 1;
  } else {
    auto name = ReadQuoted(line, i);
    // An empty quoted name is refused, so the default value is reachable only through '@'.
    if (!name || name->empty()) return std::nullopt;
    v.name = std::move(*name);
  }
  if (i >= line.size() || line[i] != '=') return std::nullopt;
  ++i;
  std::string_view rest = line.substr(i);
  if (rest.starts_with('"')) {
    size_t j = 0;
    auto text = ReadQuoted(rest, j);
    // Anything after the closing quote, such as a trailing comment, rejects the whole line.
    if (!text || j != rest.size()) return std::nullopt;
    v.data = std::move(*text);
    return v;
  }
  if (!rest.starts_with("dword:")) return std::nullopt;
  std::string_view hex = rest.substr(6);
  if (hex.size() != 8) return std::nullopt;  // fixed width, so a cut line never reads as a value
  uint32_t n = 0;
  for (char c : hex) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    // Shifts in one hex digit per step, so "0000001A" ends as 0x1A, 26; eight digits fill the 32
    // bits exactly and cannot overflow.
    n = n << 4 | static_cast<uint32_t>(d);
  }
  v.data = n;
  return v;
}

// Linear, case-blind search returning the first match; ParseHive and SetValue both look a path up
// here before adding one, so the sections they build hold each path once.
RegSection* FindSection(std::vector<RegSection>& sections, std::string_view path) {
  for (auto& s : sections)
    if (EqualsIgnoreAsciiCase(s.path, path)) return &s;
  return nullptr;
}

// A name already present, in any case, keeps its first spelling and position and takes the new
// data; only a new name is appended. Repeated lines in a file therefore leave the last data under
// the first spelling.
void PutValue(std::vector<RegValue>& values, RegValue v) {
  for (auto& old : values) {
    if (EqualsIgnoreAsciiCase(old.name, v.name)) {
      old.data = std::move(v.data);
      return;
    }
  }
  values.push_back(std::move(v));
}

// Far above what the client and the tunnel package keep there.
constexpr size_t kHiveCap = size_t{8} << 20;

// The hive's sections; none when it is missing or not a regular file. `tooLarge` tells a hive
// that exists but is past the cap, which a writer must not replace with what it could not read.
std::vector<RegSection> LoadHive(const fs::path& file, bool* tooLarge = nullptr) {
  // tooLarge is set only when the read gave nothing with errno EFBIG; any other failed read gives
  // an empty list, so a writer starts from no sections.
  auto text = ReadWholeFile(file, kHiveCap);
  if (tooLarge) *tooLarge = !text && errno == EFBIG;
  return text ? ParseHive(*text) : std::vector<RegSection>{};
}

// Holds the writers' lock of one hive for its lifetime.
class HiveLock {
 public:
  // Opens hive + ".lock" through OpenLockFile and blocks in flock until no other writer holds it;
  // any failure leaves fd_ at -1 so held() reports false.
  explicit HiveLock(const fs::path& hive) {
    std::string error;
    fd_ = OpenLockFile(hive.string() + ".lock", error);
    if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~HiveLock() {
    if (fd_ >= 0) close(fd_);  // closing releases the lock
  }
  HiveLock(const HiveLock&) = delete;
  HiveLock& operator=(const HiveLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Read-modify-write of one hive under its lock. `change` returns a status; the hive is written
// only when it returns kRegOk.
int UpdateHive(const fs::path& file, mode_t mode, const std::function<int(std::vector<RegSection>&)>& change) {
  // The lock is taken before loading so that two writers cannot both read the old hive and the
  // second overwrite the first one's change.
  HiveLock lock(file);
  if (!lock.held()) return kRegIoError;
  bool tooLarge = false;
  auto sections = LoadHive(file, &tooLarge);
  // A hive past the cap is never replaced, since writing the empty list LoadHive returned would
  // erase it.
  if (tooLarge) return kRegIoError;
  int rc = change(sections);
  // A non-OK status from change, such as kRegNotFound, comes back unchanged and leaves the file
  // untouched.
  if (rc != kRegOk) return rc;
  return WriteFileAtomically(file, FormatHive(sections), mode) == 0 ? kRegOk : kRegIoError;
}

// The machine hive is written world-readable (0644); the user hive is owner-only (0600).
mode_t ModeOf(Hive hive) { return hive == Hive::kLocalMachine ? 0644 : 0600; }

}  // namespace

const RegValue* RegKey::Find(std::string_view name) const {
  for (const auto& v : values_)
    if (EqualsIgnoreAsciiCase(v.name, name)) return &v;
  return nullptr;
}

std::optional<std::string> RegKey::ReadText(std::string_view name) const {
  const RegValue* v = Find(name);
  // A value of the other type reads as absent: ReadText on a dword value gives nothing.
  if (!v || !std::holds_alternative<std::string>(v->data)) return std::nullopt;
  return std::get<std::string>(v->data);
}

std::optional<uint32_t> RegKey::ReadDword(std::string_view name) const {
  const RegValue* v = Find(name);
  if (!v || !std::holds_alternative<uint32_t>(v->data)) return std::nullopt;
  return std::get<uint32_t>(v->data);
}

// Walks the text a line at a time, accepting LF or CRLF endings and skipping blank and ';' lines.
// A "[path]" line makes its section current, merging with an earlier section of the same path; a
// malformed header clears current so its values are dropped rather than added to the key above it.
// Value lines outside any section and lines ParseValueLine refuses are ignored.
std::vector<RegSection> ParseHive(std::string_view text) {
  std::vector<RegSection> sections;
  RegSection* current = nullptr;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // With no newline left, the rest of the text is the last line.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.starts_with(';')) continue;
    if (line.front() == '[') {
      current = nullptr;
      if (!line.ends_with(']')) continue;
      std::string_view path = TrimKeyPath(line.substr(1, line.size() - 2));
      if (path.empty()) continue;
      current = FindSection(sections, path);
      // current only ever holds the pointer just returned, so a reallocation by emplace_back never
      // leaves it stale.
      if (!current) current = &sections.emplace_back(RegSection{std::string(path), {}});
      continue;
    }
    if (!current) continue;
    if (auto v = ParseValueLine(line)) PutValue(current->values, std::move(*v));
  }
  return sections;
}

// Writes the header, then each section as a blank line, "[path]" and its values in stored order.
// Numbers are printed as eight lowercase hex digits, 26 as dword:0000001a, the fixed width
// ParseValueLine requires; buf holds those 14 characters plus the terminator.
std::string FormatHive(const std::vector<RegSection>& sections) {
  std::string out(kHeader);
  out += "\n";
  for (const auto& s : sections) {
    out += "\n[";
    out += s.path;
    out += "]\n";
    for (const auto& v : s.values) {
      if (v.name.empty())
        out += '@';
      else
        WriteQuoted(out, v.name);
      out += '=';
      if (const auto* text = std::get_if<std::string>(&v.data)) {
        WriteQuoted(out, *text);
      } else {
        char buf[16];
        std::snprintf(buf, sizeof buf, "dword:%08x", std::get<uint32_t>(v.data));
        out += buf;
      }
      out += '\n';
    }
  }
  return out;
}

Registry::Registry(fs::path hklmFile, fs::path hkcuFile) : hklm_(std::move(hklmFile)), hkcu_(std::move(hkcuFile)) {}

Registry Registry::ForStateRoots(const StateRoots& roots) { return Registry(roots.HklmFile(), roots.HkcuFile()); }

// Reloads the hive on each call. The key exists when any section is it or lies below it, but only
// the exact section gives values: with just [Software\A\B] in the hive, opening Software\A returns
// a key with no values.
std::optional<RegKey> Registry::OpenKey(Hive hive, std::string_view keyPath) const {
  std::string_view path = TrimKeyPath(keyPath);
  if (path.empty()) return std::nullopt;
  bool exists = false;
  std::vector<RegValue> values;
  for (auto& s : LoadHive(FileOf(hive))) {
    if (!IsAtOrBelow(s.path, path)) continue;
    exists = true;
    // Equal length together with IsAtOrBelow means the same path ignoring case.
    if (s.path.size() == path.size()) values = std::move(s.values);
  }
  if (!exists) return std::nullopt;
  return RegKey(std::move(values));
}

// For each section strictly below the key, takes the first path segment after it and keeps one
// name per case-blind spelling, the first seen. With key Software and sections Software\A\B and
// software\a, the answer is just A.
std::vector<std::string> Registry::SubKeys(Hive hive, std::string_view keyPath) const {
  std::string_view path = TrimKeyPath(keyPath);
  std::vector<std::string> names;
  if (path.empty()) return names;
  for (const auto& s : LoadHive(FileOf(hive))) {
    if (s.path.size() <= path.size() || !IsAtOrBelow(s.path, path)) continue;
    std::string_view rest = std::string_view(s.path).substr(path.size() + 1);
    std::string name(rest.substr(0, rest.find('\\')));
    // A doubled backslash right after the key gives an empty segment, which names no key.
    if (name.empty()) continue;
    if (std::none_of(names.begin(), names.end(), [&](const std::string& n) { return EqualsIgnoreAsciiCase(n, name); }))
      names.push_back(std::move(name));
  }
  return names;
}

int Registry::SetValue(Hive hive, std::string_view keyPath, std::string_view name, RegData data) {
  std::string_view path = TrimKeyPath(keyPath);
  // A path with brackets or line breaks would not survive as a "[path]" header line, so it is
  // refused before the hive is locked.
  if (path.empty() || path.find_first_of("[]\r\n") != std::string_view::npos) return kRegIoError;
  return UpdateHive(FileOf(hive), ModeOf(hive), [&](std::vector<RegSection>& sections) {
    RegSection* s = FindSection(sections, path);
    // A key not yet in the hive is appended as a new section at the end.
    if (!s) s = &sections.emplace_back(RegSection{std::string(path), {}});
    PutValue(s->values, RegValue{std::string(name), std::move(data)});
    return kRegOk;
  });
}

int Registry::DeleteValue(Hive hive, std::string_view keyPath, std::string_view name) {
  std::string_view path = TrimKeyPath(keyPath);
  // An empty path matches no section, since ParseHive drops empty headers, and so gives
  // kRegNotFound.
  return UpdateHive(FileOf(hive), ModeOf(hive), [&](std::vector<RegSection>& sections) {
    RegSection* s = FindSection(sections, path);
    if (!s) return kRegNotFound;
    auto it = std::find_if(s->values.begin(), s->values.end(),
                           [&](const RegValue& v) { return EqualsIgnoreAsciiCase(v.name, name); });
    if (it == s->values.end()) return kRegNotFound;
    // The section stays even when its last value goes, so OpenKey still finds the key.
    s->values.erase(it);
    return kRegOk;
  });
}

int Registry::DeleteKey(Hive hive, std::string_view keyPath) {
  std::string_view path = TrimKeyPath(keyPath);
  if (path.empty()) return kRegNotFound;
  return UpdateHive(FileOf(hive), ModeOf(hive), [&](std::vector<RegSection>& sections) {
    // Removes the key and every section below it; when nothing matched, kRegNotFound makes
    // UpdateHive write nothing.
    auto removed = std::erase_if(sections, [&](const RegSection& s) { return IsAtOrBelow(s.path, path); });
    return removed > 0 ? kRegOk : kRegNotFound;
  });
}

}  // namespace tessaly::platform
