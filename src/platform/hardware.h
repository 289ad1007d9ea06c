#pragma once
// Hardware identifiers of this computer, for the machine code.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tessaly::platform {

struct ProcessorIdentity {
  std::string manufacturer;  // the CPUID vendor, e.g. "GenuineIntel"
  std::string processorId;   // "%08X%08X" of EDX and EAX of CPUID leaf 1
};

// Nothing when the processor cannot be asked.
std::optional<ProcessorIdentity> ReadProcessorIdentity();

using HardwareAddress = std::array<uint8_t, 6>;

// The first interface by index with a non-zero six-byte address and a physical device, else the
// first non-loopback interface with such an address.
std::optional<HardwareAddress> FirstAdapterAddress(const std::filesystem::path& sysClassNet = "/sys/class/net");

// The UUID of the file system that holds "/" (also when "/" is a subvolume or a bind-mounted
// directory of it), as blkid reports it; nothing when there is no such file system, it has no
// UUID or it cannot be read (reading the device needs root; /dev/disk/by-uuid serves without).
std::optional<std::string> RootFilesystemUuid();
// The UUID of the file system on a device (or in an image file).
std::optional<std::string> FilesystemUuid(const std::filesystem::path& device);

}  // namespace tessaly::platform
