/*
 * Routes every message box through one handler shared by all threads, held as a shared pointer
 * under a mutex, while a per-thread cancel token answers boxes without showing them once its work
 * is called off. Show checks the token first, then takes its own reference to the handler, so
 * replacing the handler never waits for or ends an open box.
 */
#include "platform/message_box.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

namespace tessaly::platform {
namespace {

std::mutex g_mutex;
std::shared_ptr<const MessageBoxHandler> g_handler;

thread_local const CancelToken* t_cancel = nullptr;

// A box with only Ok answers Ok, Yes/No answers No, and each box with a Cancel button answers
// Cancel.
MbAnswer ClosedAnswer(const MessageBoxRequest& box) {
  switch (box.buttons) {
    case MbButtons::kOk: return MbAnswer::kOk;
    case MbButtons::kYesNo: return MbAnswer::kNo;
    default: return MbAnswer::kCancel;
  }
}

MbAnswer DefaultAnswer(const MessageBoxRequest& box) {
  std::fprintf(stderr, "[%s] %s\n", box.caption.c_str(), box.text.c_str());
  return ClosedAnswer(box);
}

}  // namespace

bool BoxesCalledOff() { return t_cancel && t_cancel->cancelled(); }

// The destructor restores the previous token, so nested scopes unwind in order.
ScopedBoxesCancelledBy::ScopedBoxesCancelledBy(const CancelToken* cancel) : previous_(t_cancel) { t_cancel = cancel; }
ScopedBoxesCancelledBy::~ScopedBoxesCancelledBy() { t_cancel = previous_; }

MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler) {
  // An empty handler is stored as null so Show falls back to the default; the new one is built
  // before the lock is taken.
  auto next = handler ? std::make_shared<const MessageBoxHandler>(std::move(handler)) : nullptr;
  std::lock_guard lock(g_mutex);
  auto old = std::exchange(g_handler, std::move(next));
  return old ? *old : MessageBoxHandler();
}

namespace {

MbAnswer Show(MessageBoxRequest box) {
  if (BoxesCalledOff()) return ClosedAnswer(box);
  std::shared_ptr<const MessageBoxHandler> handler;
  {
    std::lock_guard lock(g_mutex);
    handler = g_handler;  // held past the lock, so a handler may be swapped while a box is open
  }
  return handler ? (*handler)(box) : DefaultAnswer(box);
}

}  // namespace

MbAnswer ShowMessageBox(std::string_view text, std::string_view caption, MbButtons buttons) {
  return Show({std::string(text), std::string(caption), buttons, false});
}

MbAnswer ShowClosingMessageBox(std::string_view text, std::string_view caption) {
  return Show({std::string(text), std::string(caption), MbButtons::kOk, true});
}

}  // namespace tessaly::platform
