#pragma once
// The posture digit every login sends: whether a firewall and an antivirus product are active.
#include <string>

namespace tessaly::hostid {

// 1 when the host filters incoming traffic, else 0.
int IsFirewallEnabled();
// 1 when an on-access antivirus scanner runs, else 0.
int IsAntivirusEnabled();

class PostureSources {
 public:
  virtual ~PostureSources() = default;
  virtual int IsFirewallEnabled() = 0;
  virtual int IsAntivirusEnabled() = 0;
};

class SystemPosture final : public PostureSources {
 public:
  int IsFirewallEnabled() override { return hostid::IsFirewallEnabled(); }
  int IsAntivirusEnabled() override { return hostid::IsAntivirusEnabled(); }
};

// "3" firewall and antivirus, "2" antivirus only, "1" firewall only, "0" neither. Each
// comparison asks the sources anew.
std::string PostureDigit(PostureSources& sources);

}  // namespace tessaly::hostid
