#pragma once
// The wrapped Base64 text the gateway reads certificates and signatures in.
#include <cstdint>
#include <span>
#include <string>

namespace tessaly::credentials {

// RFC 4648 Base64 with "=" fill; CR LF after every 76 characters and always one at the end (so an
// input of a multiple of 57 bytes ends in two). Empty input gives an empty text.
std::string Base64Text(std::span<const uint8_t> bytes);

}  // namespace tessaly::credentials
