#include "app/certificate_page.h"

#include <algorithm>

#include "credentials/csp_config.h"
#include "platform/ascii.h"

namespace tessaly::app {
namespace {

using platform::EqualsIgnoreAsciiCase;

// The file's entries, or none when it cannot be read: the fixed key type is listed either way.
std::vector<KeyTypeEntry> ReadKeyTypes(const std::filesystem::path& file) {
  std::vector<KeyTypeEntry> types;
  if (auto entries = credentials::ReadCspConfig(file))
    for (auto& e : *entries) types.push_back({std::move(e.label), std::move(e.cspName)});
  return types;
}

// The first listed entry of that label, or -1.
int FirstOfLabel(const std::vector<KeyTypeEntry>& types, int count, const std::string& label) {
  for (int i = 0; i < count; ++i)
    if (EqualsIgnoreAsciiCase(types[i].label, label)) return i;
  return -1;
}


}  // namespace

CPage3Model::CPage3Model(std::filesystem::path configFile, CertificateLister lister)
    : configFile_(std::move(configFile)), lister_(std::move(lister)) {}

void CPage3Model::OnInitDialog(const std::optional<std::string>& savedKeyType,
                               const std::optional<std::string>& savedCert) {
  m_strCspName.clear();
  m_strSavedKeyType = savedKeyType.value_or("");
  m_strSavedCert = savedCert.value_or("");
  certificates.clear();
  certificatesCsp_.clear();
  certificateIndex = -1;
  certificateListEnabled = true;

  keyTypes = ReadKeyTypes(configFile_);
  m_nCspEntries = static_cast<int>(keyTypes.size());
  keyTypes.push_back({kFixedKeyType, kFixedCspName});
  // The remembered key type when the file lists it, else the first entry (the fixed one when the
  // file lists none).
  keyTypeIndex = std::max(FirstOfLabel(keyTypes, m_nCspEntries, m_strSavedKeyType), 0);
  if (EqualsIgnoreAsciiCase(m_strSavedKeyType, kFixedKeyType)) keyTypeIndex = m_nCspEntries;
  if (keyTypeIndex < m_nCspEntries) m_strCspName = keyTypes[keyTypeIndex].cspName;

  if (FixedKeyTypeSelected()) {
    certificateListEnabled = false;
    m_strCspName = kFixedCspName;
    return;  // it has no certificate list
  }
  if (!m_strCspName.empty()) FillCertificateList(m_strCspName);
}

bool CPage3Model::OnCspConfigReady() {
  const bool wasFixed = FixedKeyTypeSelected();
  const bool wasSelected = keyTypeIndex >= 0;
  const std::string selectedLabel = KeyTypeLabel();

  keyTypes = ReadKeyTypes(configFile_);
  m_nCspEntries = static_cast<int>(keyTypes.size());
  keyTypes.push_back({kFixedKeyType, kFixedCspName});

  int index = -1;
  if (wasFixed) index = m_nCspEntries;
  if (index < 0 && wasSelected) index = FirstOfLabel(keyTypes, m_nCspEntries, selectedLabel);
  if (index < 0) index = FirstOfLabel(keyTypes, m_nCspEntries, m_strSavedKeyType);
  if (index < 0 && EqualsIgnoreAsciiCase(m_strSavedKeyType, kFixedKeyType)) index = m_nCspEntries;
  keyTypeIndex = std::max(index, 0);

  const bool fixed = FixedKeyTypeSelected();
  certificateListEnabled = !fixed;
  const std::string csp = fixed ? std::string(kFixedCspName) : keyTypes[keyTypeIndex].cspName;
  if (EqualsIgnoreAsciiCase(csp, m_strCspName)) return false;
  m_strCspName = csp;
  if (!fixed) FillCertificateList(m_strCspName);
  return true;
}

bool CPage3Model::OnSelchangeKeyType(int index) {
  if (index < 0 || index >= static_cast<int>(keyTypes.size())) return false;
  keyTypeIndex = index;
  const bool fixed = FixedKeyTypeSelected();
  certificateListEnabled = !fixed;  // the fixed key type's list keeps its content, disabled
  const std::string csp = fixed ? std::string(kFixedCspName) : keyTypes[keyTypeIndex].cspName;
  if (EqualsIgnoreAsciiCase(csp, m_strCspName)) return false;
  m_strCspName = csp;
  return true;
}

void CPage3Model::FillCertificateList(const std::string& cspName) {
  // A list that arrives for a key type no longer chosen, or for the fixed one, changes nothing.
  if (FixedKeyTypeSelected() || !EqualsIgnoreAsciiCase(cspName, m_strCspName)) return;
  // A fresh reading of the same CSP's tokens keeps the user's pick while it is still listed.
  const auto chosen = ChosenCertificate();
  const std::string keep = chosen && EqualsIgnoreAsciiCase(certificatesCsp_, cspName) ? chosen->sha1Hex : "";
  certificates = lister_ && !m_strCspName.empty() ? lister_(m_strCspName) : std::vector<CertificateEntry>{};
  certificatesCsp_ = m_strCspName;
  certificateIndex = certificates.empty() ? -1 : 0;
  for (int i = 0; i < static_cast<int>(certificates.size()); ++i) {
    if (EqualsIgnoreAsciiCase(certificates[i].label, m_strSavedCert)) {
      certificateIndex = i;
      break;
    }
  }
  for (int i = 0; !keep.empty() && i < static_cast<int>(certificates.size()); ++i)
    if (certificates[i].sha1Hex == keep) certificateIndex = i;
}

void CPage3Model::OnSelchangeCertificate(int index) {
  if (index >= 0 && index < static_cast<int>(certificates.size())) certificateIndex = index;
}

std::string CPage3Model::KeyTypeLabel() const {
  return keyTypeIndex >= 0 && keyTypeIndex < static_cast<int>(keyTypes.size()) ? keyTypes[keyTypeIndex].label : "";
}

std::optional<CertificateEntry> CPage3Model::ChosenCertificate() const {
  if (certificateIndex < 0 || certificateIndex >= static_cast<int>(certificates.size())) return std::nullopt;
  return certificates[certificateIndex];
}

bool CPage3Model::FixedKeyTypeSelected() const { return keyTypeIndex >= 0 && keyTypeIndex == m_nCspEntries; }

}  // namespace tessaly::app
