/*
 * Keeps one process-wide prompt handler as a shared_ptr to const behind a mutex. AskSecret copies
 * the pointer under the lock and calls the handler outside it, so a slow prompt never blocks
 * SetSecretPromptHandler and a handler replaced meanwhile stays alive until its call returns.
 */
#include "platform/secret_prompt.h"

#include <memory>
#include <mutex>
#include <utility>

#include "platform/message_box.h"

namespace tessaly::platform {
namespace {

std::mutex g_mutex;
std::shared_ptr<const SecretPromptHandler> g_handler;

}  // namespace

SecretPromptHandler SetSecretPromptHandler(SecretPromptHandler handler) {
  // An empty function is stored as no handler, so AskSecret then answers nothing.
  auto next = handler ? std::make_shared<const SecretPromptHandler>(std::move(handler)) : nullptr;
  std::lock_guard lock(g_mutex);
  auto old = std::exchange(g_handler, std::move(next));
  return old ? *old : SecretPromptHandler();
}

SecretRequest SecretRequestFor(SecretKind kind) {
  SecretRequest request;
  request.kind = kind;
  if (kind == SecretKind::kPin) {
    request.caption = "请输入用户PIN码";
    request.prompt = "请输入用户PIN码：";
  } else {
    request.caption = "请输入私钥输密码";
    request.prompt = "为私钥输入密码：";
  }
  return request;
}

std::optional<std::string> AskSecret(SecretKind kind) {
  if (BoxesCalledOff()) return std::nullopt;
  std::shared_ptr<const SecretPromptHandler> handler;
  {
    std::lock_guard lock(g_mutex);
    handler = g_handler;
  }
  if (!handler) return std::nullopt;
  return (*handler)(SecretRequestFor(kind));
}

}  // namespace tessaly::platform
