/*
 * Checks the MD5 digest against known answers, including the lengths where padding spills into
 * another block, then the streaming form, the digest of kSignMaterial, the GBK-converting
 * HexDigestOem, HMAC-MD5 with a 16-byte key and the 24-character Base64 form of a digest. Md5Hex
 * and HexText give lowercase hex for comparison. Md5Init, Md5Update and Md5Final are called in
 * that order on one context, and Md5Final leaves the context all zero.
 */
#include "hostid/md5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace tessaly::hostid {
namespace {

std::string Md5Hex(std::string_view s) {
  uint8_t d[kMd5DigestSize];
  Md5(s.data(), s.size(), d);
  return HexText(d, sizeof d);
}

TEST(Md5, KnownAnswers) {
  struct Case {
    std::string message;
    const char* hex;
  };
  const Case cases[] = {
      // RFC 1321 test suite
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      // where the padding needs one block or two
      {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
      {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
      {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
      {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
      {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
      {std::string(119, 'a'), "8a7bd0732ed6a28ce75f6dabc90e1613"},
      {std::string(120, 'a'), "5f61c0ccad4cac44c75ff505e1f1e537"},
  };
  // A 55-byte message still fits its 0x80 byte and 8-byte length in one 64-byte block (55 + 1 + 8
  // = 64) while 56 needs a second, and 119 and 120 cross the same line one block later; the free
  // function and CMD5::HexDigest must agree on each.
  for (const auto& c : cases) {
    EXPECT_EQ(Md5Hex(c.message), c.hex) << "length " << c.message.size();
    EXPECT_EQ(CMD5::HexDigest(c.message), c.hex);
  }
}

TEST(Md5, PiecewiseEqualsWhole) {
  std::vector<uint8_t> message(1000);
  // Bytes are i*7+3 modulo 256, so the message is not one repeated character.
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i * 7 + 3);
  const char* expected = "10046f077f2082ac19676b8079f1cb1a";
  // Piece sizes fall below, on and above the 64-byte block, so Md5Update must carry partial blocks
  // across calls.
  for (size_t piece : {1, 3, 55, 63, 64, 65, 127, 500, 1000}) {
    Md5Context ctx;
    Md5Init(ctx);
    for (size_t at = 0; at < message.size(); at += piece)
      Md5Update(ctx, message.data() + at, std::min(piece, message.size() - at));
    uint8_t d[kMd5DigestSize];
    Md5Final(ctx, d);
    EXPECT_EQ(HexText(d, sizeof d), expected) << "pieces of " << piece;
    Md5Context zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof ctx), 0) << "finishing wipes the context";
  }
}

TEST(Md5, SignMaterial) {
  // SignMaterialDigest returns 0 and sets the length to the 16 digest bytes.
  EXPECT_EQ(kSignMaterial.size(), 103u);
  uint8_t d[kMd5DigestSize];
  unsigned int length = 0;
  EXPECT_EQ(CMD5::SignMaterialDigest(d, length), 0);
  EXPECT_EQ(length, 16u);
  EXPECT_EQ(HexText(d, sizeof d), "0b23b3dff48dd6feb2286256d8415fa1");
}

TEST(Md5, HexDigestOemHashesTheGbkForm) {
  // ASCII and empty text have the same bytes in GBK, so the OEM digest equals the plain one.
  EXPECT_EQ(CMD5::HexDigestOem("abc"), CMD5::HexDigest("abc"));
  EXPECT_EQ(CMD5::HexDigestOem(""), CMD5::HexDigest(""));
  EXPECT_EQ(CMD5::HexDigestOem("提示"), "51ba62916de2fdbf5aa63ecca8de02ca");  // MD5 of CC E1 CA BE
  EXPECT_EQ(CMD5::HexDigestOem("提示"), CMD5::HexDigest("\xCC\xE1\xCA\xBE"));
  EXPECT_EQ(CMD5::HexDigestOem("a😀b"), CMD5::HexDigest("a?b")) << "no form in GBK: the default character";
}

TEST(HmacMd5, KnownAnswers) {
  struct Case {
    std::vector<uint8_t> key;  // zero-extended to 16 bytes, as a short HMAC key is
    std::string message;
    const char* hex;
  };
  const Case cases[] = {
      // RFC 2104 vectors
      {std::vector<uint8_t>(16, 0x0b), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {{'J', 'e', 'f', 'e'}, "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {std::vector<uint8_t>(16, 0xAA), std::string(50, '\xDD'), "56be34521d144c88dbb8c733f0e8b3f6"},
      // empty message, and one longer than a block
      {{}, "", "74e6f7298a9c2d168935f58c001bad88"},
      {std::vector<uint8_t>(16, 0x01), std::string(200, 'x'), "dab274d00c2e838b39af95ddbb6196a8"},
  };
  for (const auto& c : cases) {
    // Keys are zero-padded into 16 bytes; HMAC itself zero-pads keys shorter than its 64-byte
    // block, so Jefe and the empty key still give the standard results.
    uint8_t key[16] = {};
    std::copy(c.key.begin(), c.key.end(), key);
    uint8_t d[kMd5DigestSize];
    EXPECT_TRUE(HmacMd5(key, c.message.data(), c.message.size(), d));
    EXPECT_EQ(HexText(d, sizeof d), c.hex);
  }
}

TEST(Base64Digest, AlwaysTwentyFourCharacters) {
  struct Case {
    std::vector<uint8_t> digest;
    const char* text;
  };
  std::vector<uint8_t> emptyMd5(16);
  Md5("", 0, emptyMd5.data());
  std::vector<uint8_t> counting(16);
  for (int i = 0; i < 16; ++i) counting[i] = static_cast<uint8_t>(i);
  const Case cases[] = {
      {emptyMd5, "1B2M2Y8AsgTpgAmY7PhCfg=="},
      {counting, "AAECAwQFBgcICQoLDA0ODw=="},
      {std::vector<uint8_t>(16, 0xFF), "/////////////////////w=="},
      {std::vector<uint8_t>(16, 0x00), "AAAAAAAAAAAAAAAAAAAAAA=="},
  };
  // Sixteen bytes are five groups of three, 20 characters, plus one byte giving 2 characters and
  // == padding, always 24; the buffer is zeroed, so std::string stops after them.
  for (const auto& c : cases) {
    char out[32] = {};
    EXPECT_EQ(Base64Digest(c.digest.data(), out), 24);
    EXPECT_EQ(std::string(out), c.text);
    EXPECT_EQ(out[24], '\0') << "nothing written past the 24 characters";
  }
}

}  // namespace
}  // namespace tessaly::hostid
