#pragma once
// Questions for a secret (a key's PIN, a private key's password), asked by whichever front-end runs
// without echoing what is typed. Like message boxes, the front-end installs the handler; callers
// ask from a worker and get the text, or nothing when the user cancelled or nobody can be asked.
// The caller wipes the answer once used.
#include <functional>
#include <optional>
#include <string>

namespace tessaly::platform {

enum class SecretKind { kPin, kKeyPassword };

struct SecretRequest {
  SecretKind kind = SecretKind::kPin;
  std::string caption;  // the window's title
  std::string prompt;   // the label before the field
};

using SecretPromptHandler = std::function<std::optional<std::string>(const SecretRequest&)>;

// Installs `handler` for every thread and returns the one it replaces. Without one every question
// counts as cancelled.
SecretPromptHandler SetSecretPromptHandler(SecretPromptHandler handler);

// Asks for the secret of `kind` with its caption and prompt. Work that was called off (see
// ScopedBoxesCancelledBy) asks nobody: cancelled.
std::optional<std::string> AskSecret(SecretKind kind);

// The caption and prompt of each kind.
SecretRequest SecretRequestFor(SecretKind kind);

}  // namespace tessaly::platform
