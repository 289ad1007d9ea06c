#pragma once
// The network interfaces as the connection status window reads them: an interface table (alias,
// status, byte counters) and an adapter list (alias, IPv4 addresses).
//
// Both come from rtnetlink (RTM_GETLINK and RTM_GETADDR dumps) rather than /sys/class/net: a
// netlink socket answers for the network namespace of the process that opens it, whereas sysfs
// shows the namespace it was mounted in. Only the kernel's tables are read; nothing here waits on
// anything else.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessaly::platform {

// Link statuses, in the numbering the status texts use.
inline constexpr int kOperNonOperational = 0;  // the link is not up
inline constexpr int kOperDisconnected = 2;    // up, but no carrier (or its lower layer is down)
inline constexpr int kOperConnecting = 3;      // dormant or testing
inline constexpr int kOperOperational = 5;     // up; or unknown while running, as a tun device reports

struct InterfaceRow {       // one row of the interface table, in interface index order
  std::string description;  // the interface's alias (ifalias); empty when none
  int operStatus = kOperNonOperational;
  uint64_t inOctets = 0;   // the link's 64-bit byte counters: received
  uint64_t outOctets = 0;  // and sent
};

// Every interface of the caller's network namespace; nothing when the query fails.
std::optional<std::vector<InterfaceRow>> GetIfTable();

struct AdapterEntry {
  std::string description;             // the alias, as in the interface table
  std::vector<std::string> addresses;  // dotted IPv4, in the kernel's order (the primary first)
};

// Every interface, in index order, with its IPv4 addresses (none for an interface without one);
// nothing when the query fails.
std::optional<std::vector<AdapterEntry>> GetAdaptersInfo();

// The status a link's flags (IFF_*) and operstate (IF_OPER_*) give.
int LinkOperStatus(unsigned flags, int operState);

}  // namespace tessaly::platform
