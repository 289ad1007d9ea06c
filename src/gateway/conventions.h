#pragma once
// What every gateway exchange shares besides the request layer: agent names, the text helpers,
// and downloads into files.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "gateway/http.h"

namespace tessaly::gateway {

// Agent names, sent as the User-Agent.
inline constexpr const char* kAgentHttpsPost = "https post";
inline constexpr const char* kAgentHttpsGet = "https get";
inline constexpr const char* kAgentHttpPost = "http post";
inline constexpr const char* kAgentHttpGet = "http get";

inline constexpr size_t kAnswerText = 1024;       // an answer text's length
inline constexpr size_t kLoginAnswerText = 10240;  // the interactive login's
inline constexpr size_t kReadChunk = 1024;

// Letters and digits stay; every other byte becomes "%" and two upper-case hex digits.
std::string UrlEncode(std::string_view text);

// GBK bytes as UTF-8 (malformed bytes become U+FFFD).
std::string AnsiToUtf8(std::string_view gbk);

// A value written into a header line ends at its first CR or LF, so it cannot add a header.
std::string_view HeaderValue(std::string_view value);

// Downloads of a file larger than this fail rather than fill the disk.
inline constexpr uint64_t kMaxDownloadBytes = 512ull * 1024 * 1024;

// What a chunk holding "<html>" (an error page) means for a download: it failed, or the document
// ends before that chunk.
enum class ErrorPageRule { kFails, kEndsTheCopy };

// Copies the body of an answer into `path` in chunks of kReadChunk bytes. A chunk holding "<html>"
// (an error page; searched up to the chunk's first NUL) stops the copy and is not written, and
// `errorPage` says whether that fails the download; a failed read fails it. With `contentLength`
// the bytes written must reach it. The copy goes to a
// temporary file that replaces `path` only on success; on failure `path` stays as it was. The
// file has `mode` before it takes its name, in a directory only this user can change (made so when
// missing; one that is not is refused with a message naming it).
bool ReadBodyToFile(HttpRequest& request, const std::filesystem::path& path,
                    std::optional<std::string> contentLength, uint64_t maxBytes = kMaxDownloadBytes,
                    mode_t mode = 0600, ErrorPageRule errorPage = ErrorPageRule::kFails);

// Downloads one file of the gateway: `url`'s object from the gateway's address at `url`'s port
// (the URL's host is not used), verified as `gateway.host`. Shows a message when the URL or the
// request cannot be set up; a failed send, a status other than 200 or an incomplete copy fail
// without one.
bool DownloadGatewayFile(const GatewayAddress& gateway, std::string_view url, const std::filesystem::path& path,
                         mode_t mode = 0600);

}  // namespace tessaly::gateway
