/*
 * Implements the `reg` subcommand over platform::Registry. The second argument is parsed into a
 * hive and a path, then the verb and the argument count pick get, set (text or --dword) or delete.
 * Each registry status is turned into an exit code: 0 on success, 1 when a registry call fails or
 * a value is missing, and 2 for malformed arguments.
 */
#include "cli/reg_command.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/ascii.h"
#include "platform/registry.h"

namespace tessaly::cli {
namespace {

using platform::Hive;
using platform::Registry;

struct KeyArg {
  Hive hive;
  std::string path;
};

// Splits at the first backslash. The part before it must name HKLM or HKCU in short or long form,
// in any ASCII case, and the rest must be non-empty. "hkcu\Software\X" gives kCurrentUser and
// "Software\X"; "HKLM" or "HKLM\" give nothing.
std::optional<KeyArg> ParseKey(std::string_view s) {
  size_t slash = s.find('\\');
  std::string_view root = s.substr(0, slash);
  std::string path(slash == std::string_view::npos ? "" : s.substr(slash + 1));
  auto is = [&](std::string_view shortName, std::string_view longName) {
    return platform::EqualsIgnoreAsciiCase(root, shortName) || platform::EqualsIgnoreAsciiCase(root, longName);
  };
  if (path.empty()) return std::nullopt;
  if (is("HKLM", "HKEY_LOCAL_MACHINE")) return KeyArg{Hive::kLocalMachine, path};
  if (is("HKCU", "HKEY_CURRENT_USER")) return KeyArg{Hive::kCurrentUser, path};
  return std::nullopt;
}

// The registry addresses the key's default value with an empty name, so "@" is mapped to "".
std::string ValueName(std::string_view arg) { return arg == "@" ? std::string() : std::string(arg); }

int Usage() {
  std::fputs(
      "usage: tessaly-cli reg set 'HKLM\\KEY' NAME DATA [--dword]\n"
      "       tessaly-cli reg get 'HKLM\\KEY' NAME\n"
      "       tessaly-cli reg delete 'HKLM\\KEY' [NAME]\n"
      "KEY starts with HKLM\\ or HKCU\\; NAME @ is the key's default value.\n",
      stderr);
  return 2;
}

// Any status other than ok or not-found is reported as a write failure, even for delete.
int Report(int status, const char* what) {
  if (status == platform::kRegOk) return 0;
  std::fprintf(stderr, "tessaly-cli reg %s: %s\n", what,
               status == platform::kRegNotFound ? "no such key or value" : "the registry could not be written");
  return 1;
}

}  // namespace

int RunRegCommand(const std::vector<std::string>& args) {
  if (args.size() < 2) return Usage();
  const std::string& verb = args[0];
  auto key = ParseKey(args[1]);
  if (!key) {
    std::fprintf(stderr, "tessaly-cli reg: a key starts with HKLM\\ or HKCU\\ and names a path: %s\n", args[1].c_str());
    return 2;
  }
  // The key syntax is checked first, so a malformed key exits 2 whatever the verb.
  Registry registry = Registry::FromEnvironment();

  if (verb == "get" && args.size() == 3) {
    auto k = registry.OpenKey(key->hive, key->path);
    // A missing key and a missing value both end in exit code 1, with nothing printed.
    const platform::RegValue* v = k ? k->Find(ValueName(args[2])) : nullptr;
    if (!v) return 1;
    // Text values print as stored; otherwise the value is read as a 32-bit number and printed in
    // decimal.
    if (const auto* text = std::get_if<std::string>(&v->data))
      std::printf("%s\n", text->c_str());
    else
      std::printf("%u\n", std::get<uint32_t>(v->data));
    return 0;
  }
  if (verb == "set" && (args.size() == 4 || (args.size() == 5 && args[4] == "--dword"))) {
    if (args.size() == 5) {
      errno = 0;
      char* end = nullptr;
      // Base 0 lets strtoull take decimal, 0x hex and leading-0 octal, so "0x10" stores 16 and
      // "010" stores 8.
      unsigned long long n = std::strtoull(args[3].c_str(), &end, 0);
      // Rejects overflow, trailing characters, empty text and a leading minus, which strtoull
      // would otherwise wrap, and anything above 4294967295.
      if (errno || *end || args[3].empty() || args[3][0] == '-' || n > 0xFFFFFFFFull) {
        std::fprintf(stderr, "tessaly-cli reg set: not a 32-bit number: %s\n", args[3].c_str());
        return 2;
      }
      return Report(registry.SetDword(key->hive, key->path, ValueName(args[2]), static_cast<uint32_t>(n)), "set");
    }
    return Report(registry.SetText(key->hive, key->path, ValueName(args[2]), args[3]), "set");
  }
  // With a NAME only that value is removed; without one the whole key is deleted.
  if (verb == "delete" && (args.size() == 2 || args.size() == 3)) {
    if (args.size() == 3) return Report(registry.DeleteValue(key->hive, key->path, ValueName(args[2])), "delete");
    return Report(registry.DeleteKey(key->hive, key->path), "delete");
  }
  return Usage();
}

}  // namespace tessaly::cli
