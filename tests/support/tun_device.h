#pragma once
// A tun device the test holds, as the tunnel's virtual adapter would be: made with `ip tuntap`,
// given an alias and addresses, and attached to a descriptor of the test's own, through which the
// test hands the kernel packets "from the tunnel" and reads what the kernel sends into it. Use it
// inside a network namespace of the test's own (support/netns.h).
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_util.h"

namespace tessaly::test {

class TunDevice {
 public:
  // A persistent tun device `name`, down, with `alias` and no address. IPv6 is off in the
  // namespace first, so that nothing but the test's own packets moves the counters.
  TunDevice(std::string name, const std::string& alias) : name_(std::move(name)) {
    RunShell("echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6 2>/dev/null");
    made_ = RunShell("ip tuntap add dev " + name_ + " mode tun").exitCode == 0 &&
            RunShell("ip link set dev " + name_ + " alias '" + alias + "'").exitCode == 0;
  }
  ~TunDevice() {
    if (fd_ >= 0) close(fd_);
    if (made_) RunShell("ip link del dev " + name_ + " 2>/dev/null");
  }
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

  bool made() const { return made_; }
  const std::string& name() const { return name_; }
  // `ip` with these arguments, "DEV" standing for the device's name.
  bool Ip(std::string arguments) const {
    for (size_t at; (at = arguments.find("DEV")) != std::string::npos;) arguments.replace(at, 3, name_);
    return RunShell("ip " + arguments).exitCode == 0;
  }
  // Opens the device as the tunnel program does: from then on it has a carrier.
  bool Attach() {
    fd_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) return false;
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, name_.c_str(), IFNAMSIZ - 1);
    return ioctl(fd_, TUNSETIFF, &request) == 0;
  }

  // Hands the kernel a UDP datagram from `from` to `to`:`port`, as if it came out of the tunnel;
  // the bytes written (the whole IPv4 packet), or 0.
  size_t Inject(const std::string& from, const std::string& to, uint16_t port, std::string_view payload) const {
    std::vector<unsigned char> packet = UdpPacket(from, to, port, payload);
    ssize_t n = write(fd_, packet.data(), packet.size());
    return n == static_cast<ssize_t>(packet.size()) ? packet.size() : 0;
  }

  // Reads what the kernel sends into the tunnel until a packet carrying `marker` comes (a few
  // seconds at most); the bytes of every packet read, or nothing when the marker never came.
  std::optional<uint64_t> ReadUntil(std::string_view marker) const {
    uint64_t total = 0;
    std::vector<char> packet(65536);
    for (int round = 0; round < 50; ++round) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = read(fd_, packet.data(), packet.size());
      if (n <= 0) continue;
      total += static_cast<uint64_t>(n);
      if (std::string_view(packet.data(), static_cast<size_t>(n)).find(marker) != std::string_view::npos) return total;
    }
    return std::nullopt;
  }

  // An IPv4 packet holding one UDP datagram (no UDP checksum, which IPv4 allows).
  static std::vector<unsigned char> UdpPacket(const std::string& from, const std::string& to, uint16_t port,
                                              std::string_view payload) {
    const size_t length = 20 + 8 + payload.size();
    std::vector<unsigned char> p(length, 0);
    p[0] = 0x45;  // version 4, five words of header
    p[2] = static_cast<unsigned char>(length >> 8);
    p[3] = static_cast<unsigned char>(length);
    p[6] = 0x40;  // don't fragment
    p[8] = 64;    // time to live
    p[9] = IPPROTO_UDP;
    inet_pton(AF_INET, from.c_str(), &p[12]);
    inet_pton(AF_INET, to.c_str(), &p[16]);
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    p[10] = static_cast<unsigned char>(~sum >> 8);
    p[11] = static_cast<unsigned char>(~sum);
    p[20] = 0x30;  // source port 12345
    p[21] = 0x39;
    p[22] = static_cast<unsigned char>(port >> 8);
    p[23] = static_cast<unsigned char>(port);
    p[24] = static_cast<unsigned char>((length - 20) >> 8);
    p[25] = static_cast<unsigned char>(length - 20);
    std::memcpy(&p[28], payload.data(), payload.size());
    return p;
  }

 private:
  std::string name_;
  bool made_ = false;
  int fd_ = -1;
};

// A UDP socket bound to `address`:`port` (a descriptor the caller closes), or -1.
inline int BoundUdpSocket(const std::string& address, uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  if (fd < 0 || inet_pton(AF_INET, address.c_str(), &at.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// Sends `payload` in one UDP datagram to `to`:`port` (through whatever route leads there).
inline bool SendUdp(const std::string& to, uint16_t port, std::string_view payload) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  bool sent = fd >= 0 && inet_pton(AF_INET, to.c_str(), &at.sin_addr) == 1 &&
              sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&at), sizeof at) ==
                  static_cast<ssize_t>(payload.size());
  if (fd >= 0) close(fd);
  return sent;
}

}  // namespace tessaly::test
