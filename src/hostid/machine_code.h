#pragma once
// The machine code: a keyed digest over the hardware identifiers that the gateway's code type
// names. The identifiers themselves never leave the machine.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/registry.h"

namespace tessaly::hostid {

using MachineKey = std::array<uint8_t, 16>;

// The machine key is a setting, so an operator can align it with the other clients of a gateway:
// HKLM "Software\Tessaly", value "MachineKey", 32 hexadecimal digits. Unset, the built-in key
// holds.
inline constexpr const char* kClientKey = "Software\\Tessaly";
inline constexpr const char* kMachineKeyValue = "MachineKey";
extern const MachineKey kDefaultMachineKey;

// Nothing when the setting is there but is not 32 hexadecimal digits.
std::optional<MachineKey> LoadMachineKey(const platform::Registry& registry);

// Where the identifiers come from; tests give fixed values and failures.
class HardwareSources {
 public:
  virtual ~HardwareSources() = default;
  // Manufacturer and processor id; 1 on success, -1 when the processor cannot be asked.
  virtual int GetProcessorInfo(std::string& manufacturer, std::string& processorId) = 0;
  // The network text "%02X-%02X-%02X-%02X-%02X-%02X"; 0 on success, else non-zero.
  virtual int GetMacAddress(std::string& out) = 0;
  // The disk text: a signed 32-bit number in decimal.
  virtual std::string DiskText() = 0;
};

// The processor by CPUID, the first physical adapter's address, the first four bytes of the root
// file system's UUID ("0" without one).
class SystemHardware final : public HardwareSources {
 public:
  int GetProcessorInfo(std::string& manufacturer, std::string& processorId) override;
  int GetMacAddress(std::string& out) override;
  std::string DiskText() override;
};

// The disk text for a file system UUID: its first four bytes as a big-endian number, written as
// a signed 32-bit decimal; "0" without a UUID.
std::string DiskTextFromUuid(const std::optional<std::string>& uuid);

// Statuses of BuildMachineCode.
inline constexpr int kMachineCodeOk = 0;
inline constexpr int kProcessorTextFailed = -1;
inline constexpr int kDigestFailed = -2;
inline constexpr int kNetworkTextFailed = -3;

struct HardwareText {
  std::string processor;
  std::string disk;
  std::string network;
  std::string joined;  // what the code type selects, in the order processor, disk, network
};

// Collects what `codeType` selects (1 processor, 2 disk, 4 network, added up; nothing outside 1 to 7).
int CollectHardwareText(int codeType, HardwareSources& sources, HardwareText& out);

// The 24-character machine code: lower-cased Base64 of HMAC-MD5(key, hardware text). On failure
// `out` is left as it was.
int BuildMachineCode(int codeType, std::string& out, HardwareSources& sources, const std::optional<MachineKey>& key);

// A code type text as a number: leading blanks, a sign, digits; anything else gives 0.
int CodeTypeNumber(std::string_view text);

// The machine code for a code type text, from this machine and the settings; empty on failure.
std::string GetMachineCode(std::string_view codeType, const platform::Registry& registry);

// What follows "mCode=" in a login cookie: the code without its two "=".
std::string_view MachineCodeCookie(std::string_view machineCode);

}  // namespace tessaly::hostid
