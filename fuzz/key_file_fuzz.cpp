// Any bytes as the files of a USB key (key file 1, then "\n--file0--\n" and key file 0): detection
// and the key-file path never crash, read past a file or leak, and they either give both texts or
// neither.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "credentials/key_files.h"
#include "platform/message_box.h"
#include "platform/secret_prompt.h"

namespace {

using namespace tessaly;

// A key device whose files come from the fuzz input: file 1 is always present, and file 0 only
// when the separator was found.
class FuzzKey : public credentials::KeyDevice {
 public:
  FuzzKey(std::string_view file1, std::optional<std::string_view> file0) : file1_(file1), file0_(file0) {}
  bool LoadKeyLibraries() override { return true; }
  bool KeyOpened() const override { return true; }
  bool RunPinStep() override { return true; }
  // Clears the buffer first, returns kKeyFileNotFound for an absent file and kKeyFileTooLarge
  // above kMaxKeyFileBytes, and otherwise copies the file and returns its length.
  int ReadKeyFile(uint32_t fileId, std::vector<uint8_t>& buffer) override {
    buffer.clear();
    const std::optional<std::string_view> file = fileId == 1 ? std::optional(file1_) : file0_;
    if (!file) return credentials::kKeyFileNotFound;
    if (file->size() > credentials::kMaxKeyFileBytes) return credentials::kKeyFileTooLarge;
    buffer.assign(file->begin(), file->end());
    return static_cast<int>(file->size());
  }

 private:
  // Views into the fuzz data, so a FuzzKey must not outlive the call that made it.
  std::string_view file1_;
  std::optional<std::string_view> file0_;
};

}  // namespace

// Message boxes answer OK and secret prompts answer "x" at once, so the key-file path runs without
// a user.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::SetMessageBoxHandler([](const platform::MessageBoxRequest&) { return platform::MbAnswer::kOk; });
  platform::SetSecretPromptHandler([](const platform::SecretRequest&) { return std::optional<std::string>("x"); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr std::string_view kSeparator = "\n--file0--\n";
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Without the separator, split is npos and substr keeps every byte as file 1;
  // "ab\n--file0--\ncd" gives file 1 "ab" and file 0 "cd".
  const size_t split = bytes.find(kSeparator);
  const std::string_view file1 = bytes.substr(0, split);
  std::optional<std::string_view> file0;
  if (split != std::string_view::npos) file0 = bytes.substr(split + kSeparator.size());

  const auto kind = credentials::DetectKeyFile(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(file1.data()), file1.size()));
  FuzzKey key(file1, file0);
  credentials::KeyFileState state;
  std::string certificateText, signatureText;
  const bool loaded = credentials::LoadKeyCredentials(key, state, certificateText, signatureText);
  // Loading succeeds exactly when both texts are non-empty, a failure leaves both empty, a success
  // needs a recognised kind, and a PEM certificate text must appear verbatim in file 1.
  if (loaded != (!certificateText.empty() && !signatureText.empty())) std::abort();
  if (!loaded && (!certificateText.empty() || !signatureText.empty())) std::abort();
  if (loaded && kind == credentials::KeyFileKind::kUnknown) std::abort();
  if (loaded && kind == credentials::KeyFileKind::kPem && file1.find(certificateText) == std::string_view::npos)
    std::abort();
  return 0;
}
