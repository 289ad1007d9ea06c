#pragma once
// A desktop without a Secret Service: nothing is kept.
#include "platform/secret_store.h"

namespace tessaly::test {

class NoSecrets : public platform::SecretStore {
 public:
  bool Store(std::string_view, std::string_view, std::string_view) override { return false; }
  std::optional<std::string> Lookup(std::string_view, std::string_view) override { return std::nullopt; }
  void Clear(std::string_view, std::string_view) override {}
};

}  // namespace tessaly::test
