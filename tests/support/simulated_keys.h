#pragma once
// Simulated USB keys for tests: an ePass1000 key and GEA 23208 readers as the key simulators in
// lib/ of the build tree read them, under a directory of the test's own (point
// TESSALY_SIMULATED_KEYS at it, or make it simulated-keys under TESSALY_HOME), and the registry
// entry that tells the client where the vendor's libraries are.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "credentials/usb_key.h"
#include "platform/registry.h"

namespace tessaly::test {

// The directory holding the simulators: TESSALY_KEY_LIBRARY_DIR from the environment, else the
// build's (a compile definition of the test binary).
inline std::filesystem::path KeyLibraryDirectory() {
  if (const char* dir = std::getenv("TESSALY_KEY_LIBRARY_DIR"); dir && *dir) return dir;
#ifdef TESSALY_KEY_LIBRARY_DIR
  return TESSALY_KEY_LIBRARY_DIR;
#else
  return {};
#endif
}

inline std::filesystem::path GeaLibraryPath() { return KeyLibraryDirectory() / "libGEA23208.so"; }

// Registers the vendor's library directory as its installer does.
inline void RegisterKeyLibraries(platform::Registry& registry,
                                 const std::filesystem::path& directory = KeyLibraryDirectory()) {
  registry.SetText(platform::Hive::kLocalMachine, credentials::kUsbTokenKey, "Path", directory.string());
}

// A calendar date and time as a GEA 23208 key stores it.
struct KeyDate {
  int year = 2026;
  unsigned month = 1;
  unsigned day = 1;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
};

// The 16-byte record of `date`: little-endian fields, the day of the week worked out when the date
// is a real one (0 otherwise, so impossible dates can be written too).
inline std::string DateRecordBytes(const KeyDate& date) {
  using namespace std::chrono;
  const year_month_day ymd{year(date.year), month(date.month), day(date.day)};
  const unsigned dayOfWeek = ymd.ok() ? weekday(sys_days(ymd)).c_encoding() : 0;
  const unsigned fields[8] = {
      static_cast<unsigned>(date.year), date.month, dayOfWeek, date.day, date.hour, date.minute, date.second, 0};
  std::string bytes;
  for (unsigned field : fields) {
    bytes.push_back(static_cast<char>(field & 0xFF));
    bytes.push_back(static_cast<char>((field >> 8) & 0xFF));
  }
  return bytes;
}

class SimulatedKeys {
 public:
  explicit SimulatedKeys(std::filesystem::path root) : root_(std::move(root)) {
    std::filesystem::create_directories(root_);
  }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path EpassDirectory() const { return root_ / "epass1000"; }

  // An inserted ePass1000 key with `pin`, `retries` wrong PINs allowed, and no files yet.
  void MakeEpassKey(std::string_view pin, int retries = 15) {
    std::filesystem::create_directories(EpassDirectory() / "0100");
    Write(EpassDirectory() / "pin", pin);
    SetRetries(retries);
    SetPresent(true);
  }
  void SetRetries(int retries) { Write(EpassDirectory() / "retries", std::to_string(retries) + "\n"); }
  std::optional<int> Retries() const {
    std::ifstream in(EpassDirectory() / "retries");
    int retries = 0;
    if (!(in >> retries)) return std::nullopt;
    return retries;
  }
  // File `id` of the key's directory (0: the private key, 1: the certificate).
  void SetEpassFile(uint32_t id, std::string_view bytes) { Write(EpassFile(id), bytes); }
  void RemoveEpassFile(uint32_t id) { std::filesystem::remove(EpassFile(id)); }
  // Inserts or pulls the key.
  void SetPresent(bool present) {
    if (present)
      Write(EpassDirectory() / "present", "");
    else
      std::filesystem::remove(EpassDirectory() / "present");
  }
  void RemoveEpassKey() { std::filesystem::remove_all(EpassDirectory()); }

  // A GEA 23208 reader named `reader` in state `state` (0x20: a key is in it), with the key's date
  // record `dateRecord` when given.
  void AddGeaReader(const std::string& reader, uint32_t state, std::optional<std::string> dateRecord) {
    const auto dir = root_ / "gea23208" / reader;
    std::filesystem::create_directories(dir);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x\n", state);
    Write(dir / "state", hex);
    if (dateRecord)
      Write(dir / "0021", *dateRecord);
    else
      std::filesystem::remove(dir / "0021");
  }
  void RemoveGeaReaders() { std::filesystem::remove_all(root_ / "gea23208"); }

 private:
  std::filesystem::path EpassFile(uint32_t id) const {
    char name[8];
    std::snprintf(name, sizeof name, "%04x", id & 0xFFFF);
    return EpassDirectory() / "0100" / name;
  }
  static void Write(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  std::filesystem::path root_;
};

}  // namespace tessaly::test
