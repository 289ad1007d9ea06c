#include "state/login_info.h"

#include "state/line_file.h"

namespace tessaly::state {
namespace {

using Lines = std::vector<std::string>;

std::optional<std::string> At(const Lines& lines, size_t i) {
  return i < lines.size() ? std::optional<std::string>(lines[i]) : std::nullopt;
}

// Line 1; "0" when the file stops before it.
std::string Kind(const Lines& lines) { return At(lines, 1).value_or("0"); }

// A certificate file in the older settings form has its remember flag at line 3.
bool IsSettingsForm(const Lines& lines) {
  auto line3 = At(lines, 3);
  return line3 && (*line3 == "1" || *line3 == "0");
}

std::optional<std::string> RememberLine(const Lines& lines) {
  return Kind(lines) != "0" || !IsSettingsForm(lines) ? At(lines, 4) : At(lines, 3);
}

bool Remembered(const std::string& remember) { return remember == "1"; }

}  // namespace

std::optional<Lines> LoginInfoFile::Lines() const { return ReadLineFile(path_); }

MainWindowLoginInfo LoginInfoFile::ForMainWindow() const {
  MainWindowLoginInfo info;
  auto lines = Lines();
  // A file of two lines or fewer leaves both fields unset.
  if (!lines || lines->size() <= 2) return info;
  info.accountLogin = Kind(*lines) != "0";
  info.remember = RememberLine(*lines);
  return info;
}

AccountPageLoginInfo LoginInfoFile::ForAccountPage() const {
  AccountPageLoginInfo info;
  auto lines = Lines();
  if (!lines || Kind(*lines) != "1") return info;
  info.account = At(*lines, 2);
  info.password = At(*lines, 3);
  if (info.password == kPasswordMarker)
    info.password = info.account ? secrets_.Lookup((*lines)[0], *info.account).value_or("") : "";
  return info;
}

CertificatePageLoginInfo LoginInfoFile::ForCertificatePage() const {
  CertificatePageLoginInfo info;
  auto lines = Lines();
  if (!lines || Kind(*lines) != "0") return info;
  if (IsSettingsForm(*lines)) {
    info.certificate = At(*lines, 2);
  } else {
    info.keyType = At(*lines, 2);
    info.certificate = At(*lines, 3);
  }
  return info;
}

bool LoginInfoFile::RememberChecked() const {
  auto lines = Lines();
  if (!lines) return false;
  auto remember = RememberLine(*lines);
  return remember && *remember != "0";
}

SettingsLoginFields LoginInfoFile::SettingsFields() const {
  SettingsLoginFields fields;
  auto lines = Lines();
  if (!lines) return fields;
  fields.gateway = At(*lines, 0).value_or("");
  fields.kind = At(*lines, 1).value_or("");
  // A missing kind reads as "" here and takes the account branch, but ForAccountPage fills fields
  // only for kind "1".
  if (fields.kind != "0") {
    auto account = ForAccountPage();
    fields.value = account.account.value_or("");
    fields.password = account.password.value_or("");
  } else {
    auto cert = ForCertificatePage();
    fields.value = cert.certificate.value_or("");
    fields.keyType = cert.keyType.value_or("");
  }
  return fields;
}

bool LoginInfoFile::Write(const RememberedLogin& login, const std::string& kindText, std::optional<bool> autorun) {
  auto old = Lines();
  std::vector<std::string> lines{login.gateway, kindText};
  if (login.accountLogin)
    lines.insert(lines.end(), {login.account, kPasswordMarker, "1"});
  else
    lines.insert(lines.end(), {login.keyType, login.certificate, "1"});
  // The login worker passes no autorun value, so its file has five lines.
  if (autorun) lines.push_back(*autorun ? "1" : "0");
  // The keyring follows the file only once the file is in place: a failed write leaves both as
  // they were.
  if (!WriteLineFile(path_, lines)) return false;
  // The password kept for what the file remembered before goes, unless it is remembered again.
  if (old && old->size() > 2 && Kind(*old) != "0") {
    // The old keyring entry stays only when the new login is an account login with the same
    // gateway and account; in that case the lines below overwrite it or clear it.
    if (!login.accountLogin || (*old)[0] != login.gateway || (*old)[2] != login.account)
      secrets_.Clear((*old)[0], (*old)[2]);
  }
  if (login.accountLogin) {
    if (login.password.empty())
      secrets_.Clear(login.gateway, login.account);
    else
      secrets_.Store(login.gateway, login.account, login.password);  // not kept without a Secret Service
  }
  return true;
}

bool LoginInfoFile::Forget() {
  auto old = Lines();
  std::error_code ec;
  // A missing file gives false with no error, which counts as forgotten; then old is empty, so no
  // secret is cleared.
  if (!std::filesystem::remove(path_, ec) && ec) return false;  // still remembered, secret and all
  if (old && old->size() > 2 && Kind(*old) != "0") secrets_.Clear((*old)[0], (*old)[2]);
  return true;
}

bool LoginInfoFile::WriteFromLoginWorker(const RememberedLogin& login, const std::string& remember) {
  // Only the exact text "1" counts as remembered.
  if (!Remembered(remember)) return Forget();
  return Write(login, login.accountLogin ? "1" : "0", std::nullopt);
}

bool LoginInfoFile::WriteFromRelogin(const RememberedLogin& login, const std::string& remember, bool autorun) {
  if (!Remembered(remember)) return Forget();
  return Write(login, login.accountLogin ? "1" : "0", autorun);
}

bool LoginInfoFile::WriteFromSettings(const SettingsLoginFields& fields, bool rememberChecked, bool autorun) {
  if (!rememberChecked) return Forget();
  const bool account = fields.kind != "0";
  RememberedLogin login{fields.gateway, account, account ? fields.value : "", fields.password, fields.keyType,
                        account ? "" : fields.value};
  return Write(login, fields.kind, autorun);
}

}  // namespace tessaly::state
