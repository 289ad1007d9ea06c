#pragma once
// One HTTP exchange with the gateway, step by step: open a session with an agent name, connect to
// the gateway, open a request, add a header block, send, read the answer, close. Each step that
// fails says so, so that exchanges can number their outcomes.
//
// Connections go to the resolved address while TLS verifies (and SNI names) the host the user
// typed; see trust.h for which certificates are accepted.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cancel.h"
#include "platform/clock.h"
#include "platform/registry.h"

namespace tessaly::gateway {

// Where an exchange goes.
struct GatewayAddress {
  std::string host;     // as typed, without ":port": the name TLS verifies and pins are kept under
  std::string address;  // dotted IPv4 address to connect to
  uint16_t port = 443;
};

// Statuses of the steps, in the order they happen.
inline constexpr int kExchangeOk = 0;
inline constexpr int kSessionFailed = -1;
inline constexpr int kConnectFailed = -2;
inline constexpr int kRequestFailed = -3;
inline constexpr int kHeadersFailed = -4;
inline constexpr int kSendFailed = -5;  // also a watched send that ran out of time
inline constexpr int kReadFailed = -6;

inline constexpr size_t kMaxHeaderBlock = 64 * 1024;

enum class OptionSet { kSecure, kSecureWithCookies, kPlain };
enum class HeaderMode { kAddReplace, kAdd };

// What the exchanges of one thread belong to: the road whose calling off ends them (within a
// fraction of a second), and the clock their time limits are measured on.
struct ExchangeContext {
  platform::CancelToken* cancel = nullptr;
  platform::Clock* clock = nullptr;  // nullptr: real time
  const platform::Registry* registry = nullptr;  // where pinned gateways are kept; nullptr: the environment's
};
// Sets the context of this thread's exchanges for its lifetime.
class ScopedExchangeContext {
 public:
  explicit ScopedExchangeContext(ExchangeContext context);
  ~ScopedExchangeContext();
  ScopedExchangeContext(const ScopedExchangeContext&) = delete;
  ScopedExchangeContext& operator=(const ScopedExchangeContext&) = delete;

 private:
  ExchangeContext previous_;
};
// True when this thread's exchanges have been called off.
bool ExchangeCancelled();

// Overall limits of one exchange, however the gateway trickles its answer.
inline constexpr std::chrono::seconds kExchangeLimit{60};
inline constexpr std::chrono::minutes kDownloadLimit{10};


class HttpSession {
 public:
  static std::optional<HttpSession> Open(std::string agent);
  const std::string& agent() const { return agent_; }

 private:
  explicit HttpSession(std::string agent) : agent_(std::move(agent)) {}
  std::string agent_;
};

// Like its model, connecting only records where to go: nothing goes on the wire before a send.
class HttpConnection {
 public:
  static std::optional<HttpConnection> Connect(const HttpSession& session, GatewayAddress target);
  const GatewayAddress& target() const { return target_; }
  const std::string& agent() const { return agent_; }

 private:
  HttpConnection(std::string agent, GatewayAddress target) : agent_(std::move(agent)), target_(std::move(target)) {}
  std::string agent_;
  GatewayAddress target_;
};

class HttpRequest {
 public:
  static std::unique_ptr<HttpRequest> Open(const HttpConnection& connection, std::string_view method,
                                           std::string_view object, OptionSet options);
  ~HttpRequest();  // closing aborts a transfer still under way
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;

  // Adds each line of a CR LF header block. With kAddReplace a line replaces an earlier header of
  // the same name; either way each header goes out once. False for a line that is no header.
  bool AddHeaders(std::string_view block, HeaderMode mode);

  // Sends the request with `body` (a POST sends its exact length, even 0) and waits for the
  // answer's header block; with `limit`, for at most that long (a watched send: the transfer is
  // aborted at the limit). kExchangeOk or kSendFailed.
  int Send(std::string_view body = {}, std::optional<std::chrono::milliseconds> limit = std::nullopt);

  // The answer's raw header block (status line first, each line ended by CR LF, the empty line
  // last). False when none was read or it was longer than kMaxHeaderBlock.
  bool QueryRawHeaders(std::string& out) const;
  std::optional<long> StatusCode() const;
  std::optional<std::string> ContentLength() const;  // the header's text

  // Up to `max` bytes of the body: exactly `max` unless the body ends first; 0 at its end.
  // False when the answer cannot be read.
  bool Read(char* buffer, size_t max, size_t& got);
  // The answer text: the first `n` bytes of the body (fewer when it ends first), cut at a NUL.
  bool ReadText(size_t n, std::string& out);

  // The limit of the whole exchange, from the send to the last byte read (kExchangeLimit unless
  // set before the send).
  void SetOverallLimit(std::chrono::milliseconds limit) { overallLimit_ = limit; }

  const std::string& error() const { return error_; }  // why the last step failed, for diagnostics
  bool timedOut() const { return timedOut_; }           // the last send ran into its limit

 private:
  struct Transfer;
  HttpRequest(const HttpConnection& connection, std::string method, std::string object, OptionSet options);
  bool Attempt(std::string_view body, std::optional<std::chrono::milliseconds> limit, const std::string* pin);
  bool FillBody(size_t want);

  GatewayAddress target_;
  std::string agent_;
  std::string method_;
  std::string object_;
  OptionSet options_;
  std::vector<std::string> headers_;
  std::unique_ptr<Transfer> transfer_;
  std::string error_;
  bool timedOut_ = false;
  std::chrono::milliseconds overallLimit_ = kExchangeLimit;
};

}  // namespace tessaly::gateway
