#pragma once
// A registry of keys and named values kept in one text file per hive, in the .reg style:
//
//   [Software\SSL VPN 客户端]
//   @="/opt/sslvpn"
//   "file_version"="1.0.3"
//   "ProxyEnable"=dword:00000001
//
// Key paths and value names compare without regard to ASCII case. The empty value name is the
// key's default value ("@" in the file). Writers serialise on a lock file and replace the hive
// atomically; readers need no lock. Lines the reader cannot make sense of are skipped.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/paths.h"

namespace tessaly::platform {

enum class Hive { kLocalMachine, kCurrentUser };

// Statuses of the writers.
inline constexpr int kRegOk = 0;
inline constexpr int kRegIoError = -1;   // the hive could not be locked or written
inline constexpr int kRegNotFound = -2;  // nothing to delete

using RegData = std::variant<std::string, uint32_t>;

struct RegValue {
  std::string name;  // empty: the default value
  RegData data;
};

// The values of one key as they were when it was opened.
class RegKey {
 public:
  explicit RegKey(std::vector<RegValue> values) : values_(std::move(values)) {}
  const RegValue* Find(std::string_view name) const;
  std::optional<std::string> ReadText(std::string_view name) const;  // a text value only
  std::optional<uint32_t> ReadDword(std::string_view name) const;    // a 32-bit value only
  const std::vector<RegValue>& values() const { return values_; }

 private:
  std::vector<RegValue> values_;
};

class Registry {
 public:
  Registry(std::filesystem::path hklmFile, std::filesystem::path hkcuFile);
  static Registry ForStateRoots(const StateRoots& roots);
  static Registry FromEnvironment() { return ForStateRoots(StateRoots::FromEnvironment()); }

  // A key exists when it, or a key below it, was ever given a value and not deleted since.
  std::optional<RegKey> OpenKey(Hive hive, std::string_view keyPath) const;
  // The names of the keys right below `keyPath`, in the order they first appear in the hive.
  std::vector<std::string> SubKeys(Hive hive, std::string_view keyPath) const;

  int SetValue(Hive hive, std::string_view keyPath, std::string_view name, RegData data);
  int SetText(Hive hive, std::string_view keyPath, std::string_view name, std::string_view text) {
    return SetValue(hive, keyPath, name, std::string(text));
  }
  int SetDword(Hive hive, std::string_view keyPath, std::string_view name, uint32_t value) {
    return SetValue(hive, keyPath, name, value);
  }
  int DeleteValue(Hive hive, std::string_view keyPath, std::string_view name);
  // Deletes the key with every key below it.
  int DeleteKey(Hive hive, std::string_view keyPath);

  const std::filesystem::path& FileOf(Hive hive) const {
    return hive == Hive::kLocalMachine ? hklm_ : hkcu_;
  }

 private:
  std::filesystem::path hklm_;
  std::filesystem::path hkcu_;
};

// The file form of a hive, exposed for tests and tools.
struct RegSection {
  std::string path;
  std::vector<RegValue> values;
};
std::vector<RegSection> ParseHive(std::string_view text);
std::string FormatHive(const std::vector<RegSection>& sections);

}  // namespace tessaly::platform
