// Simulated GEA 23208 readers, one directory per reader under gea23208/ of the simulated keys'
// directory, named as the reader:
//   gea23208/<reader>/state   the reader's state in hex ("20": a key is in it)
//   gea23208/<reader>/0021    the key's date record (16 bytes)
#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "credentials/vendor_api.h"
#include "simulated_key_files.h"

namespace {

namespace fs = std::filesystem;

// Longer reader names are left out of the list and refused by ReaderPath.
constexpr size_t kMaxNameBytes = 255;
constexpr size_t kMaxFileBytes = 64 * 1024;

// A connection to one reader's directory; inTransaction gates HSReadFile.
struct Device {
  fs::path reader;
  bool inTransaction = false;
};

std::mutex gMutex;  // guards the live devices
// Devices connected and not yet disconnected; Live checks handles here under gMutex.
std::set<Device*> gDevices;

Device* Live(void* handle) {
  auto* device = static_cast<Device*>(handle);
  return gDevices.count(device) ? device : nullptr;
}

std::optional<fs::path> ReadersPath() {
  auto dir = tessaly::keysim::KeyDirectory();
  if (!dir) return std::nullopt;
  return *dir / "gea23208";
}

// The directory of the reader called `name`; nothing for a name that is not a plain file name.
std::optional<fs::path> ReaderPath(const char* name) {
  if (!name) return std::nullopt;
  // strnlen stops after 256 bytes, so an unterminated name is not run past; 256 bytes then counts
  // as too long.
  std::string text(name, strnlen(name, kMaxNameBytes + 1));
  // Refusing ".", ".." and slashes keeps the name a single entry directly under gea23208.
  if (text.empty() || text.size() > kMaxNameBytes || text == "." || text == ".." || text.find('/') != std::string::npos)
    return std::nullopt;
  auto readers = ReadersPath();
  if (!readers || !tessaly::keysim::IsDirectory(*readers / text)) return std::nullopt;
  return *readers / text;
}

// The state in the reader's state file (hex); a reader without one is empty.
std::optional<uint32_t> StateOf(const fs::path& reader) {
  // A missing state file means no key (0). A present but unreadable or malformed file gives
  // nothing: HSGetDevState reports it as STATE_UNREADABLE, connecting and reading as NO_KEY.
  if (!tessaly::keysim::Exists(reader / "state")) return 0u;
  auto text = tessaly::keysim::ReadLine(reader / "state");
  if (!text || text->empty() || text->size() > 8 ||
      text->find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return std::nullopt;
  // "20" gives 0x20; eight hex digits at most fit 32 bits.
  return static_cast<uint32_t>(std::stoul(*text, nullptr, 16));
}

}  // namespace

extern "C" {

uint32_t HSListReaders(char* names, uint32_t* length, uint32_t* count) {
  // names may be null only when *length is 0, which asks for the size alone.
  if (!length || !count || (!names && *length)) return GEA_ERR_INVALID_PARAMETER;
  std::vector<std::string> readers;
  if (auto dir = ReadersPath(); dir && tessaly::keysim::IsDirectory(*dir)) {
    std::error_code ec;
    // An iteration error ends the listing quietly; a missing readers directory gives an empty
    // list.
    for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.size() <= kMaxNameBytes && tessaly::keysim::IsDirectory(it->path())) readers.push_back(name);
    }
  }
  std::sort(readers.begin(), readers.end());
  std::string list;
  // Readers "A" and "B" give "A\0B\0\0", 5 bytes; no readers gives a single NUL, 1 byte and count
  // 0.
  for (const auto& name : readers) list.append(name).push_back('\0');
  list.push_back('\0');
  // On a short buffer *length returns the size needed and *count is left unchanged.
  if (list.size() > *length) {
    *length = static_cast<uint32_t>(list.size());
    return GEA_ERR_BUFFER_TOO_SMALL;
  }
  std::memcpy(names, list.data(), list.size());
  *length = static_cast<uint32_t>(list.size());
  *count = static_cast<uint32_t>(readers.size());
  return GEA_OK;
}

uint32_t HSGetDevState(const char* reader, uint32_t* state) {
  if (!state) return GEA_ERR_INVALID_PARAMETER;
  auto path = ReaderPath(reader);
  if (!path) return GEA_ERR_NO_READER;
  auto value = StateOf(*path);
  if (!value) return GEA_ERR_STATE_UNREADABLE;
  *state = *value;
  return GEA_OK;
}

uint32_t HSConnectDev(const char* reader, void** device) {
  if (!device) return GEA_ERR_INVALID_PARAMETER;
  *device = nullptr;
  auto path = ReaderPath(reader);
  if (!path) return GEA_ERR_NO_READER;
  auto state = StateOf(*path);
  // Any state other than exactly GEA_STATE_KEY_PRESENT counts as no key.
  if (!state || *state != GEA_STATE_KEY_PRESENT) return GEA_ERR_NO_KEY;
  auto* connected = new (std::nothrow) Device{*path, false};
  if (!connected) return GEA_ERR_INVALID_PARAMETER;
  std::lock_guard lock(gMutex);
  gDevices.insert(connected);
  *device = connected;
  return GEA_OK;
}

uint32_t HSBeginTransaction(void* handle) {
  std::lock_guard lock(gMutex);
  Device* device = Live(handle);
  // A transaction already begun cannot be begun again.
  if (!device || device->inTransaction) return GEA_ERR_INVALID_PARAMETER;
  device->inTransaction = true;
  return GEA_OK;
}

uint32_t HSReadFile(void* handle, uint32_t fileId, uint32_t offset, uint8_t* buffer, uint32_t* length) {
  std::lock_guard lock(gMutex);
  Device* device = Live(handle);
  // *length carries the buffer's capacity in and the bytes copied out.
  if (!device || !length || (!buffer && *length) || fileId > 0xFFFF) return GEA_ERR_INVALID_PARAMETER;
  uint32_t wanted = *length;
  *length = 0;
  // *length is already zeroed when this refuses.
  if (!device->inTransaction) return GEA_ERR_INVALID_PARAMETER;
  auto state = StateOf(device->reader);
  // The state is read again on every read, so a key removed after connecting gives NO_KEY.
  if (!state || *state != GEA_STATE_KEY_PRESENT) return GEA_ERR_NO_KEY;
  auto bytes = tessaly::keysim::ReadSmallFile(device->reader / tessaly::keysim::IdName(fileId), kMaxFileBytes);
  if (!bytes) return GEA_ERR_FILE_NOT_FOUND;
  if (offset > bytes->size()) return GEA_ERR_INVALID_PARAMETER;
  // A 16-byte record read at offset 10 with 32 wanted copies 6 bytes.
  size_t count = std::min<size_t>(wanted, bytes->size() - offset);
  if (count) std::memcpy(buffer, bytes->data() + offset, count);
  *length = static_cast<uint32_t>(count);
  return GEA_OK;
}

uint32_t HSEndTransaction(void* handle) {
  std::lock_guard lock(gMutex);
  Device* device = Live(handle);
  if (!device || !device->inTransaction) return GEA_ERR_INVALID_PARAMETER;
  device->inTransaction = false;
  return GEA_OK;
}

uint32_t HSDisconnectDev(void* handle) {
  std::lock_guard lock(gMutex);
  Device* device = Live(handle);
  // A device may be disconnected while still in a transaction.
  if (!device) return GEA_ERR_INVALID_PARAMETER;
  gDevices.erase(device);
  delete device;
  return GEA_OK;
}

}  // extern "C"
