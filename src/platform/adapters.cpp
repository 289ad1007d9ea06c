/*
 * Builds the interface table and adapter list from rtnetlink dumps: Links gathers every link with
 * its alias, status and byte counters, sorted by index, and GetAdaptersInfo joins a second dump of
 * IPv4 addresses onto those links by interface index.
 */
#include "platform/adapters.h"

#include <arpa/inet.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string_view>

#include "platform/netlink_dump.h"

namespace tessaly::platform {
namespace {

// Netlink string attributes may end in a NUL; the text stops at the first one, or keeps the whole
// view when there is none.
std::string AttrString(std::string_view v) { return std::string(v.substr(0, v.find('\0'))); }

struct Link {
  int index = 0;
  InterfaceRow row;
};

// Every link, in index order.
std::optional<std::vector<Link>> Links() {
  // Called once for each message of the dump; messages of other types and payloads too short for
  // the header are skipped.
  std::vector<Link> links;
  bool ok = NetlinkDump(RTM_GETLINK, AF_UNSPEC, [&](const nlmsghdr& h, std::string_view payload) {
    if (h.nlmsg_type != RTM_NEWLINK || payload.size() < sizeof(ifinfomsg)) return;
    // Copied out so the header is not read at an alignment the payload may lack.
    ifinfomsg info;
    std::memcpy(&info, payload.data(), sizeof info);
    auto attributes = NetlinkAttributes(payload, sizeof(ifinfomsg));
    Link link;
    link.index = info.ifi_index;
    // Without an IFLA_OPERSTATE attribute the link counts as unknown, which LinkOperStatus then
    // decides by IFF_RUNNING.
    int operState = IF_OPER_UNKNOWN;
    if (auto a = attributes.find(IFLA_IFALIAS); a != attributes.end()) link.row.description = AttrString(a->second);
    if (auto a = attributes.find(IFLA_OPERSTATE); a != attributes.end() && !a->second.empty())
      operState = static_cast<unsigned char>(a->second[0]);
    link.row.operStatus = LinkOperStatus(info.ifi_flags, operState);
    if (auto a = attributes.find(IFLA_STATS64); a != attributes.end() && a->second.size() >= 4 * sizeof(uint64_t)) {
      // rx_packets, tx_packets, rx_bytes, tx_bytes lead the structure in every kernel version.
      uint64_t counters[4];
      std::memcpy(counters, a->second.data(), sizeof counters);
      link.row.inOctets = counters[2];
      link.row.outOctets = counters[3];
    }
    links.push_back(std::move(link));
  });
  // A failed dump gives nothing rather than a partial list.
  if (!ok) return std::nullopt;
  // The kernel's dump order is not relied on; a stable sort by index keeps rows in index order.
  std::stable_sort(links.begin(), links.end(), [](const Link& a, const Link& b) { return a.index < b.index; });
  return links;
}

}  // namespace

// Checks run from the most basic: not up gives 0; up with no carrier gives 2; a tun device with
// IFF_UP, IFF_LOWER_UP and IFF_RUNNING and unknown operstate gives 5.
int LinkOperStatus(unsigned flags, int operState) {
  if (!(flags & IFF_UP)) return kOperNonOperational;
  if (!(flags & IFF_LOWER_UP) || operState == IF_OPER_LOWERLAYERDOWN) return kOperDisconnected;
  if (operState == IF_OPER_DORMANT || operState == IF_OPER_TESTING) return kOperConnecting;
  if (operState == IF_OPER_UP || (operState == IF_OPER_UNKNOWN && (flags & IFF_RUNNING))) return kOperOperational;
  return kOperNonOperational;  // up with a carrier, yet the kernel calls it down or not present
}

std::optional<std::vector<InterfaceRow>> GetIfTable() {
  auto links = Links();
  if (!links) return std::nullopt;
  std::vector<InterfaceRow> table;
  table.reserve(links->size());
  for (auto& link : *links) table.push_back(std::move(link.row));
  return table;
}

std::optional<std::vector<AdapterEntry>> GetAdaptersInfo() {
  auto links = Links();
  if (!links) return std::nullopt;
  // Addresses are grouped by index so they can be matched to the links read earlier.
  std::map<int, std::vector<std::string>> addresses;  // by interface index
  bool ok = NetlinkDump(RTM_GETADDR, AF_INET, [&](const nlmsghdr& h, std::string_view payload) {
    if (h.nlmsg_type != RTM_NEWADDR || payload.size() < sizeof(ifaddrmsg)) return;
    ifaddrmsg info;
    std::memcpy(&info, payload.data(), sizeof info);
    // The dump asks for AF_INET, and any other family that still arrives is skipped.
    if (info.ifa_family != AF_INET) return;
    auto attributes = NetlinkAttributes(payload, sizeof(ifaddrmsg));
    // On a point-to-point link IFA_ADDRESS is the peer; the interface's own address is IFA_LOCAL.
    auto a = attributes.find(IFA_LOCAL);
    if (a == attributes.end()) a = attributes.find(IFA_ADDRESS);
    // An attribute shorter than an IPv4 address is skipped.
    if (a == attributes.end() || a->second.size() < 4) return;
    char text[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, a->second.data(), text, sizeof text)) return;
    addresses[static_cast<int>(info.ifa_index)].emplace_back(text);
  });
  // A failed address dump fails the whole list, even though the links were read.
  if (!ok) return std::nullopt;
  std::vector<AdapterEntry> adapters;
  adapters.reserve(links->size());
  for (auto& link : *links) {
    AdapterEntry entry;
    entry.description = std::move(link.row.description);
    // Addresses whose index matches no link from the first dump are dropped; a link without
    // addresses keeps an empty list.
    if (auto found = addresses.find(link.index); found != addresses.end()) entry.addresses = std::move(found->second);
    adapters.push_back(std::move(entry));
  }
  return adapters;
}

}  // namespace tessaly::platform
