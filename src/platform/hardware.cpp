/*
 * Gathers identifiers of this computer: the processor's vendor and signature from CPUID (or from
 * /proc/cpuinfo where there is no CPUID), the address of the lowest-indexed usable network adapter
 * from sysfs, and the UUID of the file system under "/". The UUID takes two steps:
 * /proc/self/mountinfo leads to the block device of the mount at "/", then blkid probes that
 * device or, when it cannot be read, the /dev/disk/by-uuid links are matched to it by device
 * number. Small sysfs and proc files are read whole and trimmed by shared helpers.
 */
#include "platform/hardware.h"

#include <blkid/blkid.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "platform/files.h"

namespace fs = std::filesystem;

namespace tessaly::platform {
namespace {

// Drops trailing newlines, spaces and tabs and leading spaces and tabs, so "  eth0 \n" becomes
// "eth0"; an all-blank string becomes empty.
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  size_t start = s.find_first_not_of(" \t");
  return start == std::string::npos ? std::string() : s.substr(start);
}

std::optional<std::string> ReadTrimmed(const fs::path& path) {
  auto text = ReadWholeFile(path);
  if (!text) return std::nullopt;
  return Trimmed(std::move(*text));
}

std::optional<HardwareAddress> ParseAddress(const std::string& text) {
  HardwareAddress a{};
  unsigned v[6];
  char tail;
  // Each field takes one or two hex digits; the trailing %c turns any text after the sixth field
  // into a seventh conversion, so "00:1a:2b:3c:4d:5e" is taken and "00:1a:2b:3c:4d:5e:ff" is
  // refused.
  if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6)
    return std::nullopt;
  for (int i = 0; i < 6; ++i) a[i] = static_cast<uint8_t>(v[i]);
  if (std::all_of(a.begin(), a.end(), [](uint8_t b) { return b == 0; })) return std::nullopt;
  return a;
}

#if !defined(__x86_64__) && !defined(__i386__)
// The field `key` of /proc/cpuinfo, for processors without CPUID.
std::string CpuInfoField(const std::string& cpuinfo, const std::string& key) {
  std::istringstream in(cpuinfo);
  // The first line whose trimmed key equals `key` wins; empty when none does.
  for (std::string line; std::getline(in, line);) {
    size_t colon = line.find(':');
    if (colon != std::string::npos && Trimmed(line.substr(0, colon)) == key) return Trimmed(line.substr(colon + 1));
  }
  return {};
}
#endif

// The block device of a mount: its source when that is a device node, else the device sysfs
// names for its number (btrfs and some containers give no node as the source).
std::optional<fs::path> MountDevice(const std::string& majmin, const std::string& source) {
  struct stat st {};
  if (source.starts_with("/dev/") && stat(source.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) return source;
  // Otherwise the kernel's uevent for that device number names the node, e.g. "DEVNAME=sda2" gives
  // /dev/sda2.
  if (auto uevent = ReadWholeFile("/sys/dev/block/" + majmin + "/uevent")) {
    std::istringstream u(*uevent);
    for (std::string l; std::getline(u, l);)
      if (l.starts_with("DEVNAME=")) return fs::path("/dev") / l.substr(8);
  }
  return std::nullopt;
}

// The block device of the file system that holds "/", from /proc/self/mountinfo: the mount in
// force at "/", whatever part of its file system it shows (a btrfs subvolume, a bind-mounted
// directory). A chroot whose root is no mount point sees no such mount: there the device "/" is
// on, by its number.
std::optional<fs::path> RootDevice() {
  auto info = ReadWholeFile("/proc/self/mountinfo");
  if (!info) return std::nullopt;
  struct stat slash {};
  const bool rootKnown = stat("/", &slash) == 0;
  const std::string rootNumber = std::to_string(major(slash.st_dev)) + ":" + std::to_string(minor(slash.st_dev));
  struct Mount {
    std::string majmin, source;
  };
  // The mount at "/" is preferred; the first other mount of the same device number as "/" serves
  // when nothing is mounted at "/".
  std::optional<Mount> atRoot, ofRootDevice;
  std::istringstream in(*info);
  for (std::string line; std::getline(in, line);) {
    // ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE SUPEROPTIONS
    std::istringstream fields(line);
    std::string id, parent, majmin, root, mountPoint;
    fields >> id >> parent >> majmin >> root >> mountPoint;
    // Optional fields vary in number, so the type and source are read after the " - " separator
    // rather than by position.
    size_t dash = line.find(" - ");
    std::string fstype, source;
    if (dash != std::string::npos) std::istringstream(line.substr(dash + 3)) >> fstype >> source;
    if (mountPoint == "/")
      atRoot = Mount{majmin, source};  // the last mount at "/" is the one on top
    else if (rootKnown && majmin == rootNumber && !ofRootDevice)
      ofRootDevice = Mount{majmin, source};
  }
  // Order of preference: the mount at "/", then another mount of its device, then the bare device
  // number of "/" with no source, which MountDevice resolves through sysfs alone.
  if (atRoot) return MountDevice(atRoot->majmin, atRoot->source);
  if (ofRootDevice) return MountDevice(ofRootDevice->majmin, ofRootDevice->source);
  if (rootKnown) return MountDevice(rootNumber, {});
  return std::nullopt;
}

}  // namespace

std::optional<ProcessorIdentity> ReadProcessorIdentity() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx)) return std::nullopt;
  // Leaf 0 holds the 12-byte vendor in EBX, EDX, ECX order; the thirteenth byte stays zero to end
  // the string.
  char vendor[13] = {};
  std::memcpy(vendor, &ebx, 4);
  std::memcpy(vendor + 4, &edx, 4);
  std::memcpy(vendor + 8, &ecx, 4);
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return std::nullopt;
  char id[17];
  // Sixteen hex digits plus the terminator fill id exactly: EDX=0xBFEBFBFF and EAX=0x000906EA give
  // "BFEBFBFF000906EA".
  std::snprintf(id, sizeof id, "%08X%08X", edx, eax);
  return ProcessorIdentity{vendor, id};
#else
  auto cpuinfo = ReadWholeFile("/proc/cpuinfo");
  if (!cpuinfo) return std::nullopt;
  // Missing fields leave empty strings rather than nothing; the implementer field, and variant,
  // part and revision joined, stand in when vendor_id or Serial is absent.
  ProcessorIdentity p{CpuInfoField(*cpuinfo, "vendor_id"), CpuInfoField(*cpuinfo, "Serial")};
  if (p.manufacturer.empty()) p.manufacturer = CpuInfoField(*cpuinfo, "CPU implementer");
  if (p.processorId.empty())
    p.processorId = CpuInfoField(*cpuinfo, "CPU variant") + CpuInfoField(*cpuinfo, "CPU part") +
                    CpuInfoField(*cpuinfo, "CPU revision");
  return p;
#endif
}

std::optional<HardwareAddress> FirstAdapterAddress(const fs::path& sysClassNet) {
  struct Interface {
    long index;
    HardwareAddress address;
    bool physical;
    bool loopback;
  };
  std::vector<Interface> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(sysClassNet, ec)) {
    const fs::path dir = entry.path();
    auto index = ReadTrimmed(dir / "ifindex");
    auto address = ReadTrimmed(dir / "address");
    // An interface whose index or address cannot be read is skipped; a missing addr_len counts as
    // 6, and any other length excludes the interface.
    if (!index || !address || ReadTrimmed(dir / "addr_len").value_or("6") != "6") continue;
    auto parsed = ParseAddress(*address);
    if (!parsed) continue;
    // A missing type reads as 1, so the interface is not taken for loopback; a "device" entry
    // marks one backed by hardware.
    long type = std::atol(ReadTrimmed(dir / "type").value_or("1").c_str());
    found.push_back({std::atol(index->c_str()), *parsed, fs::exists(dir / "device", ec), type == 772 /* loopback */});
  }
  // Directory order is not index order, so sorting makes "first" mean lowest ifindex; the two
  // passes then prefer a physical interface over any other non-loopback one.
  std::sort(found.begin(), found.end(), [](const Interface& a, const Interface& b) { return a.index < b.index; });
  for (const auto& i : found)
    if (i.physical) return i.address;
  for (const auto& i : found)
    if (!i.loopback) return i.address;
  return std::nullopt;
}

std::optional<std::string> FilesystemUuid(const fs::path& device) {
  // The probe is freed on every return; the UUID it owns is copied into the result before that
  // happens.
  std::unique_ptr<blkid_struct_probe, decltype(&blkid_free_probe)> probe(
      blkid_new_probe_from_filename(device.c_str()), blkid_free_probe);
  if (!probe) return std::nullopt;
  blkid_probe_enable_superblocks(probe.get(), 1);
  blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_UUID);
  const char* uuid = nullptr;
  // Only a result of 0 from the safe probe counts, so a device with no signature or ambiguous ones
  // gives nothing.
  if (blkid_do_safeprobe(probe.get()) == 0 && blkid_probe_lookup_value(probe.get(), "UUID", &uuid, nullptr) == 0 && uuid)
    return std::string(uuid);
  return std::nullopt;
}

std::optional<std::string> RootFilesystemUuid() {
  auto device = RootDevice();
  if (!device) return std::nullopt;
  if (auto uuid = FilesystemUuid(*device)) return uuid;
  // Without read access to the device: udev's links name it.
  struct stat dev {};
  // The links are compared by the device number the node stands for, since their paths differ from
  // the node's own.
  if (stat(device->c_str(), &dev) != 0) return std::nullopt;
  std::error_code ec;
  for (const auto& link : fs::directory_iterator("/dev/disk/by-uuid", ec)) {
    struct stat st {};
    // stat follows each link to its node; the link's file name is the UUID.
    if (stat(link.path().c_str(), &st) == 0 && st.st_rdev == dev.st_rdev) return link.path().filename().string();
  }
  return std::nullopt;
}

}  // namespace tessaly::platform
