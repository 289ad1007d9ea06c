// A simulated ePass1000 key over a directory (under the simulated keys' directory):
//   epass1000/present        exists while the key is inserted
//   epass1000/pin            the user's PIN
//   epass1000/retries        wrong PINs still allowed (decimal); missing: no limit
//   epass1000/0100/0000 ...  the files of directory 0x100, named by their id in hex
// Reading a file needs the PIN verified on the same open device.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>

#include "credentials/vendor_api.h"
#include "simulated_key_files.h"

namespace {

namespace fs = std::filesystem;
using tessaly::keysim::IdName;

// epas_Verify refuses a longer PIN as an invalid parameter before reading the retry count, so an
// oversized PIN never uses up a retry.
constexpr size_t kMaxPinBytes = 64;
// epas_OpenFile refuses a larger file as invalid, and epas_Read gives ReadSmallFile the same cap,
// so a file that grows past it after opening then reads as not found.
constexpr size_t kMaxFileBytes = 1 << 20;

// Per-handle state whose flags gate the calls in order: open device, then verify and change
// directory, then open file, then read.
struct Context {
  bool deviceOpen = false;
  bool verified = false;
  fs::path key;  // the key's directory while the device is open
  bool inDirectory = false;
  fs::path directory;
  bool fileOpen = false;
  fs::path file;
};

std::mutex gMutex;  // guards the live contexts and the retry counter file
// Contexts handed out and not yet deleted; Live checks a handle against this set, and every caller
// takes gMutex first.
std::set<Context*> gContexts;

Context* Live(void* handle) {
  auto* context = static_cast<Context*>(handle);
  return gContexts.count(context) ? context : nullptr;
}

// Nothing when neither environment variable is set, which epas_OpenDevice reports as no device.
std::optional<fs::path> KeyPath() {
  auto dir = tessaly::keysim::KeyDirectory();
  if (!dir) return std::nullopt;
  return *dir / "epass1000";
}

// Checks that the device is open and the key still inserted.
uint32_t DeviceReady(const Context& context) {
  if (!context.deviceOpen) return EPAS_ERR_INVALID_PARAMETER;
  // Checked on every device call, so deleting the present file mid-session makes later calls fail
  // while the context stays open.
  if (!tessaly::keysim::Exists(context.key / "present")) return EPAS_ERR_DEVICE_REMOVED;
  return EPAS_OK;
}

// -1 for no limit, else the retries left (garbage counts as none left).
long RetriesLeft(const fs::path& key) {
  auto text = tessaly::keysim::ReadLine(key / "retries");
  if (!text) return -1;
  // "3" gives 3; "", "-1" or a ten-digit value give 0, a blocked key. The nine-digit cap keeps
  // stol within range.
  if (text->empty() || text->size() > 9 || text->find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::stol(*text);
}

// Called only with gMutex held, so two failing Verify calls cannot both read the same count.
void WriteRetries(const fs::path& key, long retries) {
  std::ofstream out(key / "retries", std::ios::trunc);
  out << retries << '\n';
}

}  // namespace

extern "C" {

uint32_t epas_CreateContext(void** context, uint32_t /*flags*/, uint32_t apiVersion) {
  if (!context) return EPAS_ERR_INVALID_PARAMETER;
  *context = nullptr;
  // Only the bits above the low eight must match: 0x0105 is accepted against 0x0102, 0x0201 is
  // not.
  if ((apiVersion >> 8) != (EPAS_API_VERSION >> 8)) return EPAS_ERR_VERSION;
  auto* created = new (std::nothrow) Context;
  if (!created) return EPAS_ERR_INVALID_PARAMETER;
  std::lock_guard lock(gMutex);
  gContexts.insert(created);
  *context = created;
  return EPAS_OK;
}

uint32_t epas_DeleteContext(void* handle) {
  std::lock_guard lock(gMutex);
  Context* context = Live(handle);
  if (!context) return EPAS_ERR_INVALID_PARAMETER;
  gContexts.erase(context);
  delete context;
  return EPAS_OK;
}

uint32_t epas_OpenDevice(void* handle, uint32_t flags, const void* /*deviceId*/) {
  std::lock_guard lock(gMutex);
  Context* context = Live(handle);
  if (!context || flags != EPAS_OPEN_FIRST_DEVICE) return EPAS_ERR_INVALID_PARAMETER;
  // A second open on the same context needs a close first.
  if (context->deviceOpen) return EPAS_ERR_BUSY;
  auto key = KeyPath();
  if (!key || !tessaly::keysim::Exists(*key / "present")) return EPAS_ERR_NO_DEVICE;
  *context = Context{};
  context->deviceOpen = true;
  context->key = *key;
  return EPAS_OK;
}

uint32_t epas_CloseDevice(void* handle) {
  std::lock_guard lock(gMutex);
  Context* context = Live(handle);
  if (!context || !context->deviceOpen) return EPAS_ERR_INVALID_PARAMETER;
  *context = Context{};
  return EPAS_OK;
}

uint32_t epas_Verify(void* handle, uint32_t flags, const uint8_t* pin, uint32_t pinLength) {
  std::lock_guard lock(gMutex);
  Context* context = Live(handle);
  // A null pin is allowed only with zero length.
  if (!context || flags != EPAS_VERIFY_USER_PIN || pinLength > kMaxPinBytes || (!pin && pinLength))
    return EPAS_ERR_INVALID_PARAMETER;
  if (uint32_t ready = DeviceReady(*context)) return ready;
  long retries = RetriesLeft(context->key);
  // With no retries left even the right PIN is refused; -1 (no limit) skips this and the decrement
  // below.
  if (retries == 0) return EPAS_ERR_PIN_BLOCKED;
  auto expected = tessaly::keysim::ReadLine(context->key / "pin");
  // The pin file's first line is trimmed of blanks and tabs, so a PIN with blanks at either end
  // never matches. A missing pin file never matches and costs a retry.
  bool matches = expected && expected->size() == pinLength &&
                 (pinLength == 0 || std::memcmp(expected->data(), pin, pinLength) == 0);
  if (!matches) {
    context->verified = false;
    // A wrong PIN also clears an earlier verification; "3" becomes "2". A right PIN leaves the
    // count as it is.
    if (retries > 0) WriteRetries(context->key, retries - 1);
    return EPAS_ERR_ACCESS_DENIED;
  }
  context->verified = true;
  return EPAS_OK;
}

uint32_t epas_ChangeDir(void* handle, uint32_t directoryId, uint32_t /*flags*/, const char* /*directoryName*/) {
  std::lock_guard lock(gMutex);
  Context* context = Live(handle);
  if (!context) return EPAS_ERR_INVALID_PARAMETER;
  if (uint32_t ready = DeviceReady(*context)) return ready;
  // IdName writes four hex digits, so 0x100 becomes "0100".
  if (directoryId > 0xFFFF) return EPAS_ERR_INVALID_PARAMETER;
  fs::path directory = context->key / IdName(directoryId);
  if (!tessaly::keysim::IsDirectory(directory)) return EPAS_ERR_DIR_NOT_FOUND;
  // The open file, if any, stays open across a change of directory.
  context->inDirectory = true;
  context->directory = directory;
  return EPAS_OK;
}

uint32_t epas_OpenFile(void* handle, uint32_t flags, uint32_t fileId, EpasFileInfo* info, uint32_t infoSize) {
  std::lock_guard lock(gMutex);
  Context* context = Live(handle);
  if (!context || flags != EPAS_OPEN_BY_ID || !info || infoSize < sizeof(EpasFileInfo) || fileId > 0xFFFF)
    return EPAS_ERR_INVALID_PARAMETER;
  if (uint32_t ready = DeviceReady(*context)) return ready;
  if (context->fileOpen) return EPAS_ERR_BUSY;
  if (!context->inDirectory) return EPAS_ERR_DIR_NOT_FOUND;
  // The directory is checked before the PIN, so an unverified context with no directory gets
  // DIR_NOT_FOUND.
  if (!context->verified) return EPAS_ERR_ACCESS_DENIED;
  fs::path file = context->directory / IdName(fileId);
  std::error_code ec;
  // symlink_status does not follow links, so a symbolic link reports FILE_INVALID instead of being
  // opened.
  auto status = fs::symlink_status(file, ec);
  if (ec || !fs::exists(status)) return EPAS_ERR_FILE_NOT_FOUND;
  if (!fs::is_regular_file(status)) return EPAS_ERR_FILE_INVALID;
  auto size = fs::file_size(file, ec);
  if (ec || size > kMaxFileBytes) return EPAS_ERR_FILE_INVALID;
  std::memset(info, 0, sizeof(EpasFileInfo));
  info->id = fileId;
  info->size = static_cast<uint32_t>(size);
  context->fileOpen = true;
  context->file = file;
  return EPAS_OK;
}

uint32_t epas_Read(void* handle, uint32_t /*flags*/, uint32_t offset, void* buffer, uint32_t size,
                   uint32_t* bytesRead) {
  std::lock_guard lock(gMutex);
  Context* context = Live(handle);
  if (!context || !bytesRead || (!buffer && size)) return EPAS_ERR_INVALID_PARAMETER;
  *bytesRead = 0;
  if (uint32_t ready = DeviceReady(*context)) return ready;
  if (!context->fileOpen) return EPAS_ERR_INVALID_PARAMETER;
  // The whole file is read again on each call. With 10 bytes, offset 4 and size 100, 6 bytes are
  // copied; offset 10 gives 0 bytes and EPAS_OK.
  auto bytes = tessaly::keysim::ReadSmallFile(context->file, kMaxFileBytes);
  if (!bytes) return EPAS_ERR_FILE_NOT_FOUND;
  if (offset > bytes->size()) return EPAS_ERR_INVALID_PARAMETER;
  size_t count = std::min<size_t>(size, bytes->size() - offset);
  if (count) std::memcpy(buffer, bytes->data() + offset, count);
  *bytesRead = static_cast<uint32_t>(count);
  return EPAS_OK;
}

uint32_t epas_CloseFile(void* handle) {
  std::lock_guard lock(gMutex);
  Context* context = Live(handle);
  // Closing the file keeps the verification and the current directory.
  if (!context || !context->fileOpen) return EPAS_ERR_INVALID_PARAMETER;
  context->fileOpen = false;
  context->file.clear();
  return EPAS_OK;
}

uint32_t epas_ResetSecurityState(void* handle, uint32_t /*flags*/) {
  std::lock_guard lock(gMutex);
  Context* context = Live(handle);
  if (!context) return EPAS_ERR_INVALID_PARAMETER;
  // Only the verification is cleared; the next epas_OpenFile needs another epas_Verify.
  context->verified = false;
  return EPAS_OK;
}

}  // extern "C"
