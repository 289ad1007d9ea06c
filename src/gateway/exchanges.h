#pragma once
// The client's exchanges with the gateway, each as its wire form and answer rules. They take the
// values they need and return what they read; the caller applies the results to the session.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/http.h"

namespace tessaly::gateway {

// Sends that have no time limit of their own still end: a gateway that accepts a connection and
// never answers fails the exchange after this long.
inline constexpr std::chrono::seconds kDirectSendLimit{60};

// The client update files, fetched over the gateway's HTTPS port with its trust.
inline constexpr const char* kVersionFile = "/software/sslclient_windows_x86.ver";
inline constexpr const char* kInstallerFile = "/software/sslclient_windows_x86.exe";

// The offered client version, without trailing CR, LF and blanks; nothing when the answer was
// not read or its status was not 200.
std::optional<std::string> CheckClientVersion(const GatewayAddress& gateway);
// Downloads the client installer to `path` (mode 0700). True when it was stored completely.
bool DownloadClientInstaller(const GatewayAddress& gateway, const std::filesystem::path& path);

// The code type the gateway asks for: the text after "McodeType=" up to ";" (empty without one);
// nothing when the query failed or the answer holds no "McodeType=".
std::optional<std::string> QueryCodeType(const GatewayAddress& gateway);

// The login cookie line: "Content-Type: ...\r\nCookie: LoginType=L; mCode=M; codeType=T; cResult=R\r\n".
std::string LoginHeaders(bool accountLogin, std::string_view machineCode, std::string_view codeType,
                         std::string_view posture);
// "oper=OPER&username=U&passwd=P&chkCode=5174&strCode=5174" in GBK, not percent-encoded.
std::string AccountLoginBody(std::string_view oper, std::string_view userUtf8, std::string_view passwordUtf8);

struct LoginAnswer {
  int outcome = 0;          // 0, or -1 to -6 for the failing step
  std::string rawHeaders;   // GBK, as read
  std::string text;         // the first bytes of the body, as UTF-8
};
// Posts a login; `textLimit` bytes of the answer are read; `watch` limits the send.
LoginAnswer PostLogin(const GatewayAddress& gateway, const std::string& headers, const std::string& body,
                      size_t textLimit, std::optional<std::chrono::milliseconds> watch,
                      const char* object = "/cgi-bin/main.cgi");


enum class LoginClass { kLoggedIn, kSmsCode, kAlert, kUnknown };
// First match wins; a marker counts only at a position greater than 0.
LoginClass ClassifyLogin(std::string_view text);

// Asks the gateway to send the SMS code again; the whole exchange takes at most 5 s. True when
// it answered 200.
bool SendSmsAgain(const GatewayAddress& gateway, std::string_view userName);
// Posts the SMS code ("passwd=CODE") to /cgi-bin/phone.cgi, watched for 5 s.
LoginAnswer VerifySmsCode(const GatewayAddress& gateway, std::string_view userName, std::string_view loginMode,
                          std::string_view code);
// The verification's own order: logged in, alert, not the SMS prompt (unknown), else the prompt again.
LoginClass ClassifySmsAnswer(std::string_view text);

// The text of a script alert: after "alert(" and one more character, up to one character before
// the first ");" that follows (empty without one).
std::string AlertText(std::string_view text);

// The session values the gateway hands out as cookies, as the session record holds them (UTF-8).
struct CookieTargets {
  std::string& userName;
  int& checkSms;
  std::string& interval;
  std::string& times;
  std::string& tunnelPassword;
  std::string& loginMode;
  std::string& sessionId;
  std::string& version;
  std::string& pinDays;
};
// Applies the cookies of a raw header block (GBK). A name counts only after position 0; its value
// runs to the next ";" anywhere after it, empty when none follows, and is cut at its first control
// character; a missing cookie keeps its value, but for PinDays, which becomes "0". LoginMode only
// when `withLoginMode`.
void ParseSessionCookies(std::string_view rawHeaders, bool withLoginMode, CookieTargets targets);

// The notice text without its last five bytes; nothing when the query failed.
std::optional<std::string> FetchNotices(const GatewayAddress& gateway, std::string_view userName);

// Tells the gateway the session ends: 0, or the failing step's status.
int Logout(const GatewayAddress& gateway, std::string_view userName);

enum class KeepaliveAnswer { kAlive, kLoggedInElsewhere, kKickedOut, kFailed };
struct KeepaliveResult {
  KeepaliveAnswer answer = KeepaliveAnswer::kFailed;
  bool late = false;  // the send ran into its 3-second limit
};
// One keepalive cycle: POST /cgi-bin/type.cgi with the session id cookie and
// "UserName=<UTF-8>&Flag=<seconds>&Version=1000"; the whole answer text decides.
KeepaliveResult Keepalive(const GatewayAddress& gateway, std::string_view sessionId, std::string_view userName,
                          int64_t flag);

// Asks the gateway how the virtual address assignment goes: true when the answer says none was
// free ("获取虚拟IP失败" after its first byte, within the first 1024 bytes). A failed query is false.
bool CheckVirtualIpFailure(const GatewayAddress& gateway, std::string_view userName);

// Downloads the user's resource document over `document` (mode 0600, through a temporary file
// beside it). The copy ends before a chunk holding "<html>" (an error page). False, with the
// previous document untouched, unless the answer was 200 and was read to its end.
bool DownloadResources(const GatewayAddress& gateway, std::string_view userName, const std::filesystem::path& document);

// Fetches the key type list (usbkey_csp.conf) into `file` (mode 0600). The file is replaced only
// by a complete answer of status 200: a failed or cut-off answer, or one that turns out to be an
// HTML page, keeps the previous file. True when it was replaced (the list should be read again).
bool DownloadCspConfig(const GatewayAddress& gateway, const std::filesystem::path& file);

// Outcomes of DownloadFile.
inline constexpr int kFileDownloaded = 0;
inline constexpr int kFileNotServed = 1;    // the gateway answered with a status other than 200
inline constexpr int kFileIncomplete = 2;   // fewer bytes arrived than announced
inline constexpr int kFileBadPath = -1;     // not an object of the gateway
inline constexpr int kFileNoSession = -2;
inline constexpr int kFileNoConnection = -3;
inline constexpr int kFileNoRequest = -4;
inline constexpr int kFileSendFailed = -5;  // failed, or no answer within 5 s
inline constexpr int kFileNoStatus = -7;
inline constexpr int kFileReadFailed = -8;
inline constexpr int kFileNotCreated = -9;  // the local file or its directory could not be made
// Downloads `urlPath` (an object of the gateway, "/..." ) into `local`: a fresh file of mode 0700,
// written under a temporary name in a directory only this user can change and renamed into place
// once complete, so an incomplete or failed download leaves no file. The copy stops before a
// 1024-byte read that holds "<html>".
int DownloadFile(const GatewayAddress& gateway, std::string_view urlPath, const std::filesystem::path& local);

// A value the gateway sent, back in its GBK bytes, fit for a header line.
std::string WireValue(std::string_view utf8);

}  // namespace tessaly::gateway
