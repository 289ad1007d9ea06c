/*
 * Decides on gateway certificates that did not verify, using pins and records of once-verified
 * certificates kept per user in the registry, and asks the user through a replaceable handler or a
 * Yes/No message box. DecideOnUnverified checks the pin first, then the verified record, and only
 * then asks; a Yes is pinned under the lower-cased host and the port. Questions go through one
 * shared Asking record, so threads meeting the same gateway and fingerprint share one answer. The
 * refusal and question handlers share one mutex and are copied out before being called.
 */
#include "gateway/trust.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "hostid/md5.h"
#include "platform/message_box.h"

namespace tessaly::gateway {
namespace {

std::string NameText(const X509_NAME* name) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // ONELINE with ESC_MSB cleared lets bytes above 0x7F, such as UTF-8 names, through unescaped.
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  // The text is copied into the returned string before the BIO is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string TimeText(const ASN1_TIME* t) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  ASN1_TIME_print(bio.get(), t);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string PinName(std::string_view host, uint16_t port) {
  std::string name(host);
  // Only ASCII A–Z is lowered, so "Gw.Local" and "gw.local" with port 443 share the value
  // "gw.local:443"; other bytes are kept as they are.
  std::transform(name.begin(), name.end(), name.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  return name + ":" + std::to_string(port);
}

std::mutex g_refusedMutex;
std::function<void()> g_refused;

// The handler is copied under the lock and called outside it, so a handler may itself call
// SetTrustRefusedHandler without deadlocking on the non-recursive mutex.
void Refused() {
  std::function<void()> handler;
  {
    std::lock_guard lock(g_refusedMutex);
    handler = g_refused;
  }
  if (handler) handler();
}

TrustQuestionHandler g_question;  // under g_refusedMutex

// The question being asked: one at a time, and threads that meet the same certificate meanwhile
// wait for its answer instead of asking again.
struct Asking {
  std::string about;  // gateway and fingerprint
  bool answered = false;
  bool trusted = false;
};
std::mutex g_askingMutex;
std::condition_variable g_askingDone;
// Held by shared_ptr so a waiter keeps the record, and reads its answer, after the asker has reset
// g_asking.
std::shared_ptr<Asking> g_asking;

bool Ask(const TrustQuestion& question) {
  if (platform::BoxesCalledOff()) return false;  // a road called off asks nothing more
  const std::string about = question.gateway + " " + question.certificate.fingerprint;
  std::unique_lock lock(g_askingMutex);
  // Waits while a different question is open; a question about the same gateway and fingerprint is
  // joined instead.
  g_askingDone.wait(lock, [&] { return !g_asking || g_asking->about == about; });
  if (g_asking) {
    auto shared = g_asking;
    g_askingDone.wait(lock, [&] { return shared->answered; });
    return shared->trusted;
  }
  auto mine = std::make_shared<Asking>();
  mine->about = about;
  g_asking = mine;
  // Unlocked while the user is asked, so other threads can reach the waits above.
  lock.unlock();

  TrustQuestionHandler handler;
  {
    std::lock_guard handlerLock(g_refusedMutex);
    handler = g_question;
  }
  // Without an installed handler, only a Yes in the message box trusts.
  const bool trusted = handler ? handler(question)
                               : platform::ShowMessageBox(question.text, question.caption, platform::MbButtons::kYesNo) ==
                                     platform::MbAnswer::kYes;
  lock.lock();
  mine->answered = true;
  mine->trusted = trusted;
  g_asking.reset();
  // Wakes both kinds of waiter: those sharing this answer and those waiting for the slot to free.
  g_askingDone.notify_all();
  return trusted;
}

}  // namespace

void SetTrustRefusedHandler(std::function<void()> handler) {
  std::lock_guard lock(g_refusedMutex);
  g_refused = std::move(handler);
}

// Returns the replaced handler so a caller can put it back later.
TrustQuestionHandler SetTrustQuestionHandler(TrustQuestionHandler handler) {
  std::lock_guard lock(g_refusedMutex);
  std::swap(g_question, handler);
  return handler;
}

std::string GroupedFingerprint(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i < hex.size(); ++i) {
    // A colon goes before every even index after the first, so "ab12cd" becomes "AB:12:CD"; an odd
    // length leaves one digit last.
    if (i > 0 && i % 2 == 0) out += ':';
    const char c = hex[i];
    out += c >= 'a' && c <= 'f' ? static_cast<char>(c - 32) : c;
  }
  return out;
}

std::optional<CertificateInfo> CertificateInfo::FromDer(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  if (!cert) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The fingerprint is the SHA-256 of the bytes as given, turned into hex by HexText.
  if (EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha256(), nullptr) != 1) return std::nullopt;
  return CertificateInfo{hostid::HexText(digest, length), NameText(X509_get_subject_name(cert.get())),
                         NameText(X509_get_issuer_name(cert.get())), TimeText(X509_get0_notBefore(cert.get())),
                         TimeText(X509_get0_notAfter(cert.get()))};
}

std::optional<std::string> TrustStore::Find(std::string_view host, uint16_t port) const {
  auto key = registry_.OpenKey(platform::Hive::kCurrentUser, kKey);
  if (!key) return std::nullopt;
  auto pin = key->ReadText(PinName(host, port));
  if (!pin || pin->size() != 64) return std::nullopt;  // never a prefix
  return pin;
}

bool TrustStore::Pin(std::string_view host, uint16_t port, std::string_view fingerprint) {
  return registry_.SetText(platform::Hive::kCurrentUser, kKey, PinName(host, port), fingerprint) == platform::kRegOk;
}

std::optional<std::string> TrustStore::FindVerified(std::string_view host, uint16_t port) const {
  auto key = registry_.OpenKey(platform::Hive::kCurrentUser, kVerifiedKey);
  if (!key) return std::nullopt;
  auto seen = key->ReadText(PinName(host, port));
  if (!seen || seen->size() != 64) return std::nullopt;
  return seen;
}

bool TrustStore::RecordVerified(std::string_view host, uint16_t port, std::string_view fingerprint) {
  // An empty optional never equals the fingerprint, so a first sighting is written.
  if (FindVerified(host, port) == fingerprint) return true;
  return registry_.SetText(platform::Hive::kCurrentUser, kVerifiedKey, PinName(host, port), fingerprint) ==
         platform::kRegOk;
}

TrustVerdict DecideOnUnverified(TrustStore& store, std::string_view host, uint16_t port, const CertificateInfo& cert,
                                std::string_view verifyError) {
  std::string gateway = std::string(host) + ":" + std::to_string(port);
  // A matching pin trusts without asking; a different one is refused without asking, showing both
  // fingerprints.
  if (auto pinned = store.Find(host, port)) {
    if (*pinned == cert.fingerprint) return TrustVerdict::kTrustNow;
    platform::ShowMessageBox("服务器 " + gateway +
                                 " 的证书与已信任的证书不同，连接已被拒绝。\n"
                                 "已信任的指纹 (SHA-256)：" + GroupedFingerprint(*pinned) + "\n" +
                                 "服务器出示的指纹 (SHA-256)：" + GroupedFingerprint(cert.fingerprint),
                             "SSL VPN");
    Refused();
    return TrustVerdict::kRefuse;
  }
  // Any record refuses, even one with this same fingerprint, because the certificate failed
  // verification this time.
  if (auto seen = store.FindVerified(host, port)) {
    // It proved itself through the system's CAs before; one that cannot now is not its to offer.
    std::string text = "服务器 " + gateway + " 的证书曾通过系统验证，现在出示的证书无法验证";
    if (!verifyError.empty()) text += "（" + std::string(verifyError) + "）";
    text += "，连接已被拒绝。\n之前的指纹 (SHA-256)：" + GroupedFingerprint(*seen) +
            "\n服务器出示的指纹 (SHA-256)：" + GroupedFingerprint(cert.fingerprint);
    platform::ShowMessageBox(text, "SSL VPN");
    Refused();
    return TrustVerdict::kRefuse;
  }
  std::string text = "无法验证服务器 " + gateway + " 的证书";
  if (!verifyError.empty()) text += "（" + std::string(verifyError) + "）";
  text += "。\n\n指纹 (SHA-256)：" + GroupedFingerprint(cert.fingerprint) + "\n主题：" + cert.subject +
          "\n颁发者：" + cert.issuer + "\n有效期：" + cert.notBefore + " 至 " + cert.notAfter +
          "\n\n是否信任此服务器并继续连接？";
  // A No, or a road called off before asking, refuses and notifies the refusal handler.
  if (!Ask(TrustQuestion{gateway, cert, text, "SSL VPN"})) {
    Refused();
    return TrustVerdict::kRefuse;
  }
  if (platform::BoxesCalledOff()) return TrustVerdict::kRefuse;  // answered for a road that is gone
  // The result of Pin is ignored: the certificate is trusted for this exchange either way.
  store.Pin(host, port, cert.fingerprint);  // if it cannot be kept, the user is asked again next time
  return TrustVerdict::kTrustNow;
}

}  // namespace tessaly::gateway
