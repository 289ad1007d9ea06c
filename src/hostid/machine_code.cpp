/*
 * Derives a machine code from hardware text. CodeTypeNumber turns the setting into bits,
 * CollectHardwareText gathers processor (1), disk (2) and network (4) text from a HardwareSources,
 * and BuildMachineCode takes an HMAC-MD5 of the joined text under the machine key and lowers its
 * Base64 form. LoadMachineKey reads the key from the local-machine setting, falling back to
 * kDefaultMachineKey only when the value is absent. GetMachineCode runs this on the real hardware
 * and returns an empty string when a step fails.
 */
#include "hostid/machine_code.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "hostid/md5.h"
#include "platform/hardware.h"

namespace tessaly::hostid {
namespace {

constexpr size_t kComponentMax = 255;

std::string Cut(std::string s, size_t max) {
  if (s.size() > max) s.resize(max);
  return s;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Fixed for every installation unless the setting says otherwise.
const MachineKey kDefaultMachineKey = {0x5a, 0x3c, 0x91, 0xe4, 0x07, 0xb8, 0x6d, 0x22,
                                       0xf1, 0x48, 0x9e, 0x0b, 0xc3, 0x75, 0x16, 0xad};

std::optional<MachineKey> LoadMachineKey(const platform::Registry& registry) {
  auto key = registry.OpenKey(platform::Hive::kLocalMachine, kClientKey);
  auto text = key ? key->ReadText(kMachineKeyValue) : std::nullopt;
  if (!text) return kDefaultMachineKey;
  // A present but malformed value gives no key, which BuildMachineCode reports as kDigestFailed.
  if (text->size() != 32) return std::nullopt;
  MachineKey out{};
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexValue((*text)[2 * i]), lo = HexValue((*text)[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Pairs are read high nibble first, in either case.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

int SystemHardware::GetProcessorInfo(std::string& manufacturer, std::string& processorId) {
  auto p = platform::ReadProcessorIdentity();
  if (!p) return -1;
  manufacturer = Cut(p->manufacturer, kComponentMax);
  processorId = Cut(p->processorId, kComponentMax);
  return 1;
}

int SystemHardware::GetMacAddress(std::string& out) {
  auto a = platform::FirstAdapterAddress();
  // Returns 1, which CollectHardwareText treats as a failure, because it expects 0.
  if (!a) return 1;
  char text[18];
  // Six upper-case pairs joined by '-', 17 characters plus the NUL, such as "00-1A-2B-3C-4D-5E".
  std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", (*a)[0], (*a)[1], (*a)[2], (*a)[3], (*a)[4], (*a)[5]);
  out = text;
  return 0;
}

std::string SystemHardware::DiskText() { return DiskTextFromUuid(platform::RootFilesystemUuid()); }

// Takes the first eight hex digits, skipping dashes, as one 32-bit number printed as a signed
// decimal: "1234abcd-…" gives "305441741" and "ffffffff-…" gives "-1". A missing UUID, or a
// non-hex character among those first eight, gives "0".
std::string DiskTextFromUuid(const std::optional<std::string>& uuid) {
  uint32_t serial = 0;
  int digits = 0;
  for (char c : uuid.value_or("")) {
    if (c == '-') continue;
    int v = HexValue(c);
    if (v < 0) return "0";
    serial = serial << 4 | static_cast<uint32_t>(v);
    if (++digits == 8) break;
  }
  if (digits < 8) return "0";
  return std::to_string(static_cast<int32_t>(serial));
}

int CollectHardwareText(int codeType, HardwareSources& sources, HardwareText& out) {
  out = {};
  // Outside 1–7, all text stays empty and the code is the HMAC of an empty string.
  if (codeType < 1 || codeType > 7) return kMachineCodeOk;
  if (codeType & 1) {
    std::string manufacturer, id;
    if (sources.GetProcessorInfo(manufacturer, id) < 0) return kProcessorTextFailed;
    out.processor = Cut(manufacturer, kComponentMax) + Cut(id, kComponentMax);
  }
  if (codeType & 2) out.disk = Cut(sources.DiskText(), kComponentMax);
  if (codeType & 4) {
    if (sources.GetMacAddress(out.network) != 0) return kNetworkTextFailed;
    out.network = Cut(out.network, kComponentMax);
  }
  // With type 1 the cut at 511 keeps the whole processor text, which is at most 510 bytes; any
  // other type is cut to 255.
  out.joined = Cut(out.processor + out.disk + out.network, codeType == 1 ? 511 : 255);
  return kMachineCodeOk;
}

int BuildMachineCode(int codeType, std::string& out, HardwareSources& sources, const std::optional<MachineKey>& key) {
  HardwareText text;
  if (int rc = CollectHardwareText(codeType, sources, text); rc != kMachineCodeOk) return rc;
  // Checked after collecting, so a hardware failure is reported before a missing key.
  if (!key) return kDigestFailed;
  uint8_t digest[kMd5DigestSize];
  if (!HmacMd5(key->data(), text.joined.data(), text.joined.size(), digest)) return kDigestFailed;
  char code[24];
  int n = Base64Digest(digest, code);
  for (int i = 0; i < n; ++i)
    if (code[i] >= 'A' && code[i] <= 'Z') code[i] = static_cast<char>(code[i] - 'A' + 'a');
  out.assign(code, static_cast<size_t>(n));
  return kMachineCodeOk;
}

int CodeTypeNumber(std::string_view text) {
  std::string s(text);
  errno = 0;
  long n = std::strtol(s.c_str(), nullptr, 10);
  // strtol clamps to the long range; these clamp to int. Text without a leading number gives 0.
  if (n > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (n < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(n);
}

std::string GetMachineCode(std::string_view codeType, const platform::Registry& registry) {
  SystemHardware hardware;
  std::string code;
  // The status is dropped: on failure the code stays empty.
  BuildMachineCode(CodeTypeNumber(codeType), code, hardware, LoadMachineKey(registry));
  return code;
}

// A code shorter than 22 characters is returned whole.
std::string_view MachineCodeCookie(std::string_view machineCode) { return machineCode.substr(0, 22); }

}  // namespace tessaly::hostid
