/*
 * Tests three parts of the signing code. Base64Text must wrap OpenSSL's Base64 into 76-character
 * lines ended by CRLF. SignMaterialDigestInfo must match the DigestInfo OpenSSL wraps around the
 * MD5 of the sign material in a PKCS#1 signature. SignBinding and VerifyBinding are run over RSA
 * keys of several sizes and an EC key. Keys and certificates come from
 * SoftHsmTokens::MakeCertificate in a temporary directory, with no token involved.
 */
#include "credentials/signature.h"

#include <gtest/gtest.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "credentials/base64_text.h"
#include "hostid/md5.h"
#include "support/softhsm_token.h"
#include "support/test_util.h"

namespace tessaly::credentials {
namespace {

// Fills n bytes with i*37+11 modulo 256 so each length has fixed, varied content; Bytes(2) gives
// 11, 48.
std::vector<uint8_t> Bytes(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 37 + 11);
  return v;
}

// OpenSSL's Base64 of the bytes, one unbroken line.
std::string OpenSslBase64(const std::vector<uint8_t>& bytes) {
  // Room for 4 characters per started group of 3 bytes, plus the NUL that EVP_EncodeBlock writes:
  // 2 bytes need 4 + 1. Resizing to the returned count drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// 76 characters hold 57 bytes. 54 bytes give 72 characters on one line. 58 bytes give 80
// characters, split 76 + 4. 55 to 57 bytes fill exactly 76, so the line end put in after 76
// characters and the final one produce an empty last line.
TEST(Base64TextTest, WrapsEvery76CharactersAndAlwaysEndsTheLastLine) {
  struct Case {
    size_t bytes;
    std::vector<size_t> lineLengths;  // empty: no text at all
  };
  const Case cases[] = {
      {0, {}},
      {1, {4}},
      {2, {4}},
      {3, {4}},
      {54, {72}},
      {55, {76, 0}},  // 76 characters already (with fill): the inserted line end and the final one
      {56, {76, 0}},
      {57, {76, 0}},
      {58, {76, 4}},
      {114, {76, 76, 0}},
      {115, {76, 76, 4}},
      {1026, {76, 76, 76, 76, 76, 76, 76, 76, 76, 76, 76, 76, 76, 76, 76, 76, 76, 76, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const auto input = Bytes(c.bytes);
    const std::string text = Base64Text(input);
    if (c.lineLengths.empty()) {
      EXPECT_EQ(text, "");
      continue;
    }
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    std::vector<size_t> lengths;
    std::string joined;
    size_t start = 0;
    // Splits at each CRLF, recording each line's length and collecting the text without line ends.
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
      lengths.push_back(end - start);
      joined += text.substr(start, end - start);
    }
    // start equals the size only if the text ends with CRLF and nothing follows the last one.
    EXPECT_EQ(start, text.size()) << "text after the last line end";
    EXPECT_EQ(lengths, c.lineLengths);
    EXPECT_EQ(joined, OpenSslBase64(input));
  }
}

TEST(SignMaterialDigestInfoTest, IsWhatOpenSslWrapsAroundTheMd5ForPkcs1Signatures) {
  // Sign with OpenSSL's own MD5 DigestInfo, then recover what the padding held.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(1024), &EVP_PKEY_free);
  // Signing with PKCS#1 padding and MD5 set as the signature digest makes OpenSSL wrap the digest
  // in a DigestInfo before padding. Recovering without a digest set then returns that DigestInfo,
  // the prefix plus the 16-byte digest, which SignMaterialDigestInfo must equal byte for byte.
  ASSERT_TRUE(key);
  uint8_t digest[hostid::kMd5DigestSize];
  hostid::Md5(hostid::kSignMaterial.data(), hostid::kSignMaterial.size(), digest);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> sign(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                   &EVP_PKEY_CTX_free);
  ASSERT_GT(EVP_PKEY_sign_init(sign.get()), 0);
  ASSERT_GT(EVP_PKEY_CTX_set_rsa_padding(sign.get(), RSA_PKCS1_PADDING), 0);
  ASSERT_GT(EVP_PKEY_CTX_set_signature_md(sign.get(), EVP_md5()), 0);
  std::vector<uint8_t> signature(EVP_PKEY_get_size(key.get()));
  size_t length = signature.size();
  ASSERT_GT(EVP_PKEY_sign(sign.get(), signature.data(), &length, digest, sizeof digest), 0);

  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> recover(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                      &EVP_PKEY_CTX_free);
  ASSERT_GT(EVP_PKEY_verify_recover_init(recover.get()), 0);
  ASSERT_GT(EVP_PKEY_CTX_set_rsa_padding(recover.get(), RSA_PKCS1_PADDING), 0);
  std::vector<uint8_t> recovered(signature.size());
  size_t recoveredLength = recovered.size();
  ASSERT_GT(EVP_PKEY_verify_recover(recover.get(), recovered.data(), &recoveredLength, signature.data(), length), 0);
  recovered.resize(recoveredLength);
  EXPECT_EQ(SignMaterialDigestInfo(), recovered);
}

class BindingTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  test::SoftHsmTokens maker_{dir_.path()};
};

// SignBinding gives a signature only for RSA keys up to 2048 bits, and its length is the key size
// in bytes, e.g. 1024 / 8 = 128. VerifyBinding must accept it with the signer's certificate and
// reject another key's certificate, a signature with one bit flipped, and a DER that is no
// certificate.
TEST_F(BindingTest, SignsOnlyWithRsaKeysUpTo2048BitsAndVerifiesOnlyTheRightCertificate) {
  struct Case {
    int bits;
    bool signs;
  };
  const Case cases[] = {{1024, true}, {2048, true}, {4096, false}, {test::kEcKey, false}};
  test::CertificateOptions otherKey;
  otherKey.key = 1;
  const auto other = maker_.MakeCertificate("Other", "Other", 1024, 30, otherKey);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    const auto made = maker_.MakeCertificate("Signer", "Signer", c.bits, 30);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(made.keyPem.c_str(), "r"), &BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    ASSERT_TRUE(key);
    auto signature = SignBinding(key.get());
    ASSERT_EQ(signature.has_value(), c.signs);
    if (!signature) continue;
    EXPECT_EQ(signature->size(), static_cast<size_t>(c.bits / 8));
    EXPECT_TRUE(VerifyBinding(made.der, *signature));
    EXPECT_FALSE(VerifyBinding(other.der, *signature));
    auto tampered = *signature;
    // Flips the lowest bit of the middle byte so the signature no longer checks.
    tampered[tampered.size() / 2] ^= 0x01;
    EXPECT_FALSE(VerifyBinding(made.der, tampered));
    // A DER SEQUENCE holding just INTEGER 0, not a certificate.
    EXPECT_FALSE(VerifyBinding(std::vector<uint8_t>{0x30, 0x03, 0x02, 0x01, 0x00}, *signature));
  }
}

}  // namespace
}  // namespace tessaly::credentials
