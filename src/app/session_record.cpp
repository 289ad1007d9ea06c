/*
 * Cuts balloon texts to the tray's byte widths and clears one login's per-connection state at
 * logout.
 */
#include "app/session_record.h"

namespace tessaly::app {

std::string CutToWidth(std::string_view utf8, size_t width) {
  size_t used = 0;
  size_t i = 0;
  while (i < utf8.size()) {
    auto lead = static_cast<unsigned char>(utf8[i]);
    // The length comes from the lead byte, and the width is 1 for ASCII and 2 otherwise. A
    // character that would pass the width or the end of the text stops the cut, so no character is
    // split. With width 3, "a中b" gives "a中" (1+2).
    size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    size_t w = lead < 0x80 ? 1 : 2;
    if (used + w > width || i + len > utf8.size()) break;
    used += w;
    i += len;
  }
  return std::string(utf8.substr(0, i));
}

void TrayRecord::SetBalloon(std::string_view title, std::string_view text) {
  balloonTitle = CutToWidth(title, kMaxTitleWidth);
  balloonText = CutToWidth(text, kMaxTextWidth);
}

void SessionRecord::ResetAtLogout() {
  m_nKeepaliveFailures = 0;
  m_bCertChosen = false;
  m_bKeyOpened = false;
  m_bKeyLibLoaded = false;
  m_piTunnel.reset();
  m_piKeySniffer.reset();
}

}  // namespace tessaly::app
