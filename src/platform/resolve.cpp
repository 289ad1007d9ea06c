/*
 * Resolves a host name to its first IPv4 address on a detached thread while the caller waits in
 * 100 ms slices, checking the cancel token between them. Both sides hold the Shared state through
 * a shared_ptr, so it lives until the later of the two is done with it.
 */
#include "platform/resolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace tessaly::platform {

bool Ipv4Lookup::ResolverFailed() const { return status == EAI_SYSTEM || status == EAI_MEMORY; }

Ipv4Lookup ResolveIpv4(const std::string& host, CancelToken* cancel) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    Ipv4Lookup result;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, host] {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    Ipv4Lookup result;
    result.status = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (result.status == 0 && found) {
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
      result.dotted = text;
    } else if (result.status == 0) {
      // Success with an empty list is reported as EAI_NONAME, so status 0 always comes with an
      // address.
      result.status = EAI_NONAME;
    }
    if (found) freeaddrinfo(found);
    {
      std::lock_guard lock(shared->mutex);
      shared->result = std::move(result);
      shared->finished = true;
    }
    shared->done.notify_all();
  }).detach();  // it owns only what it shares; a lookup nobody waits for ends on its own
  std::unique_lock lock(shared->mutex);
  while (!shared->finished) {
    // A called-off lookup returns at once with status 0 and calledOff set; the thread's later
    // answer is discarded.
    if (cancel && cancel->cancelled()) return {0, "", true};
    shared->done.wait_for(lock, std::chrono::milliseconds(100));
  }
  return shared->result;
}

}  // namespace tessaly::platform
