#pragma once
#include <map>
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
    if (!available) return false;
    kept[{std::string(g), std::string(a)}] = p;
    return true;
  }
  std::optional<std::string> Lookup(std::string_view g, std::string_view a) override {
    auto it = kept.find({std::string(g), std::string(a)});
    if (!available || it == kept.end()) return std::nullopt;
    return it->second;
  }
  void Clear(std::string_view g, std::string_view a) override { kept.erase({std::string(g), std::string(a)}); }
};

}  // namespace tessaly::test
