#pragma once
// The binding signature: RSA PKCS#1 v1.5 over the MD5 of the sign material, most significant byte
// first. Made by OpenSSL for keys held in memory, checked against the certificate before it goes out.
#include <openssl/evp.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tessaly::credentials {

// Keys above 2048 bits give longer signatures than the gateway takes.
inline constexpr size_t kMaxSignatureBytes = 256;

// The DER DigestInfo of MD5 over the sign material: what a token signs with CKM_RSA_PKCS.
std::vector<uint8_t> SignMaterialDigestInfo();

// Signs the binding with `key`; nothing for a key that is not RSA, a signature over
// kMaxSignatureBytes, or a failure.
std::optional<std::vector<uint8_t>> SignBinding(EVP_PKEY* key);

// True when `signature` is the binding signature of the public key of the certificate (DER).
bool VerifyBinding(std::span<const uint8_t> certificateDer, std::span<const uint8_t> signature);

}  // namespace tessaly::credentials
