/*
 * Runs a netlink route dump and hands each answer message's payload to a visitor, and splits such
 * a payload into attributes by type. A dump the kernel marks as interrupted by a change is asked
 * again on a fresh socket with a new sequence number, three attempts in all.
 */
#include "platform/netlink_dump.h"

#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace tessaly::platform {

bool NetlinkDump(uint16_t type, unsigned char family, const DumpVisitor& each) {
  // The visitor sees every message of every attempt, so after an interrupted dump it may receive
  // the same entries again; the third attempt returns true even when interrupted.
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
      // A receive error, the two-second timeout included, ends the dump as failed without another
      // attempt.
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
        // The payload excludes the header; NLMSG_OK has already checked that nlmsg_len fits in
        // what is left.
        each(*h, std::string_view(static_cast<const char*>(NLMSG_DATA(h)), h->nlmsg_len - NLMSG_HDRLEN));
      }
    }
    close(fd);
    if (failed) return false;
    if (!interrupted || attempt == 2) return true;
  }
  return false;
}

std::map<uint16_t, std::string_view> NetlinkAttributes(std::string_view payload, size_t bodySize) {
  std::map<uint16_t, std::string_view> out;
  // Attributes start after the fixed body rounded up to 4 bytes; a shorter payload has none.
  if (payload.size() < NLMSG_ALIGN(bodySize)) return out;
  std::string_view data = payload.substr(NLMSG_ALIGN(bodySize));
  while (data.size() >= sizeof(rtattr)) {
    rtattr a;
    std::memcpy(&a, data.data(), sizeof a);
    // A length shorter than the attribute header, or running past the data, stops parsing and
    // keeps what was read; a repeated type keeps its last value.
    if (a.rta_len < sizeof a || a.rta_len > data.size()) break;
    out[a.rta_type] = data.substr(RTA_LENGTH(0), a.rta_len - RTA_LENGTH(0));
    // An rta_len of 5 gives a 1-byte value and advances 8 bytes, capped at what is left so that a
    // last unpadded attribute ends the loop.
    data.remove_prefix(std::min<size_t>(RTA_ALIGN(a.rta_len), data.size()));
  }
  return out;
}

}  // namespace tessaly::platform
