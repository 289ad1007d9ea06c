// The certificate page's workers and the key state of a certificate login.
#include "app/connection.h"

namespace tessaly::app {

std::vector<CertificateEntry> CTessalyDlg::ListStoreCertificates(const std::string&) { return {}; }

void CTessalyDlg::OnCertificatePageInit() {}
void CTessalyDlg::OnKeyTypeChosen(int) {}
void CTessalyDlg::OnCertificateChosen(int) {}

}  // namespace tessaly::app
