// The certificate page's workers and the key state of a certificate login: the store's token
// sessions, the USB key and the key files read from it. Key operations may wait (a token, a key
// library, a PIN prompt), so they run on workers, one at a time.
#include <algorithm>
#include <atomic>
#include <mutex>

#include "app/captions.h"
#include "app/connection.h"
#include "app/key_driver.h"
#include "credentials/key_files.h"
#include "credentials/key_store.h"
#include "credentials/usb_key.h"
#include "gateway/address.h"
#include "gateway/conventions.h"
#include "platform/ascii.h"
#include "platform/message_box.h"
#include "platform/resolve.h"
#include "platform/wipe.h"
#include "state/login_info.h"

namespace tessaly::app {

struct CTessalyDlg::KeyState {
  KeyState(const platform::Registry& registry, const std::filesystem::path& keyLibraries, platform::Clock& clock)
      : store(registry), usbKey(registry, keyLibraries / "libGEA23208.so", clock) {}

  // Runs `op` alone. A release asked for while another operation held the state happens before
  // the next operation, or as soon as the holder is done.
  template <typename Op>
  auto With(Op op) {
    struct Unlock {
      KeyState& s;
      ~Unlock() {
        s.mutex.unlock();
        s.ReleaseIfRequested();
      }
    };
    mutex.lock();
    Unlock unlock{*this};
    if (releaseRequested.exchange(false)) ReleaseLocked();
    return op();
  }

  // From any thread; never waits for an operation under way.
  void RequestRelease() {
    releaseRequested = true;
    ReleaseIfRequested();
  }

  void ReleaseIfRequested() {
    if (!releaseRequested || !mutex.try_lock()) return;
    if (releaseRequested.exchange(false)) ReleaseLocked();
    mutex.unlock();
  }

  void ReleaseLocked() {
    store.Release();
    keyFiles.Release();
    usbKey.ReleaseKeyState();
    platform::Wipe(certificateText);
    platform::Wipe(signatureText);
  }

  std::mutex mutex;
  std::atomic<bool> releaseRequested{false};
  credentials::CertificateStore store;
  credentials::UsbKey usbKey;
  credentials::KeyFileState keyFiles;
  // The key files' texts made by the interactive login, sent again by a re-login.
  std::string certificateText, signatureText;
};

namespace {

bool IsFixedKeyType(std::string_view label) { return platform::EqualsIgnoreAsciiCase(label, kFixedKeyType); }

// The certificate choice "subject@issuer" split at its first "@"; without one the subject is empty.
std::pair<std::string, std::string> SplitChoice(const std::string& label) {
  const size_t at = label.find('@');
  if (at == std::string::npos) return {"", label};
  return {label.substr(0, at), label.substr(at + 1)};
}

}  // namespace

std::string CertificateLoginBody(const std::string& certificateText, const std::string& signatureText) {
  return "cert=" + gateway::UrlEncode("\n" + certificateText) + "&sig=" + gateway::UrlEncode(signatureText);
}

void CTessalyDlg::MakeKeys() {
  keys_ = std::make_shared<KeyState>(env_.registry, env_.clientPaths.keyLibraries, clock_);
}

CTessalyDlg::KeyState& CTessalyDlg::Keys() { return *keys_; }

void CTessalyDlg::ReleaseKeyState() {
  if (keys_) keys_->RequestRelease();
}

CertificateChoice CTessalyDlg::CurrentCertificateChoice() const {
  CertificateChoice choice;
  choice.keyTypeLabel = m_pageCert.KeyTypeLabel();
  choice.cspName = m_pageCert.m_strCspName;
  if (auto chosen = m_pageCert.ChosenCertificate()) {
    choice.label = chosen->label;
    choice.sha1Hex = chosen->sha1Hex;
  }
  return choice;
}

std::vector<CertificateEntry> CTessalyDlg::ListStoreCertificates(const std::string& cspName) {
  // The tokens are read on a worker (a token may be slow, and a worker may hold the key state while
  // it asks for a PIN); the page shows what the last reading found and is refilled when it is back.
  const std::string key = platform::AsciiLowerCopy(cspName);
  if (!applyingCertificateList_) RequestCertificateList(cspName);
  auto it = certificateLists_.find(key);
  return it == certificateLists_.end() ? std::vector<CertificateEntry>{} : it->second;
}

void CTessalyDlg::RequestCertificateList(const std::string& cspName) {
  ++pageWork_;
  roads_.StartDetached([this, cspName] {
    KeyState& keys = Keys();
    auto list = keys.With([&] { return keys.store.Certificates(cspName); });
    credentials::CertificateStore::SortForPage(list);
    std::vector<CertificateEntry> entries;
    for (const auto& c : list) entries.push_back({c.label, c.sha1Hex});
    loop_.Post([this, cspName, entries = std::move(entries)]() mutable {
      --pageWork_;
      certificateLists_[platform::AsciiLowerCopy(cspName)] = std::move(entries);
      if (platform::EqualsIgnoreAsciiCase(m_pageCert.m_strCspName, cspName) && !m_pageCert.FixedKeyTypeSelected()) {
        applyingCertificateList_ = true;
        m_pageCert.FillCertificateList(m_pageCert.m_strCspName);
        applyingCertificateList_ = false;
      }
      frontEnd_.CertificatePageChanged();
    });
  });
}

bool CTessalyDlg::BuildCertificateBody(const CertificateChoice& choice, std::string& body) {
  KeyState& keys = Keys();
  return keys.With([&] {
    std::string certificate, signature;
    if (IsFixedKeyType(choice.keyTypeLabel)) {
      certificate = credentials::GetKeyCertificateText(keys.usbKey, keys.keyFiles);
      if (certificate.empty()) return false;
      signature = credentials::GetKeySignatureText(keys.usbKey, keys.keyFiles);
      if (signature.empty()) return false;
      keys.certificateText = certificate;
      keys.signatureText = signature;
    } else {
      const auto [subject, issuer] = SplitChoice(choice.label);
      certificate = keys.store.GetStoreCertificateText(choice.cspName, subject, issuer, choice.sha1Hex);
      if (certificate.empty()) {
        // Told when no certificate has those names (a subject holding "@" splits elsewhere); a
        // refused or cancelled PIN has said its own.
        const auto listed = keys.store.Certificates(choice.cspName);
        if (std::none_of(listed.begin(), listed.end(), [&](const auto& c) {
              return c.subject == subject && c.issuer == issuer && (choice.sha1Hex.empty() || c.sha1Hex == choice.sha1Hex);
            }))
          platform::ShowMessageBox("没有找到证书", "提示");
        return false;
      }
      signature = keys.store.SignWithStoreCertificate(choice.cspName, subject, issuer, choice.sha1Hex);
      if (signature.empty()) return false;
    }
    body = CertificateLoginBody(certificate, signature);
    return true;
  });
}

std::optional<std::string> CTessalyDlg::ReloginCertificateBody(const CertificateChoice& choice) {
  KeyState& keys = Keys();
  return keys.With([&]() -> std::optional<std::string> {
    std::string certificate, signature;
    if (IsFixedKeyType(choice.keyTypeLabel)) {
      // The key files are not read again: the texts of this connection's login go once more.
      certificate = keys.certificateText;
      signature = keys.signatureText;
    } else {
      const auto [subject, issuer] = SplitChoice(choice.label);
      certificate = keys.store.GetStoreCertificateText(choice.cspName, subject, issuer, choice.sha1Hex);
      if (!certificate.empty())
        signature = keys.store.SignWithStoreCertificate(choice.cspName, subject, issuer, choice.sha1Hex);
    }
    if (certificate.empty() || signature.empty()) return std::nullopt;
    return CertificateLoginBody(certificate, signature);
  });
}

bool CTessalyDlg::KeyPresent(const std::string& cspName) {
  KeyState& keys = Keys();
  return keys.With([&] {
    if (platform::EqualsIgnoreAsciiCase(cspName, kFixedCspName)) return keys.usbKey.IsKeyPresent();
    return keys.store.HasCertificateFor(cspName);
  });
}

bool CTessalyDlg::CheckPinAge(const std::string& pinDays) {
  KeyState& keys = Keys();
  return keys.With([&] { return keys.usbKey.CheckPinAge(pinDays); });
}

// --- the certificate page ---

void CTessalyDlg::OnCertificatePageInit() {
  state::LoginInfoFile file(env_.clientPaths.loginInfo, *env_.secrets);
  std::optional<std::string> savedKeyType, savedCert;
  if (auto main = file.ForMainWindow(); main.accountLogin && !*main.accountLogin) {
    auto page = file.ForCertificatePage();
    savedKeyType = page.keyType;
    savedCert = page.certificate;
  }
  m_pageCert.OnInitDialog(savedKeyType, savedCert);
  frontEnd_.CertificatePageChanged();
  DownloadCspConfig();
}

void CTessalyDlg::DownloadCspConfig() {
  const std::string typed = m_form.gateway;
  if (typed.empty()) return;
  ++pageWork_;
  roads_.StartDetached([this, typed] {
    const auto gw = ResolveForPage(typed);
    const bool fresh = gw && gateway::DownloadCspConfig(*gw, env_.clientPaths.usbkeyCspConf);
    loop_.Post([this, fresh] {
      --pageWork_;
      // A refill that arrives during a login waits until the login ends.
      if (fresh && state_ != ConnectionState::kIdle && state_ != ConnectionState::kConnected)
        pageRefillPending_ = true;
      else if (fresh)
        return RefillCertificatePage();
      frontEnd_.CertificatePageChanged();
    });
  });
}

void CTessalyDlg::RefillCertificatePage() {
  pageRefillPending_ = false;
  m_pageCert.OnCspConfigReady();
  frontEnd_.CertificatePageChanged();
}

std::optional<gateway::GatewayAddress> CTessalyDlg::ResolveForPage(const std::string& typed) {
  const auto split = gateway::SplitTypedGateway(typed);
  const int port = gateway::ParsePort(split.portText);
  if (port == 0) return std::nullopt;
  std::string address;
  if (IsDottedAddress(split.host)) {
    address = CanonicalAddress(split.host);
  } else {
    const auto lookup = platform::ResolveIpv4(split.host, Roads::TokenOfThisThread());
    if (lookup.calledOff || lookup.dotted.empty()) return std::nullopt;
    address = lookup.dotted;
  }
  return gateway::GatewayAddress{split.host, address, static_cast<uint16_t>(port)};
}

void CTessalyDlg::OnKeyTypeChosen(int index) {
  if (!m_pageCert.OnSelchangeKeyType(index)) {
    frontEnd_.CertificatePageChanged();
    return;
  }
  frontEnd_.CertificatePageChanged();
  const std::string csp = m_pageCert.m_strCspName;
  const uint64_t choice = ++keyTypeChoices_;
  ++pageWork_;
  roads_.StartDetached([this, csp, choice, typed = m_form.gateway] {
    // A missing driver is installed from the gateway first (an unknown gateway installs nothing).
    if (auto gw = ResolveForPage(typed))
      EnsureKeyDriver(*gw, csp, env_.registry, env_.roots.AppData(), clock_, Roads::TokenOfThisThread());
    loop_.Post([this, csp, choice] {
      --pageWork_;
      if (choice == keyTypeChoices_ && !m_pageCert.FixedKeyTypeSelected())
        m_pageCert.FillCertificateList(csp);  // a later choice refills the list itself
      frontEnd_.CertificatePageChanged();
    });
  });
}

void CTessalyDlg::OnCertificateChosen(int index) {
  m_pageCert.OnSelchangeCertificate(index);
  frontEnd_.CertificatePageChanged();
}

}  // namespace tessaly::app
