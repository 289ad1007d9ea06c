/*
 * Reads and deletes IPv4 routes over rtnetlink: DeleteRoute builds one RTM_DELROUTE request with
 * optional attributes and reads the kernel's acknowledgement, MainTableRoutes filters a route dump
 * down to main-table unicast routes, and DeleteHostRoutes repeats DeleteRoute until no /32 route
 * to the address is left.
 */
#include "platform/routes.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/netlink_dump.h"

namespace tessaly::platform {
namespace {

// Appends one attribute at the aligned end of the message and grows nlmsg_len; an attribute that
// would pass capacity is silently left out. A 4-byte value takes RTA_LENGTH(4) = 8 bytes.
void AddAttribute(nlmsghdr* h, size_t capacity, uint16_t type, const void* data, size_t length) {
  size_t at = NLMSG_ALIGN(h->nlmsg_len);
  size_t size = RTA_LENGTH(length);
  if (at + RTA_ALIGN(size) > capacity) return;
  auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(h) + at);
  a->rta_type = type;
  a->rta_len = static_cast<unsigned short>(size);
  std::memcpy(RTA_DATA(a), data, length);
  h->nlmsg_len = static_cast<uint32_t>(at + RTA_ALIGN(size));
}

}  // namespace

std::optional<uint32_t> ParseIpv4(const std::string& dotted) {
  in_addr a{};
  if (inet_pton(AF_INET, dotted.c_str(), &a) != 1) return std::nullopt;
  return a.s_addr;
}

std::optional<int> MaskPrefixLength(const std::string& dottedMask) {
  auto mask = ParseIpv4(dottedMask);
  if (!mask) return std::nullopt;
  uint32_t m = ntohl(*mask);
  int length = __builtin_popcount(m);
  uint32_t expected = length == 0 ? 0 : ~0u << (32 - length);
  if (m != expected) return std::nullopt;
  return length;
}

int DeleteRoute(const Ipv4Route& route) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return kRouteFailed;
  alignas(nlmsghdr) char request[256] = {};
  auto* header = reinterpret_cast<nlmsghdr*>(request);
  header->nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  header->nlmsg_type = RTM_DELROUTE;
  header->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  header->nlmsg_seq = 1;
  auto* body = static_cast<rtmsg*>(NLMSG_DATA(header));
  body->rtm_family = AF_INET;
  body->rtm_dst_len = static_cast<unsigned char>(route.prefixLength);
  body->rtm_table = RT_TABLE_MAIN;
  body->rtm_scope = RT_SCOPE_NOWHERE;  // any scope, protocol and type
  AddAttribute(header, sizeof request, RTA_DST, &route.destination, 4);
  // A gateway or interface of 0 adds no attribute, so the kernel may match a route through any.
  if (route.gateway) AddAttribute(header, sizeof request, RTA_GATEWAY, &route.gateway, 4);
  if (route.interfaceIndex > 0) {
    uint32_t oif = static_cast<uint32_t>(route.interfaceIndex);
    AddAttribute(header, sizeof request, RTA_OIF, &oif, 4);
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  int status = kRouteFailed;
  if (sendto(fd, request, header->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >= 0) {
    alignas(nlmsghdr) char answer[1024];
    ssize_t n = recv(fd, answer, sizeof answer, 0);
    auto* h = reinterpret_cast<nlmsghdr*>(answer);
    // Only one reply is read: an NLMSG_ERROR with code 0 is the acknowledgement, ESRCH means no
    // such route, and anything else, including a short reply, counts as failed.
    if (n >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))) && h->nlmsg_type == NLMSG_ERROR) {
      int error = -static_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
      status = error == 0 ? kRouteDeleted : error == ESRCH ? kRouteNotFound : kRouteFailed;
    }
  }
  close(fd);
  return status;
}

std::optional<std::vector<Ipv4Route>> MainTableRoutes() {
  std::vector<Ipv4Route> routes;
  bool ok = NetlinkDump(RTM_GETROUTE, AF_INET, [&](const nlmsghdr& h, std::string_view payload) {
    if (h.nlmsg_type != RTM_NEWROUTE || payload.size() < sizeof(rtmsg)) return;
    rtmsg body;
    std::memcpy(&body, payload.data(), sizeof body);
    if (body.rtm_family != AF_INET || body.rtm_type != RTN_UNICAST) return;
    // rtm_table holds only 8 bits; the RTA_TABLE attribute, when present, gives the full table id
    // and overrides it.
    uint32_t table = body.rtm_table;
    Ipv4Route route;
    // A default route carries no RTA_DST, so it keeps destination 0 with its prefix length of 0.
    route.destination = 0;
    route.prefixLength = body.rtm_dst_len;
    for (const auto& [type, value] : NetlinkAttributes(payload, sizeof(rtmsg))) {
      if (value.size() < 4) continue;
      uint32_t word;
      std::memcpy(&word, value.data(), 4);
      if (type == RTA_DST) route.destination = word;
      else if (type == RTA_GATEWAY) route.gateway = word;
      else if (type == RTA_OIF) route.interfaceIndex = static_cast<int>(word);
      else if (type == RTA_TABLE) table = word;
    }
    if (table == RT_TABLE_MAIN) routes.push_back(route);
  });
  if (!ok) return std::nullopt;
  return routes;
}

int DeleteHostRoutes(const std::string& dottedAddress) {
  auto address = ParseIpv4(dottedAddress);
  if (!address) return kRouteFailed;
  int deleted = 0;
  for (int round = 0; round < 64; ++round) {  // a host may have several routes; the table is finite
    int rc = DeleteRoute({*address, 32, 0, 0});
    if (rc == kRouteNotFound) break;
    // Each call deletes one matching route. A failure after some deletions still reports how many
    // went; a failure on the first is returned as is.
    if (rc != kRouteDeleted) return deleted > 0 ? deleted : rc;
    ++deleted;
  }
  return deleted;
}

}  // namespace tessaly::platform
