#pragma once
// Routes in the kernel's main IPv4 table, through rtnetlink.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessaly::platform {

struct Ipv4Route {
  uint32_t destination = 0;  // network byte order
  int prefixLength = 32;
  uint32_t gateway = 0;  // 0: none named
  int interfaceIndex = 0;  // 0: any
};

// Statuses.
inline constexpr int kRouteDeleted = 0;
inline constexpr int kRouteNotFound = -1;
inline constexpr int kRouteFailed = -2;  // no netlink, or refused (no CAP_NET_ADMIN)

int DeleteRoute(const Ipv4Route& route);

// The unicast routes of the main table (each with the interface it leaves by and its next hop);
// nothing when the table cannot be read.
std::optional<std::vector<Ipv4Route>> MainTableRoutes();

// Every route to exactly this address (a /32), through whatever gateway or interface; the number
// deleted, or kRouteFailed.
int DeleteHostRoutes(const std::string& dottedAddress);

// A dotted IPv4 text in network byte order; nothing when it is not one.
std::optional<uint32_t> ParseIpv4(const std::string& dotted);
// The prefix length of a contiguous dotted mask; nothing for another mask.
std::optional<int> MaskPrefixLength(const std::string& dottedMask);

}  // namespace tessaly::platform
