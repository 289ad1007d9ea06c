#pragma once
// Message boxes, shown by whichever front-end runs. Any layer may show one; the front-end installs
// the handler that draws it (and brings it to its own thread), tests install a recording one.
#include <functional>
#include <string>
#include <string_view>

#include "platform/cancel.h"

namespace tessaly::platform {

// The application's own title, for boxes without a caption of their own.
inline constexpr const char* kApplicationTitle = "Tessaly";

enum class MbButtons { kOk, kOkCancel, kYesNo, kYesNoCancel, kRetryCancel };
enum class MbAnswer { kOk, kCancel, kYes, kNo, kRetry };

struct MessageBoxRequest {
  std::string text;
  std::string caption;
  MbButtons buttons = MbButtons::kOk;
  bool closesItself = false;  // a warning that answers Yes by itself within 3 s if nobody does
};

using MessageBoxHandler = std::function<MbAnswer(const MessageBoxRequest&)>;

// Installs `handler` for every thread and returns the one it replaces. An empty handler restores
// the default, which writes the message to standard error and answers as a closed box would
// (No or Cancel to a question).
MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler);

MbAnswer ShowMessageBox(std::string_view text, std::string_view caption, MbButtons buttons = MbButtons::kOk);
// A box that closes itself with Yes within 3 s (the connection handler's "警告" and "提示!").
MbAnswer ShowClosingMessageBox(std::string_view text, std::string_view caption);

// While it lives, boxes this thread asks for after `cancel` was called off are not shown: they
// answer as a closed box would. Work that was called off has nothing left to tell or ask.
// Questions shown by other means ask BoxesCalledOff() first.
bool BoxesCalledOff();

class ScopedBoxesCancelledBy {
 public:
  explicit ScopedBoxesCancelledBy(const CancelToken* cancel);
  ~ScopedBoxesCancelledBy();
  ScopedBoxesCancelledBy(const ScopedBoxesCancelledBy&) = delete;
  ScopedBoxesCancelledBy& operator=(const ScopedBoxesCancelledBy&) = delete;

 private:
  const CancelToken* previous_;
};

}  // namespace tessaly::platform
