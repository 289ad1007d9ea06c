#pragma once
// The USB key whose files hold a certificate and its private key, as the key-file path uses it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessaly::credentials {

// Error numbers of the key operations: the key library's code negated, and the client's own.
inline constexpr int kKeyPinTooLong = -4;
inline constexpr int kKeyFileNotFound = -10;
inline constexpr int kKeyFileTooLarge = -33;
inline constexpr int kKeyCancelled = -34;
inline constexpr int kKeyLibraryNotLoaded = -35;
inline constexpr int kKeyPinEmpty = -9999;
inline constexpr size_t kMaxKeyFileBytes = 4096;

// The text of an error number (the key library's code negated); nothing for a number the table
// lacks.
std::optional<std::string> KeyErrorText(int number);
// The text to show for an error number: the table's, else "未知错误".
std::string KeyErrorMessage(int number);

class KeyDevice {
 public:
  virtual ~KeyDevice() = default;
  // Loads the key libraries unless they are; false when they cannot be.
  virtual bool LoadKeyLibraries() = 0;
  // The PIN has been verified since the key was last opened by the PIN step.
  virtual bool KeyOpened() const = 0;
  // Waits for the key, asks the PIN and verifies it, with the step's own messages. True when
  // verified.
  virtual bool RunPinStep() = 0;
  // Reads key file `fileId` of the key's directory into `buffer` (replacing its content): the number
  // of bytes read, 0 when nothing could be read, or a negative error number. The caller wipes it.
  virtual int ReadKeyFile(uint32_t fileId, std::vector<uint8_t>& buffer) = 0;
};

}  // namespace tessaly::credentials
