#pragma once
// Clears memory that held a secret (a password, a login body) so it does not linger.
#include <string.h>

#include <string>

namespace tessaly::platform {

inline void Wipe(void* data, size_t size) { explicit_bzero(data, size); }
inline void Wipe(std::string& s) {
  explicit_bzero(s.data(), s.size());
  s.clear();
}

}  // namespace tessaly::platform
