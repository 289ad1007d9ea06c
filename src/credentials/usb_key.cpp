/*
 * Drives the key through the epas functions of libEP1KDL20.so, and reads a date record through the
 * HS functions of the GEA library to judge the PIN's age. LoadKeyLibraries must succeed first: it
 * reads the library directory from the registry, loads both libraries by absolute path and fills
 * the epas_ table, and until then the key calls return early. context_ holds the one open device,
 * which OpenKeyLocked replaces, CloseKeyLocked ends, VerifyPinLocked opens on demand and drops
 * after a rejected PIN, and ReadKeyFileQuietly reads through. The public key calls take mutex_ and
 * show boxes or the PIN prompt only after releasing it.
 */
#include "credentials/usb_key.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include "platform/message_box.h"
#include "platform/secret_prompt.h"
#include "platform/wipe.h"

namespace tessaly::credentials {
namespace {

constexpr const char* kEpassLibraryName = "libEP1KDL20.so";
constexpr const char* kPkcs11LibraryName = "libEP1PK111.so";
constexpr uint32_t kGeaDateBytes = 16;
// Turns days into seconds, and caps DecimalDays so the product in CheckPinAge stays within
// int64_t.
constexpr int64_t kSecondsPerDay = 86400;

// The error number of a vendor code: the code negated.
int Negated(uint32_t code) { return code > static_cast<uint32_t>(INT_MAX) ? -INT_MAX : -static_cast<int>(code); }

// Empties a buffer that may hold key material.
void WipeAll(std::vector<uint8_t>& buffer) {
  if (!buffer.empty()) platform::Wipe(buffer.data(), buffer.size());
  buffer.clear();
}

// Loads a library by absolute path only: a bare or relative name would go through the search path.
void* LoadByPath(const std::filesystem::path& path) {
  // A relative path, such as one built on a relative registry value, never reaches dlopen.
  if (!path.is_absolute()) return nullptr;
  return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

template <typename Fn>
bool Resolve(void* library, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(dlsym(library, name));
  return fn != nullptr;
}

// The directory the key vendor registered, native key first.
std::optional<std::filesystem::path> RegisteredLibraryDirectory(const platform::Registry& registry) {
  for (const char* key : {kUsbTokenKey, kUsbTokenKey32}) {
    auto opened = registry.OpenKey(platform::Hive::kLocalMachine, key);
    if (!opened) continue;
    if (auto path = opened->ReadText("Path"); path && !path->empty()) return std::filesystem::path(*path);
  }
  return std::nullopt;
}

// The decimal value of a text, read as far as it goes (leading blanks and a sign allowed; no digits:
// 0), held within what a day count in seconds can bear.
int64_t DecimalDays(std::string_view text) {
  std::string copy(text);
  // strtoll stops at the first non-digit, so "90days" reads 90 and "abc" reads 0.
  long long value = std::strtoll(copy.c_str(), nullptr, 10);
  constexpr long long kMostDays = INT64_MAX / kSecondsPerDay;
  if (value > kMostDays) return kMostDays;
  if (value < -kMostDays) return -kMostDays;
  return value;
}

// A date record's calendar time, read as local time without daylight saving; nothing when the
// record is not a valid date and time.
std::optional<int64_t> DateRecordSeconds(const uint8_t (&bytes)[kGeaDateBytes]) {
  // Field i is bytes 2i (low) and 2i+1 (high); year bytes 0xE8 0x07 give 2024.
  auto field = [&](int i) { return static_cast<unsigned>(bytes[2 * i] | (bytes[2 * i + 1] << 8)); };
  const unsigned year = field(0), month = field(1), dayOfWeek = field(2), day = field(3), hour = field(4),
                 minute = field(5), second = field(6), milliseconds = field(7);
  // ok() rejects month 0 or 13 and days past the month's end, such as February 30; the other
  // fields are checked by hand.
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(year)), std::chrono::month(month),
                                         std::chrono::day(day)};
  // The record's years run to 30827; a larger number would wrap in the calendar type.
  if (year < 1601 || year > 30827 || !date.ok() || dayOfWeek > 6 || hour > 23 || minute > 59 || second > 59 || milliseconds > 999)
    return std::nullopt;
  // Only year to second go into mktime; milliseconds and the day of week are range-checked but do
  // not shape the result.
  std::tm local{};
  local.tm_year = static_cast<int>(year) - 1900;
  local.tm_mon = static_cast<int>(month) - 1;
  local.tm_mday = static_cast<int>(day);
  local.tm_hour = static_cast<int>(hour);
  local.tm_min = static_cast<int>(minute);
  local.tm_sec = static_cast<int>(second);
  local.tm_isdst = 0;  // standard time all year round
  local.tm_wday = -1;  // set by a conversion that succeeds, whatever time it gives
  // mktime's -1 is also a real time one second before the epoch, so failure is detected through
  // the tm_wday sentinel instead.
  std::time_t seconds = std::mktime(&local);
  if (local.tm_wday < 0) return std::nullopt;
  return static_cast<int64_t>(seconds);
}

// The GEA 23208 library for one check, unloaded when it ends.
class GeaLibrary {
 public:
  explicit GeaLibrary(const std::filesystem::path& path) : handle_(LoadByPath(path)) {}
  ~GeaLibrary() {
    if (handle_) dlclose(handle_);
  }
  GeaLibrary(const GeaLibrary&) = delete;
  GeaLibrary& operator=(const GeaLibrary&) = delete;

  bool Resolved() {
    return handle_ && Resolve(handle_, "HSConnectDev", connect) && Resolve(handle_, "HSDisconnectDev", disconnect) &&
           Resolve(handle_, "HSBeginTransaction", begin) && Resolve(handle_, "HSEndTransaction", end) &&
           Resolve(handle_, "HSListReaders", listReaders) && Resolve(handle_, "HSGetDevState", getState) &&
           Resolve(handle_, "HSReadFile", readFile);
  }

  HSConnectDevFn connect = nullptr;
  HSDisconnectDevFn disconnect = nullptr;
  HSBeginTransactionFn begin = nullptr;
  HSEndTransactionFn end = nullptr;
  HSListReadersFn listReaders = nullptr;
  HSGetDevStateFn getState = nullptr;
  HSReadFileFn readFile = nullptr;

 private:
  void* handle_;
};

// kNone: no list, an unreadable reader state, no reader with a key, or no connection; kUnreadable:
// connected but the read failed or came back short; kRead: all 16 bytes.
enum class KeyDate { kNone, kUnreadable, kRead };

// Reads the date record of the first reader holding a key.
KeyDate ReadKeyDate(GeaLibrary& gea, uint8_t (&record)[kGeaDateBytes]) {
  char names[GEA_READER_LIST_BYTES] = {};
  uint32_t length = sizeof names;
  uint32_t count = 0;
  if (gea.listReaders(names, &length, &count) != GEA_OK) return KeyDate::kNone;
  const size_t used = std::min<size_t>(length, sizeof names);
  std::string chosen;
  // Walks the NUL-ended names until an empty one; for "A\0B\0\0" with used 5 it visits A at 0, B
  // at 2, and stops at 4.
  for (size_t at = 0; at < used && names[at] != '\0';) {
    size_t stop = at;
    while (stop < used && names[stop] != '\0') ++stop;
    if (stop == used) break;  // a name without its end is no name
    std::string reader(names + at, stop - at);
    uint32_t state = 0;
    // A state that cannot be read ends the search as though no key were present.
    if (gea.getState(reader.c_str(), &state) != GEA_OK) return KeyDate::kNone;
    if (state == GEA_STATE_KEY_PRESENT) {
      chosen = std::move(reader);
      break;
    }
    at = stop + 1;
  }
  if (chosen.empty()) return KeyDate::kNone;

  void* device = nullptr;
  if (gea.connect(chosen.c_str(), &device) != GEA_OK) return KeyDate::kNone;
  // The statuses of begin, end and disconnect are not checked; end and disconnect run whatever the
  // read gave.
  gea.begin(device);
  uint32_t got = kGeaDateBytes;
  const uint32_t status = gea.readFile(device, GEA_DATE_FILE, 0, record, &got);
  gea.end(device);
  gea.disconnect(device);
  return status == GEA_OK && got == kGeaDateBytes ? KeyDate::kRead : KeyDate::kUnreadable;
}

}  // namespace

UsbKey::UsbKey(const platform::Registry& registry, std::filesystem::path geaLibrary, platform::Clock& clock)
    : registry_(registry), geaLibrary_(std::move(geaLibrary)), clock_(clock) {}

UsbKey::~UsbKey() { ReleaseKeyState(); }

bool UsbKey::LoadKeyLibraries() {
  std::lock_guard lock(mutex_);
  if (librariesLoaded_) return true;
  auto directory = RegisteredLibraryDirectory(registry_);
  if (!directory || !directory->is_absolute()) return false;
  if (!epassLibrary_) {
    epassLibrary_ = LoadByPath(*directory / kEpassLibraryName);
    if (!epassLibrary_) return false;
    // The table is filled in a local and stored in epas_ only once every symbol has resolved.
    EpassApi api;
    if (!Resolve(epassLibrary_, "epas_CreateContext", api.createContext) ||
        !Resolve(epassLibrary_, "epas_DeleteContext", api.deleteContext) ||
        !Resolve(epassLibrary_, "epas_OpenDevice", api.openDevice) ||
        !Resolve(epassLibrary_, "epas_CloseDevice", api.closeDevice) ||
        !Resolve(epassLibrary_, "epas_OpenFile", api.openFile) ||
        !Resolve(epassLibrary_, "epas_CloseFile", api.closeFile) ||
        !Resolve(epassLibrary_, "epas_ChangeDir", api.changeDir) || !Resolve(epassLibrary_, "epas_Read", api.read) ||
        !Resolve(epassLibrary_, "epas_Verify", api.verify) ||
        !Resolve(epassLibrary_, "epas_ResetSecurityState", api.resetSecurityState)) {
      UnloadLocked();
      return false;
    }
    epas_ = api;
  }
  pkcs11Library_ = LoadByPath(*directory / kPkcs11LibraryName);
  if (!pkcs11Library_) {
    // Without its PKCS#11 half the key is of no use: nothing of the pair stays loaded.
    UnloadLocked();
    platform::ShowMessageBox("找不到EP1PK111.LIB.dll库文件！", platform::kApplicationTitle);
    return false;
  }
  librariesLoaded_ = true;
  return true;
}

void UsbKey::CloseKeyLocked() {
  if (!context_) return;
  epas_.resetSecurityState(context_, 0);
  epas_.closeDevice(context_);
  epas_.deleteContext(context_);
  context_ = nullptr;
}

void UsbKey::OpenKeyLocked() {
  CloseKeyLocked();
  keyOpened_ = false;  // a fresh device has not seen the PIN
  void* context = nullptr;
  // On any failure context_ stays null, which IsKeyPresent and RunPinStep read as no key inserted.
  if (epas_.createContext(&context, 0, EPAS_API_VERSION) != EPAS_OK || !context) return;
  if (epas_.openDevice(context, EPAS_OPEN_FIRST_DEVICE, nullptr) != EPAS_OK) {
    epas_.resetSecurityState(context, 0);
    epas_.deleteContext(context);
    return;
  }
  context_ = context;
}

bool UsbKey::IsKeyPresent() {
  std::lock_guard lock(mutex_);
  if (!epassLibrary_) return false;
  OpenKeyLocked();
  return context_ != nullptr;
}

int UsbKey::VerifyPin(std::string_view pin) {
  std::lock_guard lock(mutex_);
  return VerifyPinLocked(pin);
}

int UsbKey::VerifyPinLocked(std::string_view pin) {
  if (!epassLibrary_) return kKeyLibraryNotLoaded;
  if (!context_) {
    void* context = nullptr;
    // A success status with a null context gives kKeyLibraryNotLoaded; a failure status is
    // returned negated.
    if (uint32_t status = epas_.createContext(&context, 0, EPAS_API_VERSION); status != EPAS_OK || !context)
      return status != EPAS_OK ? Negated(status) : kKeyLibraryNotLoaded;
    if (uint32_t status = epas_.openDevice(context, EPAS_OPEN_FIRST_DEVICE, nullptr); status != EPAS_OK) {
      epas_.resetSecurityState(context, 0);
      epas_.deleteContext(context);
      return Negated(status);
    }
    context_ = context;
  }
  // A PIN over kMaxPinBytes is refused before epas_.verify sees it.
  if (pin.size() > static_cast<size_t>(kMaxPinBytes)) return kKeyPinTooLong;
  const uint32_t status = epas_.verify(context_, EPAS_VERIFY_USER_PIN, reinterpret_cast<const uint8_t*>(pin.data()),
                                       static_cast<uint32_t>(pin.size()));
  if (status == EPAS_OK) return 0;
  // A rejected PIN closes the device, so the next attempt starts with a fresh context.
  CloseKeyLocked();
  return Negated(status);
}

// Boxes and the PIN prompt are shown without holding the key's lock: a front-end that answers them
// on its own thread may meanwhile ask the key something itself.
bool UsbKey::RunPinStep() {
  // Loops until a device opens or the user answers anything but OK; the lock is dropped before
  // each box.
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (epassLibrary_) OpenKeyLocked();
      if (context_) break;
    }
    if (platform::ShowMessageBox("您还没有插入USB KEY，请插入USB KEY点击确定!", "提示",
                                 platform::MbButtons::kOkCancel) != platform::MbAnswer::kOk)
      return false;
  }
  // A dismissed prompt ends the step; an empty PIN skips verification and is reported as
  // kKeyPinEmpty.
  std::optional<std::string> pin = platform::AskSecret(platform::SecretKind::kPin);
  if (!pin) return false;
  int result = kKeyPinEmpty;
  if (!pin->empty()) {
    std::lock_guard lock(mutex_);
    result = VerifyPinLocked(*pin);
    // Set under the same lock as the verify, and cleared by OpenKeyLocked on every reopen.
    if (result == 0) keyOpened_ = true;
  }
  platform::Wipe(*pin);
  if (result == 0) return true;
  // A cancel shows no box; other errors show their text and return false whichever button is
  // pressed.
  if (result == kKeyCancelled) return false;
  const std::string text = result == kKeyPinEmpty ? std::string("Pin码不能为空！") : KeyErrorMessage(result);
  platform::ShowMessageBox(text, "提示", platform::MbButtons::kOkCancel);
  return false;
}

int UsbKey::ReadKeyFile(uint32_t fileId, std::vector<uint8_t>& buffer) {
  // Emptied first, so every failure returns with the buffer empty.
  WipeAll(buffer);
  const char* message = nullptr;
  const int result = ReadKeyFileQuietly(fileId, buffer, message);
  if (message) platform::ShowMessageBox(message, platform::kApplicationTitle);
  return result;
}

int UsbKey::ReadKeyFileQuietly(uint32_t fileId, std::vector<uint8_t>& buffer, const char*& message) {
  std::lock_guard lock(mutex_);
  // No library gives 0 bytes silently; no open device also gives 0, but with a message.
  if (!epassLibrary_) return 0;
  if (!context_) {
    message = "USBKEY 没有初始化!";
    return 0;
  }
  if (uint32_t status = epas_.changeDir(context_, EPAS_KEY_DIRECTORY, 0, nullptr); status != EPAS_OK) {
    message = "changedir failed.";
    return Negated(status);
  }
  EpasFileInfo info{};
  if (uint32_t status = epas_.openFile(context_, EPAS_OPEN_BY_ID, fileId, &info, sizeof info); status != EPAS_OK)
    return Negated(status);
  // The size is checked before resize, so a key reporting a huge file cannot force a large
  // allocation.
  if (info.size > kMaxKeyFileBytes) {
    epas_.closeFile(context_);
    return kKeyFileTooLarge;
  }
  buffer.resize(info.size);
  uint32_t count = 0;
  const uint32_t status = epas_.read(context_, 0, 0, buffer.data(), info.size, &count);
  epas_.closeFile(context_);
  if (status != EPAS_OK) {
    WipeAll(buffer);
    message = "dll_read failed.";
    return Negated(status);
  }
  buffer.resize(std::min(count, info.size));
  return static_cast<int>(buffer.size());
}

bool UsbKey::CheckPinAge(std::string_view pinDays) {
  uint8_t record[kGeaDateBytes] = {};
  {
    GeaLibrary gea(geaLibrary_);
    // Without the GEA library or its symbols the check passes; the library is unloaded as gea
    // leaves this block.
    if (!gea.Resolved()) return true;
    switch (ReadKeyDate(gea, record)) {
      case KeyDate::kNone:
        return true;
      case KeyDate::kUnreadable:
        // A key whose date cannot be read fails, unlike a missing reader or key.
        return false;
      case KeyDate::kRead:
        break;
    }
  }
  const std::optional<int64_t> keyDate = DateRecordSeconds(record);
  if (!keyDate) return false;
  const int64_t limitDays = DecimalDays(pinDays);
  const int64_t now = platform::UnixSeconds(clock_);
  // A limit of zero or less, or a key date later than now, passes.
  if (limitDays <= 0 || now <= *keyDate) return true;
  // For "90" the limit is 7776000 seconds, so a date 89 days old passes and one 90 days old fails.
  return now - *keyDate < limitDays * kSecondsPerDay;
}

void UsbKey::UnloadLocked() {
  if (epassLibrary_) dlclose(epassLibrary_);
  if (pkcs11Library_) dlclose(pkcs11Library_);
  epassLibrary_ = nullptr;
  pkcs11Library_ = nullptr;
  epas_ = EpassApi{};
  librariesLoaded_ = false;
}

void UsbKey::ReleaseKeyState() {
  std::lock_guard lock(mutex_);
  // CloseKeyLocked calls into the epas library, so the device is closed only while that library is
  // loaded, and before unloading.
  if (epassLibrary_) CloseKeyLocked();
  UnloadLocked();
  keyOpened_ = false;
}

}  // namespace tessaly::credentials
