/*
 * Runs one HTTP or HTTPS exchange with the gateway through libcurl, with certificate checks of its
 * own. HttpSession and HttpConnection carry the agent and the target, and HttpRequest collects
 * validated header lines. Send builds a fresh Transfer for each attempt, configures the easy
 * handle and pumps a multi handle until the final response's headers are in; Read and ReadText
 * hand out buffered body bytes, pumping further on demand. A thread-local ExchangeContext supplies
 * the clock, the cancel signal and the trust registry. A rejected certificate may be pinned and
 * the send repeated once.
 */
#include "gateway/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <atomic>
#include <mutex>

#include "gateway/trust.h"
#include "platform/ascii.h"
#include "platform/wipe.h"

namespace tessaly::gateway {
namespace {

using Clock = std::chrono::steady_clock;

// Each thread has its own context. ScopedExchangeContext sets it and puts the previous one back,
// so contexts can nest.
thread_local ExchangeContext t_context;

// A clock set in the context replaces the system clock for every deadline and wait below.
platform::Clock& ContextClock() { return t_context.clock ? *t_context.clock : platform::SystemClock(); }

void InitCurlOnce() {
  static std::once_flag once;
  // call_once makes the global libcurl setup happen once, however many threads open sessions.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The text before the first colon, with trailing blanks removed: "Accept : x" gives "Accept". A
// line without a colon is returned whole.
std::string_view HeaderName(std::string_view line) {
  size_t colon = line.find(':');
  std::string_view name = line.substr(0, colon);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  return name;
}

bool IsIpLiteral(const std::string& host) {
  // 16 bytes hold either an IPv4 or an IPv6 address; the answer chooses IP or name matching in
  // VerifiesForHost.
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The verdict on the gateway's certificate, reached during the handshake.
struct TlsCheck {
  std::string host;
  bool hostIsIp = false;
  const std::string* pin = nullptr;  // accept exactly this leaf even when it does not verify
  // accepted and rejected both stay false until the leaf is judged; after that exactly one is
  // true, and the verdict is not revisited.
  bool accepted = false;
  bool verified = false;  // accepted through the system's CAs, not the pin
  bool rejected = false;
  // The leaf's DER bytes, kept for its fingerprint and for the trust question after a rejection.
  std::string leafDer;
  // Why the chain did not verify, as X509_verify_cert reports it; it ends up in the send's error
  // text.
  std::string error;
};

int TlsCheckIndex() {
  // One ex_data slot for all SSL contexts, allocated on the first call; a function-local static is
  // initialised once even with several threads.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

std::string Sha256Hex(const std::string& der) {
  auto info = CertificateInfo::FromDer(der);
  // Empty when the DER does not parse.
  return info ? info->fingerprint : std::string();
}

// The system's trust store, as OpenSSL finds it (SSL_CERT_FILE and SSL_CERT_DIR may point
// elsewhere); kept while those stay the same.
std::shared_ptr<X509_STORE> SystemTrustStore() {
  static std::mutex mutex;
  static std::shared_ptr<X509_STORE> cached;
  static std::string cachedFor;
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  std::string key = std::string(file ? file : "") + '\n' + (dir ? dir : "");
  // The variables are read before locking; the mutex guards the cached store and its key.
  std::lock_guard lock(mutex);
  // The key joins both variables with a newline. When either changes, a new store is built and the
  // default paths are loaded again, and the shared_ptr lets a verification still holding the old
  // store finish with it.
  if (!cached || cachedFor != key) {
    cached.reset(X509_STORE_new(), X509_STORE_free);
    if (cached) X509_STORE_set_default_paths(cached.get());
    cachedFor = key;
  }
  return cached;
}

// Verifies the peer's chain against the system's trust store for the typed host.
bool VerifiesForHost(X509* leaf, STACK_OF(X509) * untrusted, const TlsCheck& check, std::string& error) {
  auto trust = SystemTrustStore();
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  // A context separate from the handshake's, built from the leaf and the peer's untrusted chain; a
  // setup failure returns false without touching error.
  if (!trust || !ctx || X509_STORE_CTX_init(ctx.get(), trust.get(), leaf, untrusted) != 1) return false;
  // "ssl_server" applies the purpose checks for a TLS server certificate.
  X509_STORE_CTX_set_default(ctx.get(), "ssl_server");
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // An IP literal must match an IP entry of the certificate; a name must match a host name.
  if (check.hostIsIp)
    X509_VERIFY_PARAM_set1_ip_asc(param, check.host.c_str());
  else
    X509_VERIFY_PARAM_set1_host(param, check.host.c_str(), check.host.size());
  if (X509_verify_cert(ctx.get()) == 1) return true;
  error = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
  return false;
}

// Decides on the leaf, whatever the handshake's own checks found: the chain must verify against
// the system's trust store for the typed host, or the leaf must be the pinned one.
int VerifyCallback(int, X509_STORE_CTX* store) {
  // The SSL comes from the store context, and the TlsCheck comes from the SSL_CTX, where
  // SslContextCallback put it; without a TlsCheck, every certificate is refused.
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* check = ssl ? static_cast<TlsCheck*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), TlsCheckIndex())) : nullptr;
  if (!check) return 0;
  if (X509_STORE_CTX_get_error_depth(store) > 0) return 1;  // the leaf decides, for the whole chain
  // OpenSSL may call back more than once for the leaf, once per problem it finds; the verdict is
  // reached on the first call and reused.
  if (!check->accepted && !check->rejected) {
    X509* leaf = X509_STORE_CTX_get_current_cert(store);
    unsigned char* der = nullptr;
    // i2d_X509 allocates the DER, which is freed right after the copy; a leaf that cannot be
    // encoded is refused.
    int n = leaf ? i2d_X509(leaf, &der) : -1;
    if (n <= 0) return 0;
    check->leafDer.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    check->verified = VerifiesForHost(leaf, X509_STORE_CTX_get0_untrusted(store), *check, check->error);
    // The pin is compared with the leaf's fingerprint, so it admits exactly one certificate even
    // when verification failed.
    check->accepted = check->verified || (check->pin && Sha256Hex(check->leafDer) == *check->pin);
    check->rejected = !check->accepted;
  }
  // Clearing the error lets the handshake go on for an accepted leaf, whatever its own checks
  // found.
  if (check->accepted) X509_STORE_CTX_set_error(store, X509_V_OK);
  return check->accepted ? 1 : 0;
}

CURLcode SslContextCallback(CURL*, void* sslContext, void* data) {
  auto* ctx = static_cast<SSL_CTX*>(sslContext);
  // Only the pointer is stored: the TlsCheck lives in the Transfer, which must outlive the
  // handshake.
  SSL_CTX_set_ex_data(ctx, TlsCheckIndex(), data);
  // SSL_VERIFY_PEER keeps the callback running even though libcurl's own verification is switched
  // off.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, VerifyCallback);
  return CURLE_OK;
}

// Last word before the request goes out: nothing is sent to a gateway whose certificate was not
// accepted.
int PrereqCallback(void* data, char*, char*, int, int) {
  // For HTTPS this runs after the connection is made and before the request is sent; a leaf that
  // was never accepted aborts the transfer.
  return static_cast<TlsCheck*>(data)->accepted ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

}  // namespace

// Holds everything for one attempt: the libcurl handles and lists, the TLS verdict and the answer
// as it arrives. Attempt makes a new one each time, so a repeated send starts from nothing.
struct HttpRequest::Transfer {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* connectTo = nullptr;
  TlsCheck tls;
  char errorBuffer[CURL_ERROR_SIZE] = {};

  // Holds only the final response's header block, since a status line after a 1xx answer starts
  // the block again.
  std::string rawHeaders;
  // Bytes of the current block, counted against kMaxHeaderBlock.
  size_t headerBytes = 0;
  bool interim = false;  // the block so far belongs to a 1xx answer
  bool headersDone = false;
  bool headersOversize = false;
  std::string body;
  // Bytes before bodyPos have been handed out; FillBody drops them once they make up half the
  // buffer.
  size_t bodyPos = 0;
  // Set when libcurl reports the end, or on cancel, timeout or a multi failure; result then holds
  // the code.
  bool done = false;
  CURLcode result = CURLE_OK;
  std::string postBody;  // ours, not libcurl's copy, so that it is wiped when the request closes

  Transfer() : easy(curl_easy_init()), multi(curl_multi_init()) {}
  // The easy handle leaves the multi handle before either is cleaned up, and the header lists are
  // freed only after the easy handle that used them.
  ~Transfer() {
    // Login bodies carry the password, hence the wipe.
    platform::Wipe(postBody);
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
    curl_slist_free_all(connectTo);
  }

  static size_t OnHeader(char* p, size_t size, size_t count, void* data) {
    auto* t = static_cast<Transfer*>(data);
    size_t n = size * count;
    if (t->headersDone) return n;  // trailers
    std::string_view line(p, n);
    // A status line starts a new block when the old one belonged to a 1xx answer or nothing has
    // been collected yet. Example: for "HTTP/1.1 100 Continue", a blank line and then "HTTP/1.1
    // 200 OK", the second status line clears the first block.
    if (line.starts_with("HTTP/") && (t->interim || t->rawHeaders.empty())) {
      t->rawHeaders.clear();
      t->headerBytes = 0;
      t->interim = false;
    }
    t->headerBytes += n;
    // Returning fewer bytes than given makes libcurl fail the transfer; Attempt still reports the
    // send as answered.
    if (t->headerBytes > kMaxHeaderBlock) {
      t->headersOversize = true;
      return 0;  // aborts the transfer
    }
    t->rawHeaders.append(line);
    // The blank line ends a block, and the response code then tells an interim 1xx block from the
    // final one.
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 100 && code < 200)
        t->interim = true;
      else
        t->headersDone = true;
    }
    return n;
  }

  static size_t OnBody(char* p, size_t size, size_t count, void* data) {
    auto* t = static_cast<Transfer*>(data);
    // Body bytes are appended as they come and handed out later by Read and ReadText.
    t->body.append(p, size * count);
    return size * count;
  }

  enum class PumpResult { kReady, kEnded, kTimedOut };

  template <class Ready>
  PumpResult Pump(Ready ready, std::optional<Clock::time_point> deadline) {
    for (;;) {
      if (ready()) return PumpResult::kReady;
      if (done) return PumpResult::kEnded;
      // A cancelled road ends the transfer at once with CURLE_ABORTED_BY_CALLBACK, whatever state
      // it is in.
      if (ExchangeCancelled()) {
        curl_multi_remove_handle(multi, easy);
        done = true;
        result = CURLE_ABORTED_BY_CALLBACK;
        return PumpResult::kEnded;
      }
      int running = 0;
      // A multi failure ends the transfer and is reported as CURLE_FAILED_INIT.
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        done = true;
        result = CURLE_FAILED_INIT;
      }
      int queued = 0;
      // The multi handle holds only this transfer's easy handle, so any DONE message is this
      // transfer's.
      while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
        if (m->msg == CURLMSG_DONE) {
          done = true;
          result = m->data.result;
        }
      }
      if (ready()) return PumpResult::kReady;
      if (done) return PumpResult::kEnded;
      // Short slices, so that a road called off ends its exchanges quickly.
      std::chrono::milliseconds slice{200};
      platform::Clock& clock = ContextClock();
      if (deadline) {
        auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock.Now());
        if (remaining.count() <= 0) return PumpResult::kTimedOut;
        slice = std::min(slice, remaining);
      }
      // The wait goes through the context clock, which is handed a poll of the transfer's sockets
      // for at most the slice.
      clock.WaitForEvents(slice, [&](std::chrono::milliseconds wait) {
        int events = 0;
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), &events);
        return events > 0;
      });
    }
  }
};

// The previous context is saved here and restored by the destructor.
ScopedExchangeContext::ScopedExchangeContext(ExchangeContext context) : previous_(t_context) { t_context = context; }
ScopedExchangeContext::~ScopedExchangeContext() { t_context = previous_; }

// Without a cancel signal in the context, nothing counts as cancelled.
bool ExchangeCancelled() { return t_context.cancel && t_context.cancel->cancelled(); }

std::optional<HttpSession> HttpSession::Open(std::string agent) {
  // No session starts once the road has been called off.
  if (ExchangeCancelled()) return std::nullopt;
  InitCurlOnce();
  return HttpSession(std::move(agent));
}

std::optional<HttpConnection> HttpConnection::Connect(const HttpSession& session, GatewayAddress target) {
  // An address and a nonzero port are required. The host, used for the URL and the certificate
  // name, falls back to the address.
  if (target.address.empty() || target.port == 0) return std::nullopt;
  if (target.host.empty()) target.host = target.address;
  return HttpConnection(session.agent(), std::move(target));
}

// Target and agent are copied out of the connection, so the request does not depend on the
// connection or session living on.
HttpRequest::HttpRequest(const HttpConnection& connection, std::string method, std::string object, OptionSet options)
    : target_(connection.target()),
      agent_(connection.agent()),
      method_(std::move(method)),
      object_(std::move(object)),
      options_(options) {}

std::unique_ptr<HttpRequest> HttpRequest::Open(const HttpConnection& connection, std::string_view method,
                                               std::string_view object, OptionSet options) {
  // The object must start with '/' and hold no CR, LF or space, so the request line stays one
  // line.
  if (method.empty() || !object.starts_with('/') || object.find_first_of("\r\n ") != std::string_view::npos)
    return nullptr;
  return std::unique_ptr<HttpRequest>(new HttpRequest(connection, std::string(method), std::string(object), options));
}

HttpRequest::~HttpRequest() = default;

// The block is split at each CR or LF and empty pieces are skipped, so CRLF and bare LF endings
// both work. Every line is checked before any is added: one line without a name before its colon
// refuses the whole block and leaves the headers unchanged. With kAddReplace a line replaces the
// first header of the same name, case ignored; with kAdd only an identical line does, so "Cookie:
// a=1" and "Cookie: b=2" both go out.
bool HttpRequest::AddHeaders(std::string_view block, HeaderMode mode) {
  std::vector<std::string> lines;
  while (!block.empty()) {
    size_t end = block.find_first_of("\r\n");
    std::string_view line = block.substr(0, end);
    block.remove_prefix(end == std::string_view::npos ? block.size() : end + 1);
    if (line.empty()) continue;
    if (line.find(':') == std::string_view::npos || HeaderName(line).empty()) return false;
    lines.emplace_back(line);
  }
  for (auto& line : lines) {
    auto same = std::find_if(headers_.begin(), headers_.end(),
                             [&](const std::string& h) { return platform::EqualsIgnoreAsciiCase(HeaderName(h), HeaderName(line)); });
    if (same != headers_.end() && (mode == HeaderMode::kAddReplace || *same == line))
      *same = std::move(line);  // a header goes out once
    else
      headers_.push_back(std::move(line));
  }
  return true;
}

bool HttpRequest::Attempt(std::string_view body, std::optional<std::chrono::milliseconds> limit,
                          const std::string* pin) {
  // A fresh Transfer for each attempt; assigning it destroys the previous one, wiping its post
  // body.
  transfer_ = std::make_unique<Transfer>();
  Transfer& t = *transfer_;
  if (!t.easy || !t.multi) {
    error_ = "out of memory";
    return false;
  }
  CURL* e = t.easy;
  const bool tls = options_ != OptionSet::kPlain;
  const std::string port = std::to_string(target_.port);
  const std::string url = (tls ? "https://" : "http://") + target_.host + ":" + port + object_;
  // The URL names the host, and CONNECT_TO sends the connection to the address instead, so the
  // socket reaches the address while the Host header and certificate name use the host.
  t.connectTo = curl_slist_append(nullptr, (target_.host + ":" + port + ":" + target_.address + ":" + port).c_str());

  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_CONNECT_TO, t.connectTo);
  // Only http and https are allowed, the path is sent as written without dot-segment removal, and
  // NOSIGNAL keeps libcurl from using signals in a threaded program.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_USERAGENT, agent_.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorBuffer);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  // No exchange waits forever: a gateway that goes silent for a minute has failed.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  // Less than 1 byte per second for 60 seconds aborts the transfer.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, 60L);
  // ... nor one that trickles: the whole exchange has its limit too.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(overallLimit_.count()));

  if (method_ == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // POSTFIELDS does not copy the data, so the body lives in the Transfer for as long as libcurl
    // may send it.
    t.postBody.assign(body);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.postBody.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.postBody.data());
  } else if (method_ == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_.c_str());
  }

  // Exactly the headers asked for: libcurl's own defaults are switched off unless the block
  // brings its own.
  auto has = [&](std::string_view name) {
    return std::any_of(headers_.begin(), headers_.end(), [&](const std::string& h) { return platform::EqualsIgnoreAsciiCase(HeaderName(h), name); });
  };
  for (const auto& h : headers_) t.headers = curl_slist_append(t.headers, h.c_str());
  // An empty "Accept:" or "Expect:" line tells libcurl to leave out its own header of that name;
  // without the Expect line a large POST could wait for a 100 Continue.
  if (!has("Accept")) t.headers = curl_slist_append(t.headers, "Accept:");
  if (!has("Expect")) t.headers = curl_slist_append(t.headers, "Expect:");
  if (method_ == "POST" && !has("Content-Type")) t.headers = curl_slist_append(t.headers, "Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);

  if (tls) {
    t.tls.host = target_.host;
    t.tls.hostIsIp = IsIpLiteral(target_.host);
    t.tls.pin = pin;
    // Verification is ours (VerifyCallback), so libcurl's own checks stand aside.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    // No session reuse: a resumed handshake would not call VerifyCallback, accepted would stay
    // false and PrereqCallback would abort.
    curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    // SSL_CTX_FUNCTION hands the SSL_CTX to SslContextCallback before the handshake, and that is
    // where VerifyCallback is installed.
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &SslContextCallback);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &t.tls);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &PrereqCallback);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t.tls);
  }

  if (curl_multi_add_handle(t.multi, e) != CURLM_OK) {
    error_ = "cannot start the transfer";
    return false;
  }
  std::optional<Clock::time_point> deadline;
  // The deadline counts from here on the context clock and covers only the wait for the headers.
  if (limit) deadline = ContextClock().Now() + *limit;
  switch (t.Pump([&] { return t.headersDone; }, deadline)) {
    case Transfer::PumpResult::kReady:
      return true;
    case Transfer::PumpResult::kTimedOut:
      curl_multi_remove_handle(t.multi, e);  // aborts the send
      t.done = true;
      t.result = CURLE_OPERATION_TIMEDOUT;
      // timedOut_ tells a watched limit apart from other failures; Keepalive reports it as late.
      timedOut_ = true;
      error_ = "no answer within " + std::to_string(limit->count()) + " ms";
      return false;
    case Transfer::PumpResult::kEnded:
      if (t.headersOversize) return true;  // answered; reading it fails
      // libcurl's error buffer is preferred over the generic text, and a certificate rejection
      // replaces both.
      error_ = t.errorBuffer[0] ? t.errorBuffer : curl_easy_strerror(t.result);
      if (t.tls.rejected) error_ = "certificate not accepted: " + t.tls.error;
      return false;
  }
  return false;
}

// For HTTPS the trust store comes from the context's registry, or from the environment when there
// is none, and any pin stored for host and port is looked up. kExchangeOk means the final headers
// arrived, or the header block proved too large.
int HttpRequest::Send(std::string_view body, std::optional<std::chrono::milliseconds> limit) {
  std::optional<std::string> pin;
  std::optional<TrustStore> store;
  if (options_ != OptionSet::kPlain) {
    store.emplace(t_context.registry ? TrustStore(*t_context.registry) : TrustStore::FromEnvironment());
    pin = store->Find(target_.host, target_.port);
  }
  if (Attempt(body, limit, pin ? &*pin : nullptr)) {
    // Remembered, so that a certificate there which does not verify is never offered for trust.
    if (store && transfer_ && transfer_->tls.verified)
      store->RecordVerified(target_.host, target_.port, Sha256Hex(transfer_->tls.leafDer));
    return kExchangeOk;
  }
  // A certificate that did not verify: the user may trust it once and for all, then the send is
  // repeated, once, accepting exactly that certificate.
  if (!store || !transfer_ || !transfer_->tls.rejected || transfer_->tls.leafDer.empty()) return kSendFailed;
  // Only a rejected leaf whose DER was captured can be offered; DecideOnUnverified also gets the
  // verification error.
  auto cert = CertificateInfo::FromDer(transfer_->tls.leafDer);
  if (!cert) return kSendFailed;
  if (DecideOnUnverified(*store, target_.host, target_.port, *cert, transfer_->tls.error) != TrustVerdict::kTrustNow)
    return kSendFailed;
  // The repeat pins the offered certificate's fingerprint, so that certificate is accepted even
  // though it does not verify; there is no third attempt.
  return Attempt(body, limit, &cert->fingerprint) ? kExchangeOk : kSendFailed;
}

bool HttpRequest::QueryRawHeaders(std::string& out) const {
  // out is left untouched when nothing can be returned.
  if (!transfer_ || !transfer_->headersDone || transfer_->headersOversize) return false;
  out = transfer_->rawHeaders;
  return true;
}

std::optional<long> HttpRequest::StatusCode() const {
  // Nothing until the final headers are in; libcurl then reports the last response's code.
  if (!transfer_ || !transfer_->headersDone) return std::nullopt;
  long code = 0;
  curl_easy_getinfo(transfer_->easy, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

std::optional<std::string> HttpRequest::ContentLength() const {
  if (!transfer_ || !transfer_->headersDone) return std::nullopt;
  // Only the final response's block is scanned, line by line. The first Content-Length wins, and
  // its raw text is returned trimmed of blanks and tabs for the caller to parse: "Content-Length:
  // 512 \r" gives "512".
  std::string_view block = transfer_->rawHeaders;
  while (!block.empty()) {
    size_t end = block.find('\n');
    std::string_view line = block.substr(0, end);
    block.remove_prefix(end == std::string_view::npos ? block.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find(':') == std::string_view::npos || !platform::EqualsIgnoreAsciiCase(HeaderName(line), "Content-Length")) continue;
    std::string_view value = line.substr(line.find(':') + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return std::string(value);
  }
  return std::nullopt;
}

bool HttpRequest::FillBody(size_t want) {
  if (!transfer_ || !transfer_->headersDone || transfer_->headersOversize) return false;
  Transfer& t = *transfer_;
  // Example: with 1000 bytes buffered and 600 handed out, those 600 are erased and bodyPos returns
  // to 0.
  if (t.bodyPos > 0 && t.bodyPos >= t.body.size() / 2) {  // keep the buffer from growing
    t.body.erase(0, t.bodyPos);
    t.bodyPos = 0;
  }
  // No deadline here: waiting ends when want unread bytes are buffered, the transfer ends or the
  // road is cancelled.
  t.Pump([&] { return t.body.size() - t.bodyPos >= want; }, std::nullopt);
  // Buffered bytes are handed out even after a failure. False comes only when nothing is left and
  // the transfer failed; true with nothing left is a clean end.
  if (t.body.size() > t.bodyPos) return true;
  if (t.result != CURLE_OK) error_ = t.errorBuffer[0] ? t.errorBuffer : curl_easy_strerror(t.result);
  return t.result == CURLE_OK;
}

bool HttpRequest::Read(char* buffer, size_t max, size_t& got) {
  got = 0;
  if (!FillBody(max)) return false;
  Transfer& t = *transfer_;
  // A got of 0 after a true return means the answer ended.
  got = std::min(max, t.body.size() - t.bodyPos);
  std::memcpy(buffer, t.body.data() + t.bodyPos, got);
  t.bodyPos += got;
  return true;
}

bool HttpRequest::ReadText(size_t n, std::string& out) {
  out.clear();
  if (!FillBody(n)) return false;
  Transfer& t = *transfer_;
  // Example: n is 1024 and 300 bytes are left; a clean end gives those 300, while an end by
  // timeout gives false.
  size_t take = std::min(n, t.body.size() - t.bodyPos);
  // Fewer bytes than asked for count as the whole answer only when the answer ended; one cut off by
  // a limit or by its road being called off is no answer.
  if (take < n && t.done && t.result != CURLE_OK) {
    error_ = t.errorBuffer[0] ? t.errorBuffer : curl_easy_strerror(t.result);
    return false;
  }
  out.assign(t.body, t.bodyPos, take);
  t.bodyPos += take;
  // The text ends at its first NUL, so bytes after it are consumed but not returned.
  if (size_t nul = out.find('\0'); nul != std::string::npos) out.resize(nul);
  return true;
}

}  // namespace tessaly::gateway
