/*
 * Lets a test answer message boxes without a user and check them later. The constructor installs
 * the handler and keeps the one it replaced; the destructor puts that one back.
 */
#pragma once
// Installs a message box handler that records every box and answers questions as told.
#include <mutex>
#include <vector>

#include "platform/message_box.h"

namespace tessaly::test {

class RecordingMessageBoxes {
 public:
  explicit RecordingMessageBoxes(platform::MbAnswer answerToQuestions = platform::MbAnswer::kYes)
      : answer_(answerToQuestions) {
    previous_ = platform::SetMessageBoxHandler([this](const platform::MessageBoxRequest& box) {
      // The lock keeps boxes() from copying the list while a box is being added.
      std::lock_guard lock(mutex_);
      boxes_.push_back(box);
      // An OK-only box always gets kOk; the chosen answer goes to every other kind.
      return box.buttons == platform::MbButtons::kOk ? platform::MbAnswer::kOk : answer_;
    });
  }
  ~RecordingMessageBoxes() { platform::SetMessageBoxHandler(previous_); }
  RecordingMessageBoxes(const RecordingMessageBoxes&) = delete;
  RecordingMessageBoxes& operator=(const RecordingMessageBoxes&) = delete;

  std::vector<platform::MessageBoxRequest> boxes() const {
    std::lock_guard lock(mutex_);
    return boxes_;
  }

 private:
  platform::MbAnswer answer_;
  platform::MessageBoxHandler previous_;
  mutable std::mutex mutex_;
  std::vector<platform::MessageBoxRequest> boxes_;
};

}  // namespace tessaly::test
