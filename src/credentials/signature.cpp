/*
 * Makes and checks the binding signature, an RSA PKCS#1 v1.5 signature whose digest is the MD5 of
 * the sign material from hostid::CMD5. Signing and verifying each fetch that digest afresh through
 * MaterialDigest and pass it to a context built by Pkcs1Md5Context. A signature made by
 * SignBinding therefore checks with VerifyBinding under the matching certificate.
 * SignMaterialDigestInfo gives the same digest inside its DER DigestInfo.
 */
#include "credentials/signature.h"

#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>
#include <memory>

#include "hostid/md5.h"

namespace tessaly::credentials {
namespace {

struct CtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// The array starts zeroed and the length written back is dropped, so the result is always
// kMd5DigestSize bytes.
std::array<uint8_t, hostid::kMd5DigestSize> MaterialDigest() {
  std::array<uint8_t, hostid::kMd5DigestSize> digest{};
  unsigned int length = 0;
  hostid::CMD5::SignMaterialDigest(digest.data(), length);
  return digest;
}

// A context for PKCS#1 v1.5 with MD5 as the signature's digest (OpenSSL adds the DigestInfo).
CtxPtr Pkcs1Md5Context(EVP_PKEY* key, bool sign) {
  // A null or non-RSA key yields no context, so both callers fail.
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return nullptr;
  CtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx) return nullptr;
  if ((sign ? EVP_PKEY_sign_init(ctx.get()) : EVP_PKEY_verify_init(ctx.get())) <= 0) return nullptr;
  if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) return nullptr;
  if (EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_md5()) <= 0) return nullptr;
  return ctx;
}

}  // namespace

std::vector<uint8_t> SignMaterialDigestInfo() {
  // SEQUENCE { SEQUENCE { OID md5, NULL }, OCTET STRING digest }
  std::vector<uint8_t> info{0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86,
                            0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
  const auto digest = MaterialDigest();
  info.insert(info.end(), digest.begin(), digest.end());
  return info;
}

std::optional<std::vector<uint8_t>> SignBinding(EVP_PKEY* key) {
  auto ctx = Pkcs1Md5Context(key, true);
  if (!ctx) return std::nullopt;
  const auto digest = MaterialDigest();
  size_t length = 0;
  // With a null output buffer this only reports the size, which for RSA is the modulus size (256
  // bytes for 2048 bits), so the cap is checked before anything is allocated.
  if (EVP_PKEY_sign(ctx.get(), nullptr, &length, digest.data(), digest.size()) <= 0) return std::nullopt;
  if (length > kMaxSignatureBytes) return std::nullopt;
  std::vector<uint8_t> signature(length);
  if (EVP_PKEY_sign(ctx.get(), signature.data(), &length, digest.data(), digest.size()) <= 0) return std::nullopt;
  signature.resize(length);
  return signature;
}

bool VerifyBinding(std::span<const uint8_t> certificateDer, std::span<const uint8_t> signature) {
  const unsigned char* p = certificateDer.data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(certificateDer.size())),
                                                   &X509_free);
  if (!cert) return false;
  // get0 borrows the key: it lives as long as cert and is not freed here.
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  auto ctx = Pkcs1Md5Context(key, false);
  if (!ctx) return false;
  const auto digest = MaterialDigest();
  // Only 1 means valid; 0 and negative errors both give false.
  return EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size()) == 1;
}

}  // namespace tessaly::credentials
