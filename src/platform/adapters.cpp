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

namespace tessaly::platform {
namespace {

// One message of a dump: its type and its bytes after the netlink header.
using DumpVisitor = std::function<void(const nlmsghdr& header, std::string_view payload)>;

// Asks the kernel for a dump of `type` (RTM_GETLINK, RTM_GETADDR) for `family` and hands every
// message to `each`. False when the socket cannot be had, the kernel refuses, or the answer stops
// short. A dump the kernel marks as interrupted (the table changed while it was read) is asked
// again a few times, then taken as it is.
bool Dump(uint16_t type, unsigned char family, const DumpVisitor& each) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return false;
    timeval patience{2, 0};  // the kernel answers at once; this only guards against a lost answer
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);

    struct {
      nlmsghdr header;
      rtgenmsg body;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = static_cast<uint32_t>(attempt + 1);
    request.body.rtgen_family = family;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
      close(fd);
      return false;
    }

    std::vector<char> buffer(32768);
    bool done = false, failed = false, interrupted = false;
    while (!done && !failed) {
      // The size of the next datagram, so that none is cut.
      ssize_t size = recv(fd, buffer.data(), 0, MSG_PEEK | MSG_TRUNC);
      if (size < 0) {
        failed = true;
        break;
      }
      if (static_cast<size_t>(size) > buffer.size()) buffer.resize(static_cast<size_t>(size));
      ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) {
        failed = true;
        break;
      }
      auto left = static_cast<unsigned>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_seq != request.header.nlmsg_seq) continue;  // not an answer to this request
        if (h->nlmsg_flags & NLM_F_DUMP_INTR) interrupted = true;
        if (h->nlmsg_type == NLMSG_DONE) {
          done = true;
          break;
        }
        if (h->nlmsg_type == NLMSG_ERROR) {
          failed = true;
          break;
        }
        each(*h, std::string_view(static_cast<const char*>(NLMSG_DATA(h)), h->nlmsg_len - NLMSG_HDRLEN));
      }
    }
    close(fd);
    if (failed) return false;
    if (!interrupted || attempt == 2) return true;
  }
  return false;
}

// The attributes after a fixed-size message body, by type (the last of a type wins).
std::map<uint16_t, std::string_view> Attributes(std::string_view payload, size_t bodySize) {
  std::map<uint16_t, std::string_view> out;
  if (payload.size() < NLMSG_ALIGN(bodySize)) return out;
  std::string_view data = payload.substr(NLMSG_ALIGN(bodySize));
  while (data.size() >= sizeof(rtattr)) {
    rtattr a;
    std::memcpy(&a, data.data(), sizeof a);
    if (a.rta_len < sizeof a || a.rta_len > data.size()) break;
    out[a.rta_type] = data.substr(RTA_LENGTH(0), a.rta_len - RTA_LENGTH(0));
    data.remove_prefix(std::min<size_t>(RTA_ALIGN(a.rta_len), data.size()));
  }
  return out;
}

std::string AttrString(std::string_view v) { return std::string(v.substr(0, v.find('\0'))); }

struct Link {
  int index = 0;
  InterfaceRow row;
};

// Every link, in index order.
std::optional<std::vector<Link>> Links() {
  std::vector<Link> links;
  bool ok = Dump(RTM_GETLINK, AF_UNSPEC, [&](const nlmsghdr& h, std::string_view payload) {
    if (h.nlmsg_type != RTM_NEWLINK || payload.size() < sizeof(ifinfomsg)) return;
    ifinfomsg info;
    std::memcpy(&info, payload.data(), sizeof info);
    auto attributes = Attributes(payload, sizeof(ifinfomsg));
    Link link;
    link.index = info.ifi_index;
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
  if (!ok) return std::nullopt;
  std::stable_sort(links.begin(), links.end(), [](const Link& a, const Link& b) { return a.index < b.index; });
  return links;
}

}  // namespace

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
  std::map<int, std::vector<std::string>> addresses;  // by interface index
  bool ok = Dump(RTM_GETADDR, AF_INET, [&](const nlmsghdr& h, std::string_view payload) {
    if (h.nlmsg_type != RTM_NEWADDR || payload.size() < sizeof(ifaddrmsg)) return;
    ifaddrmsg info;
    std::memcpy(&info, payload.data(), sizeof info);
    if (info.ifa_family != AF_INET) return;
    auto attributes = Attributes(payload, sizeof(ifaddrmsg));
    // On a point-to-point link IFA_ADDRESS is the peer; the interface's own address is IFA_LOCAL.
    auto a = attributes.find(IFA_LOCAL);
    if (a == attributes.end()) a = attributes.find(IFA_ADDRESS);
    if (a == attributes.end() || a->second.size() < 4) return;
    char text[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, a->second.data(), text, sizeof text)) return;
    addresses[static_cast<int>(info.ifa_index)].emplace_back(text);
  });
  if (!ok) return std::nullopt;
  std::vector<AdapterEntry> adapters;
  adapters.reserve(links->size());
  for (auto& link : *links) {
    AdapterEntry entry;
    entry.description = std::move(link.row.description);
    if (auto found = addresses.find(link.index); found != addresses.end()) entry.addresses = std::move(found->second);
    adapters.push_back(std::move(entry));
  }
  return adapters;
}

}  // namespace tessaly::platform
