#pragma once
// Dumps of the kernel's rtnetlink tables (links, addresses, routes) for the platform's readers.
#include <linux/netlink.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string_view>

namespace tessaly::platform {

// One message of a dump: its type and its bytes after the netlink header.
using DumpVisitor = std::function<void(const nlmsghdr& header, std::string_view payload)>;

// Asks the kernel for a dump of `type` (RTM_GETLINK, RTM_GETADDR, RTM_GETROUTE) for `family` and
// hands every message to `each`. False when the socket cannot be had, the kernel refuses, or the
// answer stops short. A dump the kernel marks as interrupted (the table changed while it was read)
// is asked again a few times, then taken as it is.
bool NetlinkDump(uint16_t type, unsigned char family, const DumpVisitor& each);

// The attributes after a fixed-size message body, by type (the last of a type wins).
std::map<uint16_t, std::string_view> NetlinkAttributes(std::string_view payload, size_t bodySize);

}  // namespace tessaly::platform
