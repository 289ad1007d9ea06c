#include "platform/routes.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessaly::platform {
namespace {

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
    if (n >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))) && h->nlmsg_type == NLMSG_ERROR) {
      int error = -static_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
      status = error == 0 ? kRouteDeleted : error == ESRCH ? kRouteNotFound : kRouteFailed;
    }
  }
  close(fd);
  return status;
}

std::optional<std::vector<Ipv4Route>> MainTableRoutes() {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::nullopt;
  alignas(nlmsghdr) char request[NLMSG_SPACE(sizeof(rtmsg))] = {};
  auto* header = reinterpret_cast<nlmsghdr*>(request);
  header->nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  header->nlmsg_type = RTM_GETROUTE;
  header->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  header->nlmsg_seq = 1;
  static_cast<rtmsg*>(NLMSG_DATA(header))->rtm_family = AF_INET;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, request, header->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    close(fd);
    return std::nullopt;
  }
  std::vector<Ipv4Route> routes;
  std::vector<char> answer(32768);  // heap memory is aligned for the headers
  for (;;) {
    ssize_t n = recv(fd, answer.data(), answer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t left = static_cast<size_t>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(answer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        close(fd);
        return routes;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        close(fd);
        return std::nullopt;
      }
      if (h->nlmsg_type != RTM_NEWROUTE) continue;
      const auto* body = static_cast<const rtmsg*>(NLMSG_DATA(h));
      if (body->rtm_family != AF_INET || body->rtm_type != RTN_UNICAST) continue;
      uint32_t table = body->rtm_table;
      Ipv4Route route;
      route.destination = 0;
      route.prefixLength = body->rtm_dst_len;
      size_t attributesLength = RTM_PAYLOAD(h);
      for (auto* a = RTM_RTA(body); RTA_OK(a, attributesLength); a = RTA_NEXT(a, attributesLength)) {
        if (RTA_PAYLOAD(a) < 4) continue;
        uint32_t value;
        std::memcpy(&value, RTA_DATA(a), 4);
        if (a->rta_type == RTA_DST) route.destination = value;
        else if (a->rta_type == RTA_GATEWAY) route.gateway = value;
        else if (a->rta_type == RTA_OIF) route.interfaceIndex = static_cast<int>(value);
        else if (a->rta_type == RTA_TABLE) table = value;
      }
      if (table == RT_TABLE_MAIN) routes.push_back(route);
    }
  }
  close(fd);
  return std::nullopt;
}

int DeleteHostRoutes(const std::string& dottedAddress) {
  auto address = ParseIpv4(dottedAddress);
  if (!address) return kRouteFailed;
  int deleted = 0;
  for (int round = 0; round < 64; ++round) {  // a host may have several routes; the table is finite
    int rc = DeleteRoute({*address, 32, 0, 0});
    if (rc == kRouteNotFound) break;
    if (rc != kRouteDeleted) return deleted > 0 ? deleted : rc;
    ++deleted;
  }
  return deleted;
}

}  // namespace tessaly::platform
