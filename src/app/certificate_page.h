#pragma once
// The certificate login page's data: the key type list (1015) and the certificate list (1014), and
// the rules that fill and select them. Qt-free: the desktop page draws it, the console lists it.
// Everything here runs on the window thread and does not wait: the configuration download and the
// driver check run on workers of the caller, which then calls back in here.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessaly::app {

// The key type that stands for the key-file path: always listed after the file's entries.
inline constexpr const char* kFixedKeyType = "ePass 1000 private";
inline constexpr const char* kFixedCspName = "ePass1000 Private";

struct KeyTypeEntry {
  std::string label;    // as the list shows it (UTF-8)
  std::string cspName;  // the CSP it stands for
};

struct CertificateEntry {
  std::string label;    // "subject@issuer"
  std::string sha1Hex;  // the certificate the entry stands for, so the login uses exactly it
};

// The qualifying certificates of a CSP in the order the list shows them (valid first, then latest
// expiry, then a stable order).
using CertificateLister = std::function<std::vector<CertificateEntry>(const std::string& cspName)>;

class CPage3Model {
 public:
  CPage3Model(std::filesystem::path configFile, CertificateLister lister);

  // What the page shows. Both lists are not editable.
  std::vector<KeyTypeEntry> keyTypes;  // the file's entries, then kFixedKeyType
  int keyTypeIndex = -1;               // -1: nothing selected
  std::vector<CertificateEntry> certificates;
  int certificateIndex = -1;
  bool certificateListEnabled = true;

  std::string m_strCspName;       // the selected key type's CSP
  std::string m_strSavedKeyType;  // remembered by the last certificate login
  std::string m_strSavedCert;
  int m_nCspEntries = 0;          // entries of the file; also the fixed key type's index

  // The page is made: the remembered choice (from the login info file) and the lists from the
  // local configuration file and the store. The caller then starts the configuration download.
  void OnInitDialog(const std::optional<std::string>& savedKeyType, const std::optional<std::string>& savedCert);

  // Each key type entry stands for its own CSP, also when two lines share a label.
  //
  // A fresh configuration file is in place: the key types are read again. The selection stays on
  // the selected label when it is still listed (the fixed one included), else the remembered one,
  // else the first. When that changed the CSP, the certificates are listed again (never a driver
  // install). True when the CSP changed.
  bool OnCspConfigReady();

  // The user picked key type `index`. When the CSP changed: the certificate list is enabled (or
  // disabled for the fixed type), m_strCspName is set to the entry's CSP, and
  // true is returned: the caller checks the driver on a worker and then calls FillCertificateList.
  bool OnSelchangeKeyType(int index);

  // Lists the certificates of `cspName` and selects the remembered one when listed, else the first;
  // a fresh list of the same CSP keeps the certificate picked (by its SHA-1) while it is listed.
  // A list for a CSP other than m_strCspName (a late one), or while the fixed key type is chosen,
  // changes nothing.
  void FillCertificateList(const std::string& cspName);
  void OnSelchangeCertificate(int index);

  // What the login reads: the key type's label (1015) and the chosen certificate (1014).
  std::string KeyTypeLabel() const;
  std::optional<CertificateEntry> ChosenCertificate() const;
  bool FixedKeyTypeSelected() const;

 private:
  std::filesystem::path configFile_;
  CertificateLister lister_;
  std::string certificatesCsp_;  // the CSP whose certificates the list holds
};

}  // namespace tessaly::app
