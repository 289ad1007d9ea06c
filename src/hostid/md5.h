#pragma once
// MD5 (RFC 1321), HMAC-MD5 (RFC 2104) and the text forms of a digest.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessaly::hostid {

inline constexpr size_t kMd5DigestSize = 16;

struct Md5Context {
  uint32_t state[4];
  uint32_t count[2];  // message length in bits, low word first
  uint8_t buffer[64];
};

void Md5Init(Md5Context& ctx);
void Md5Update(Md5Context& ctx, const void* data, size_t length);
// Writes the digest and wipes the context.
void Md5Final(Md5Context& ctx, uint8_t digest[kMd5DigestSize]);
void Md5(const void* data, size_t length, uint8_t digest[kMd5DigestSize]);

// Lower-case hexadecimal, two digits a byte, high nibble first.
std::string HexText(const uint8_t* bytes, size_t length);

class CMD5 {
 public:
  // Hex text of the MD5 of the text's bytes.
  static std::string HexDigest(std::string_view text);
  // Hex text of the MD5 of the text in the OEM code page (GBK); characters it lacks hash as '?'.
  static std::string HexDigestOem(std::string_view utf8Text);
  // The MD5 of the fixed certificate-binding text; sets `length` to 16 and returns 0.
  static int SignMaterialDigest(uint8_t digest[kMd5DigestSize], unsigned int& length);
};

// The text whose digest the certificate-binding signature signs.
inline constexpr std::string_view kSignMaterial =
    "Pzmc dk Fmzqzk UXO sqwjxf qanctjhtuoor kxgrhmmx sign material for certificate & private key bind check!";

// HMAC-MD5 of `length` message bytes under a 16-byte key. Always true.
bool HmacMd5(const uint8_t key[kMd5DigestSize], const void* message, size_t length, uint8_t digest[kMd5DigestSize]);

// Writes the 24-character Base64 text of a 16-byte digest (no terminator) and returns 24.
int Base64Digest(const uint8_t digest[kMd5DigestSize], char* out);

}  // namespace tessaly::hostid
