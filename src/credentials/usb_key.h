#pragma once
// The ePass1000 key through its vendor libraries (files, PIN, presence), and the PIN age read from a
// GEA 23208 key. The libraries are loaded by absolute path only, never through the search path.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

#include "credentials/key_device.h"
#include "credentials/vendor_api.h"
#include "platform/clock.h"
#include "platform/registry.h"

namespace tessaly::credentials {

// Where the key vendor's installer registers the directory of its libraries (value "Path").
inline constexpr const char* kUsbTokenKey = "SOFTWARE\\USB Token 1000";
inline constexpr const char* kUsbTokenKey32 = "SOFTWARE\\Wow6432Node\\USB Token 1000";
inline constexpr int kMaxPinBytes = 8;

// One object serves several threads, one call at a time; boxes and the PIN prompt are shown
// outside the lock.
class UsbKey final : public KeyDevice {
 public:
  // `geaLibrary`: the absolute path of libGEA23208.so, loaded afresh by each CheckPinAge.
  UsbKey(const platform::Registry& registry, std::filesystem::path geaLibrary, platform::Clock& clock);
  ~UsbKey() override;  // releases the key state
  UsbKey(const UsbKey&) = delete;
  UsbKey& operator=(const UsbKey&) = delete;

  // Loads libEP1KDL20.so and libEP1PK111.so from the registered directory; true once both are.
  bool LoadKeyLibraries() override;
  bool KeyOpened() const override { return keyOpened_; }
  bool RunPinStep() override;
  int ReadKeyFile(uint32_t fileId, std::vector<uint8_t>& buffer) override;

  bool LibrariesLoaded() const { return librariesLoaded_; }
  // Reopens the key: true when a device is open afterwards. A reopen drops the verified PIN.
  bool IsKeyPresent();
  // 0, or a negative error number; -4 for a PIN of more than 8 bytes, which the key never sees.
  int VerifyPin(std::string_view pin);
  // False when a GEA 23208 key's date is unreadable or at least `pinDays` days old (the gateway's
  // decimal "PinDays=" text; 0 or less means no limit). No library, reader or key passes.
  bool CheckPinAge(std::string_view pinDays);
  // Closes the key, unloads the libraries and forgets the verified PIN.
  void ReleaseKeyState();

 private:
  struct EpassApi {
    EpasCreateContextFn createContext = nullptr;
    EpasDeleteContextFn deleteContext = nullptr;
    EpasOpenDeviceFn openDevice = nullptr;
    EpasCloseDeviceFn closeDevice = nullptr;
    EpasOpenFileFn openFile = nullptr;
    EpasCloseFileFn closeFile = nullptr;
    EpasChangeDirFn changeDir = nullptr;
    EpasReadFn read = nullptr;
    EpasVerifyFn verify = nullptr;
    EpasResetSecurityStateFn resetSecurityState = nullptr;
  };

  void OpenKeyLocked();
  void CloseKeyLocked();
  int VerifyPinLocked(std::string_view pin);
  // `message`: the box to show once the lock is let go.
  int ReadKeyFileQuietly(uint32_t fileId, std::vector<uint8_t>& buffer, const char*& message);
  void UnloadLocked();

  mutable std::mutex mutex_;
  platform::Registry registry_;
  std::filesystem::path geaLibrary_;
  platform::Clock& clock_;
  void* epassLibrary_ = nullptr;
  void* pkcs11Library_ = nullptr;
  EpassApi epas_;
  void* context_ = nullptr;  // set while a device is open
  std::atomic<bool> librariesLoaded_{false};
  std::atomic<bool> keyOpened_{false};
};

}  // namespace tessaly::credentials
