/*
 * Implements MD5 and HMAC-MD5 on a small streaming context, plus hexadecimal and Base64 text forms
 * of a 16-byte digest. Md5Init, Md5Update and Md5Final must run in that order on one Md5Context:
 * Update keeps the running bit count and up to 63 unprocessed bytes in the context, feeds whole
 * 64-byte blocks to Transform, and Final pads, appends the length and wipes the context. Md5,
 * HmacMd5 and the CMD5 helpers are built on that sequence, and HexText and Base64Digest format the
 * resulting bytes.
 */
#include "hostid/md5.h"

#include <cstring>

#include "platform/textconv.h"
#include "platform/wipe.h"

namespace tessaly::hostid {
namespace {

// Assembles a word little-endian, as MD5 reads its input: bytes 01 02 03 04 give 0x04030201.
inline uint32_t Load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// The inverse of Load32, used for the length field and the digest output.
inline void Store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Every shift amount passed in by the steps below lies between 4 and 23, so neither shift here
// reaches 32.
inline uint32_t Rotl(uint32_t x, int s) { return x << s | x >> (32 - s); }

// The four round functions in forms with short dependency chains; G adds its two halves,
// which never share a set bit.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// One step adds the round function, a message word and a constant into `a`, rotates, then adds
// `b`; the steps rotate the roles of a, b, c and d.
#define MD5_STEP(f, a, b, c, d, k, t, s)  \
  a += f(b, c, d) + X[k] + (t);           \
  a = Rotl(a, s) + (b)
#define MD5_STEP_G(a, b, c, d, k, t, s)                     \
  a += ((b) & (d)) + ((c) & ~(d)) + X[k] + (t);             \
  a = Rotl(a, s) + (b)

// Processes `blocks` whole 64-byte blocks from `data` into `state`; zero blocks leaves the state
// unchanged.
void Transform(uint32_t state[4], const uint8_t* data, size_t blocks) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (; blocks > 0; --blocks, data += 64) {
    uint32_t X[16];
    for (int i = 0; i < 16; ++i) X[i] = Load32(data + 4 * i);
    // The block's starting state, added back after the 64 steps.
    const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;

    // Round one takes the message words in order 0 to 15.
    MD5_STEP(MD5_F, a, b, c, d, 0, 0xd76aa478, 7);
    MD5_STEP(MD5_F, d, a, b, c, 1, 0xe8c7b756, 12);
    MD5_STEP(MD5_F, c, d, a, b, 2, 0x242070db, 17);
    MD5_STEP(MD5_F, b, c, d, a, 3, 0xc1bdceee, 22);
    MD5_STEP(MD5_F, a, b, c, d, 4, 0xf57c0faf, 7);
    MD5_STEP(MD5_F, d, a, b, c, 5, 0x4787c62a, 12);
    MD5_STEP(MD5_F, c, d, a, b, 6, 0xa8304613, 17);
    MD5_STEP(MD5_F, b, c, d, a, 7, 0xfd469501, 22);
    MD5_STEP(MD5_F, a, b, c, d, 8, 0x698098d8, 7);
    MD5_STEP(MD5_F, d, a, b, c, 9, 0x8b44f7af, 12);
    MD5_STEP(MD5_F, c, d, a, b, 10, 0xffff5bb1, 17);
    MD5_STEP(MD5_F, b, c, d, a, 11, 0x895cd7be, 22);
    MD5_STEP(MD5_F, a, b, c, d, 12, 0x6b901122, 7);
    MD5_STEP(MD5_F, d, a, b, c, 13, 0xfd987193, 12);
    MD5_STEP(MD5_F, c, d, a, b, 14, 0xa679438e, 17);
    MD5_STEP(MD5_F, b, c, d, a, 15, 0x49b40821, 22);

    // Round two takes the words starting at 1 and stepping by 5 modulo 16.
    MD5_STEP_G(a, b, c, d, 1, 0xf61e2562, 5);
    MD5_STEP_G(d, a, b, c, 6, 0xc040b340, 9);
    MD5_STEP_G(c, d, a, b, 11, 0x265e5a51, 14);
    MD5_STEP_G(b, c, d, a, 0, 0xe9b6c7aa, 20);
    MD5_STEP_G(a, b, c, d, 5, 0xd62f105d, 5);
    MD5_STEP_G(d, a, b, c, 10, 0x02441453, 9);
    MD5_STEP_G(c, d, a, b, 15, 0xd8a1e681, 14);
    MD5_STEP_G(b, c, d, a, 4, 0xe7d3fbc8, 20);
    MD5_STEP_G(a, b, c, d, 9, 0x21e1cde6, 5);
    MD5_STEP_G(d, a, b, c, 14, 0xc33707d6, 9);
    MD5_STEP_G(c, d, a, b, 3, 0xf4d50d87, 14);
    MD5_STEP_G(b, c, d, a, 8, 0x455a14ed, 20);
    MD5_STEP_G(a, b, c, d, 13, 0xa9e3e905, 5);
    MD5_STEP_G(d, a, b, c, 2, 0xfcefa3f8, 9);
    MD5_STEP_G(c, d, a, b, 7, 0x676f02d9, 14);
    MD5_STEP_G(b, c, d, a, 12, 0x8d2a4c8a, 20);

    // Round three starts at 5 and steps by 3.
    MD5_STEP(MD5_H, a, b, c, d, 5, 0xfffa3942, 4);
    MD5_STEP(MD5_H, d, a, b, c, 8, 0x8771f681, 11);
    MD5_STEP(MD5_H, c, d, a, b, 11, 0x6d9d6122, 16);
    MD5_STEP(MD5_H, b, c, d, a, 14, 0xfde5380c, 23);
    MD5_STEP(MD5_H, a, b, c, d, 1, 0xa4beea44, 4);
    MD5_STEP(MD5_H, d, a, b, c, 4, 0x4bdecfa9, 11);
    MD5_STEP(MD5_H, c, d, a, b, 7, 0xf6bb4b60, 16);
    MD5_STEP(MD5_H, b, c, d, a, 10, 0xbebfbc70, 23);
    MD5_STEP(MD5_H, a, b, c, d, 13, 0x289b7ec6, 4);
    MD5_STEP(MD5_H, d, a, b, c, 0, 0xeaa127fa, 11);
    MD5_STEP(MD5_H, c, d, a, b, 3, 0xd4ef3085, 16);
    MD5_STEP(MD5_H, b, c, d, a, 6, 0x04881d05, 23);
    MD5_STEP(MD5_H, a, b, c, d, 9, 0xd9d4d039, 4);
    MD5_STEP(MD5_H, d, a, b, c, 12, 0xe6db99e5, 11);
    MD5_STEP(MD5_H, c, d, a, b, 15, 0x1fa27cf8, 16);
    MD5_STEP(MD5_H, b, c, d, a, 2, 0xc4ac5665, 23);

    // Round four starts at 0 and steps by 7.
    MD5_STEP(MD5_I, a, b, c, d, 0, 0xf4292244, 6);
    MD5_STEP(MD5_I, d, a, b, c, 7, 0x432aff97, 10);
    MD5_STEP(MD5_I, c, d, a, b, 14, 0xab9423a7, 15);
    MD5_STEP(MD5_I, b, c, d, a, 5, 0xfc93a039, 21);
    MD5_STEP(MD5_I, a, b, c, d, 12, 0x655b59c3, 6);
    MD5_STEP(MD5_I, d, a, b, c, 3, 0x8f0ccc92, 10);
    MD5_STEP(MD5_I, c, d, a, b, 10, 0xffeff47d, 15);
    MD5_STEP(MD5_I, b, c, d, a, 1, 0x85845dd1, 21);
    MD5_STEP(MD5_I, a, b, c, d, 8, 0x6fa87e4f, 6);
    MD5_STEP(MD5_I, d, a, b, c, 15, 0xfe2ce6e0, 10);
    MD5_STEP(MD5_I, c, d, a, b, 6, 0xa3014314, 15);
    MD5_STEP(MD5_I, b, c, d, a, 13, 0x4e0811a1, 21);
    MD5_STEP(MD5_I, a, b, c, d, 4, 0xf7537e82, 6);
    MD5_STEP(MD5_I, d, a, b, c, 11, 0xbd3af235, 10);
    MD5_STEP(MD5_I, c, d, a, b, 2, 0x2ad7d2bb, 15);
    MD5_STEP(MD5_I, b, c, d, a, 9, 0xeb86d391, 21);

    // The feed-forward: without it the block function could be inverted.
    a += a0;
    b += b0;
    c += c0;
    d += d0;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

#undef MD5_F
#undef MD5_H
#undef MD5_I
#undef MD5_STEP
#undef MD5_STEP_G


}  // namespace

// The standard initial chaining values, and a message length of zero.
void Md5Init(Md5Context& ctx) {
  ctx.state[0] = 0x67452301;
  ctx.state[1] = 0xefcdab89;
  ctx.state[2] = 0x98badcfe;
  ctx.state[3] = 0x10325476;
  ctx.count[0] = ctx.count[1] = 0;
}

// Bytes already held in the buffer come from the bit count: after 70 bytes the count is 560, so
// used is 560/8 mod 64 = 6.
void Md5Update(Md5Context& ctx, const void* data, size_t length) {
  const auto* in = static_cast<const uint8_t*>(data);
  size_t used = (ctx.count[0] >> 3) & 63;
  // The count is joined into 64 bits so the carry from the low word reaches the high word.
  uint64_t bits = (static_cast<uint64_t>(ctx.count[1]) << 32 | ctx.count[0]) + (static_cast<uint64_t>(length) << 3);
  ctx.count[0] = static_cast<uint32_t>(bits);
  ctx.count[1] = static_cast<uint32_t>(bits >> 32);

  // A partly filled buffer is topped up first; when the new bytes still do not complete it, they
  // are only stored.
  if (used > 0) {
    size_t take = 64 - used;
    if (length < take) {
      std::memcpy(ctx.buffer + used, in, length);
      return;
    }
    std::memcpy(ctx.buffer + used, in, take);
    Transform(ctx.state, ctx.buffer, 1);
    in += take;
    length -= take;
  }
  // Whole blocks straight from the caller's bytes.
  Transform(ctx.state, in, length / 64);
  in += length / 64 * 64;
  // The 0 to 63 leftover bytes wait in the buffer for the next update or for Md5Final.
  std::memcpy(ctx.buffer, in, length % 64);
}

// The length is captured before padding, because the padding's own Md5Update calls also advance
// the count.
void Md5Final(Md5Context& ctx, uint8_t digest[kMd5DigestSize]) {
  uint8_t lengthBytes[8];
  Store32(lengthBytes, ctx.count[0]);
  Store32(lengthBytes + 4, ctx.count[1]);
  size_t used = (ctx.count[0] >> 3) & 63;
  static const uint8_t kPadding[64] = {0x80};
  // Padding is 0x80 then zeros, to 56 bytes modulo 64: with 10 bytes held it adds 46; with 60 held
  // it adds 60, reaching 120, so the length field then completes a second block.
  Md5Update(ctx, kPadding, used < 56 ? 56 - used : 120 - used);
  Md5Update(ctx, lengthBytes, 8);
  for (int i = 0; i < 4; ++i) Store32(digest + 4 * i, ctx.state[i]);
  platform::Wipe(&ctx, sizeof ctx);
}

// One-shot form over a context on the stack.
void Md5(const void* data, size_t length, uint8_t digest[kMd5DigestSize]) {
  Md5Context ctx;
  Md5Init(ctx);
  Md5Update(ctx, data, length);
  Md5Final(ctx, digest);
}

// Each byte becomes two digits, high nibble first: 0xA7 gives "a7".
std::string HexText(const uint8_t* bytes, size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(length * 2, '\0');
  for (size_t i = 0; i < length; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

std::string CMD5::HexDigest(std::string_view text) {
  uint8_t digest[kMd5DigestSize];
  Md5(text.data(), text.size(), digest);
  return HexText(digest, sizeof digest);
}

// The converted copy is hashed and then wiped; only the hex text leaves the function.
std::string CMD5::HexDigestOem(std::string_view utf8Text) {
  platform::Converted oem = platform::Utf8ToOem(utf8Text);
  std::string hex = HexDigest(oem.text);
  platform::Wipe(oem.text.data(), oem.text.size());  // it is a password's form
  return hex;
}

// Always succeeds; the digest is computed afresh on each call.
int CMD5::SignMaterialDigest(uint8_t digest[kMd5DigestSize], unsigned int& length) {
  Md5(kSignMaterial.data(), kSignMaterial.size(), digest);
  length = kMd5DigestSize;
  return 0;
}

// Inner hash over (key XOR 0x36 pad) then the message, outer hash over (key XOR 0x5c pad) then the
// inner digest; the key fills the first 16 pad bytes and the remaining 48 keep the bare pad value.
bool HmacMd5(const uint8_t key[kMd5DigestSize], const void* message, size_t length, uint8_t digest[kMd5DigestSize]) {
  uint8_t pad[64];
  uint8_t inner[kMd5DigestSize];
  Md5Context ctx;

  std::memset(pad, 0x36, sizeof pad);
  for (size_t i = 0; i < kMd5DigestSize; ++i) pad[i] ^= key[i];
  Md5Init(ctx);
  Md5Update(ctx, pad, sizeof pad);
  Md5Update(ctx, message, length);
  Md5Final(ctx, inner);

  std::memset(pad, 0x5c, sizeof pad);
  for (size_t i = 0; i < kMd5DigestSize; ++i) pad[i] ^= key[i];
  Md5Init(ctx);
  Md5Update(ctx, pad, sizeof pad);
  Md5Update(ctx, inner, sizeof inner);
  Md5Final(ctx, digest);

  // The keyed pads and the inner digest are wiped before returning.
  platform::Wipe(pad, sizeof pad);
  platform::Wipe(inner, sizeof inner);
  return true;
}

// Fifteen bytes form five 3-byte groups and 20 characters; the sixteenth byte yields two more
// characters and "==", 24 in all.
int Base64Digest(const uint8_t digest[kMd5DigestSize], char* out) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  int n = 0;
  for (size_t i = 0; i < 15; i += 3) {
    uint32_t group = static_cast<uint32_t>(digest[i]) << 16 | static_cast<uint32_t>(digest[i + 1]) << 8 | digest[i + 2];
    out[n++] = kAlphabet[group >> 18 & 63];
    out[n++] = kAlphabet[group >> 12 & 63];
    out[n++] = kAlphabet[group >> 6 & 63];
    out[n++] = kAlphabet[group & 63];
  }
  // The last byte's top six bits, then its low two bits shifted up: 0xFF gives '/' (63) and 'w'
  // (48).
  out[n++] = kAlphabet[digest[15] >> 2];
  out[n++] = kAlphabet[(digest[15] & 3) << 4];
  out[n++] = '=';
  out[n++] = '=';
  return n;
}

}  // namespace tessaly::hostid
