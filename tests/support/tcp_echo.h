#pragma once
// Traffic for tests that carry it across the tunnel.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace tessaly::test {

// Sends `payload` to host:port over TCP in rounds of at most 16 KiB, each read back before the
// next goes, so neither end's buffers fill; what came back (a few seconds at most per round).
inline std::string TcpEcho(const std::string& host, uint16_t port, const std::string& payload) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  inet_pton(AF_INET, host.c_str(), &at.sin_addr);
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::string back;
  if (connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
    char buffer[16384];
    for (size_t sent = 0; sent < payload.size() && back.size() == sent;) {
      const size_t round = std::min(sizeof buffer, payload.size() - sent);
      if (send(fd, payload.data() + sent, round, MSG_NOSIGNAL) != static_cast<ssize_t>(round)) break;
      sent += round;
      while (back.size() < sent) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        back.append(buffer, static_cast<size_t>(n));
      }
    }
  }
  close(fd);
  return back;
}

}  // namespace tessaly::test
