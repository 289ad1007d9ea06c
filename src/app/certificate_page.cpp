// (being written) — a skeleton that links; the selection rules follow.
#include "app/certificate_page.h"

namespace tessaly::app {

CPage3Model::CPage3Model(std::filesystem::path configFile, CertificateLister lister)
    : configFile_(std::move(configFile)), lister_(std::move(lister)) {}
void CPage3Model::OnInitDialog(const std::optional<std::string>&, const std::optional<std::string>&) {}
bool CPage3Model::OnCspConfigReady() { return false; }
bool CPage3Model::OnSelchangeKeyType(int) { return false; }
void CPage3Model::FillCertificateList(const std::string&) {}
void CPage3Model::OnSelchangeCertificate(int) {}
std::string CPage3Model::KeyTypeLabel() const {
  return keyTypeIndex >= 0 && keyTypeIndex < static_cast<int>(keyTypes.size()) ? keyTypes[keyTypeIndex].label : "";
}
std::optional<CertificateEntry> CPage3Model::ChosenCertificate() const {
  if (certificateIndex < 0 || certificateIndex >= static_cast<int>(certificates.size())) return std::nullopt;
  return certificates[certificateIndex];
}
bool CPage3Model::FixedKeyTypeSelected() const { return keyTypeIndex >= 0 && keyTypeIndex == m_nCspEntries; }

}  // namespace tessaly::app
