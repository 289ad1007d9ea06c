/*
 * Holds the helpers gateway exchanges share: URL splitting through curl's URL API, byte-wise
 * percent encoding, header value trimming, and streaming an answer body into a file.
 * DownloadGatewayFile runs the chain. SplitUrl gives the scheme, port and object; an HttpSession,
 * HttpConnection and HttpRequest are opened in that order; and ReadBodyToFile copies the body
 * through an AtomicFileWriter that replaces the target only on Commit. Each setup failure shows a
 * message and returns false; later failures return false silently.
 */
#include "gateway/conventions.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/files.h"
#include "platform/message_box.h"
#include "platform/textconv.h"

namespace tessaly::gateway {
namespace {

struct UrlParts {
  std::string scheme;
  uint16_t port = 0;
  std::string object;  // path and query
};

std::optional<UrlParts> SplitUrl(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), curl_url_cleanup);
  // The URL is copied into a std::string because curl takes a NUL-terminated string; a URL curl
  // rejects gives nullopt.
  if (!h || curl_url_set(h.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(h.get(), which, &text, flags) != CURLUE_OK) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  // CURLU_DEFAULT_PORT fills in the scheme's port when the URL has none, such as 443 for https.
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  auto path = part(CURLUPART_PATH, 0);
  if (!scheme || !port || !path || (*scheme != "https" && *scheme != "http")) return std::nullopt;
  UrlParts parts{*scheme, static_cast<uint16_t>(std::atoi(port->c_str())), *path};
  // The query is appended after "?" so the object fits the request line, as in "/a/b?x=1".
  if (auto query = part(CURLUPART_QUERY, 0)) parts.object += "?" + *query;
  return parts;
}

// "<html>" in the chunk, up to its first NUL.
bool IsErrorPage(const char* chunk, size_t n) {
  std::string_view text(chunk, strnlen(chunk, n));
  return text.find("<html>") != std::string_view::npos;
}

}  // namespace

std::string UrlEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    // Only ASCII letters and digits pass; '-', '.', '_' and '~' are encoded too, so "a b" gives
    // "a%20b".
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::string AnsiToUtf8(std::string_view gbk) { return platform::GbkToUtf8(gbk).text; }

// Cuts at the first CR or LF; a value without either is returned whole.
std::string_view HeaderValue(std::string_view value) { return value.substr(0, value.find_first_of("\r\n")); }

bool ReadBodyToFile(HttpRequest& request, const std::filesystem::path& path, std::optional<std::string> contentLength,
                    uint64_t maxBytes, mode_t mode, ErrorPageRule errorPage) {
  std::string error;
  if (!platform::EnsurePrivateDirectory(path.parent_path(), error)) {
    platform::ShowMessageBox(error, "SSL VPN");
    return false;
  }
  platform::AtomicFileWriter out(path, mode);
  if (!out.ok()) return false;
  char chunk[kReadChunk];
  uint64_t written = 0;
  for (;;) {
    size_t got = 0;
    if (!request.Read(chunk, sizeof chunk, got)) return false;
    if (got == 0) break;
    if (IsErrorPage(chunk, got)) {
      // The error chunk is never written; with kEndsTheCopy the bytes before it are still
      // committed.
      if (errorPage == ErrorPageRule::kFails) return false;
      break;
    }
    written += got;
    // The count is checked before the write, so a chunk crossing maxBytes is not written and fails
    // the download.
    if (written > maxBytes || !out.Write(std::string_view(chunk, got))) return false;
  }
  // A Content-Length that is negative or unparsable counts as 0, which never fails this check;
  // fewer bytes than a positive one fails.
  if (contentLength && written < static_cast<uint64_t>(std::max(0L, std::atol(contentLength->c_str())))) return false;
  return out.Commit();
}

bool DownloadGatewayFile(const GatewayAddress& gateway, std::string_view url, const std::filesystem::path& path,
                         mode_t mode) {
  auto parts = SplitUrl(url);
  if (!parts) {
    platform::ShowMessageBox("URL解析出错！", "SSL VPN");
    return false;
  }
  auto session = HttpSession::Open(kAgentHttpsGet);
  if (!session) {
    platform::ShowMessageBox(" InternetOpen 失败", "SSL VPN");
    return false;
  }
  auto connection = HttpConnection::Connect(*session, GatewayAddress{gateway.host, gateway.address, parts->port});
  if (!connection) {
    platform::ShowMessageBox("InternetConnect 失败", "SSL VPN");
    return false;
  }
  auto request = HttpRequest::Open(*connection, "GET", parts->object, OptionSet::kSecureWithCookies);
  if (!request || !request->AddHeaders("Accept: text/*\r\n", HeaderMode::kAddReplace)) {
    platform::ShowMessageBox("连接服务器失败", "SSL VPN");
    return false;
  }
  request->SetOverallLimit(kDownloadLimit);
  if (request->Send() != kExchangeOk) return false;
  if (request->StatusCode() != 200) return false;
  return ReadBodyToFile(*request, path, request->ContentLength(), kMaxDownloadBytes, mode);
}

}  // namespace tessaly::gateway
