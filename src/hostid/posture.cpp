/*
 * Reports whether the host filters incoming traffic and runs an on-access antivirus scanner, as 1
 * or 0, and folds both into one posture digit.
 */
#include "hostid/posture.h"

#include "platform/posture_sources.h"

namespace tessaly::hostid {

int IsFirewallEnabled() { return platform::IncomingTrafficFilter() ? 1 : 0; }

int IsAntivirusEnabled() { return platform::OnAccessAntivirus() ? 1 : 0; }

// A source value other than 0 or 1 matches no line and gives "0".
std::string PostureDigit(PostureSources& s) {
  if (s.IsFirewallEnabled() == 1 && s.IsAntivirusEnabled() == 1) return "3";
  if (s.IsFirewallEnabled() == 0 && s.IsAntivirusEnabled() == 1) return "2";
  if (s.IsFirewallEnabled() == 1 && s.IsAntivirusEnabled() == 0) return "1";
  return "0";
}

}  // namespace tessaly::hostid
