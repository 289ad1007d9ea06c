#pragma once
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/secret_store.h"

namespace tessaly::test {

// A Secret Service in memory; `available` false stands for a desktop without one.
class MemorySecrets : public platform::SecretStore {
 public:
  bool available = true;
  std::map<std::pair<std::string, std::string>, std::string> kept;

  bool Store(std::string_view g, std::string_view a, std::string_view p) override {
    std::lock_guard lock(mutex);
    if (!available) return false;
    kept[{std::string(g), std::string(a)}] = p;
    return true;
  }
  std::optional<std::string> Lookup(std::string_view g, std::string_view a) override {
    std::lock_guard lock(mutex);
    auto it = kept.find({std::string(g), std::string(a)});
    if (!available || it == kept.end()) return std::nullopt;
    return it->second;
  }
  void Clear(std::string_view g, std::string_view a) override {
    std::lock_guard lock(mutex);
    kept.erase({std::string(g), std::string(a)});
  }
  std::mutex mutex;  // the client may keep secrets from a worker
};

}  // namespace tessaly::test
