/*
 * Builds each request the client makes to the gateway and reads its answer: login and SMS steps,
 * session cookies, keepalive, notices, logout and downloads. Most exchanges go through Open, which
 * chains HttpSession, HttpConnection and HttpRequest and stops at the first failing step with that
 * step's code. The caller then reads the status, the raw headers or a bounded amount of body text
 * from the request Open returns. Values go to the gateway as GBK and come back converted to UTF-8,
 * so markers are compared in whichever encoding the text has at that point. DownloadFile repeats
 * Open's steps itself so that each failure gets its own outcome code.
 */
#include "gateway/exchanges.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "gateway/conventions.h"
#include "platform/files.h"
#include "platform/textconv.h"

namespace tessaly::gateway {
namespace {

// Sent as the first header line of most exchanges; it ends in CRLF, so cookie lines can be
// appended to it directly.
constexpr const char* kFormType = "Content-Type: application/x-www-form-urlencoded\r\n";
// Kept in UTF-8: the classifiers receive answer text that PostLogin has already converted from
// GBK.
constexpr std::string_view kSmsPrompt = "VPN开启了短信校验<br>短信校验码已经发往您的手机";

// A marker that counts only after position 0.
bool FoundAfterStart(std::string_view text, std::string_view marker) {
  // Only the first occurrence is tested, so a text that starts with the marker is refused even
  // when the marker appears again later.
  size_t at = text.find(marker);
  return at != std::string_view::npos && at > 0;
}

// One exchange up to its send: session, connection, request, headers, send.
struct Exchange {
  // Null when a step before the send failed. After a failed send it stays set, so a caller can
  // still question it, as Keepalive does with timedOut.
  std::unique_ptr<HttpRequest> request;
  int status = kExchangeOk;
};

// The session and connection are locals that end here; the request copies the target and agent out
// of the connection when it is made, so it stays usable after they are gone. A missing watch
// becomes kDirectSendLimit, so every send has a deadline; overall is the request's whole-exchange
// limit.
Exchange Open(const GatewayAddress& gateway, const char* agent, const char* method, const std::string& object,
              OptionSet options, const std::string& headers, const std::string& body,
              std::optional<std::chrono::milliseconds> watch, HeaderMode mode = HeaderMode::kAddReplace,
              std::chrono::milliseconds overall = kExchangeLimit) {
  Exchange x;
  auto session = HttpSession::Open(agent);
  if (!session) return {nullptr, kSessionFailed};
  auto connection = HttpConnection::Connect(*session, gateway);
  if (!connection) return {nullptr, kConnectFailed};
  x.request = HttpRequest::Open(*connection, method, object, options);
  if (!x.request) return {nullptr, kRequestFailed};
  if (!x.request->AddHeaders(headers, mode)) return {nullptr, kHeadersFailed};
  x.request->SetOverallLimit(overall);
  if (x.request->Send(body, watch.value_or(kDirectSendLimit)) != kExchangeOk) x.status = kSendFailed;
  return x;
}

// At most limit bytes, cut at the first NUL by ReadText. A read failure, including an answer cut
// off by an error before limit bytes, gives nothing.
std::optional<std::string> ReadAnswerText(HttpRequest& request, size_t limit) {
  std::string text;
  if (!request.ReadText(limit, text)) return std::nullopt;
  return text;
}

}  // namespace

std::string WireValue(std::string_view utf8) {
  // The UTF-8 value is turned back into GBK bytes, the encoding the gateway sent it in, before
  // HeaderValue shapes it.
  return std::string(HeaderValue(platform::Utf8ToGbk(utf8).text));
}

std::optional<std::string> CheckClientVersion(const GatewayAddress& gateway) {
  auto x = Open(gateway, kAgentHttpPost, "GET", kVersionFile, OptionSet::kSecure, kFormType, "", std::nullopt);
  // StatusCode is empty until the headers have arrived; an empty optional also compares unequal to
  // 200, so that case fails here too.
  if (x.status != kExchangeOk || x.request->StatusCode() != 200) return std::nullopt;
  auto text = ReadAnswerText(*x.request, kAnswerText);
  if (!text) return std::nullopt;
  // Trailing CR, LF, blanks and tabs go, so "1.2.3\r\n" becomes "1.2.3"; an answer made only of
  // those becomes an empty string, not nothing.
  while (!text->empty() && (text->back() == '\r' || text->back() == '\n' || text->back() == ' ' || text->back() == '\t'))
    text->pop_back();
  return platform::GbkToUtf8(*text).text;
}

bool DownloadClientInstaller(const GatewayAddress& gateway, const std::filesystem::path& path) {
  // Unlike the other exchanges, the whole download gets kDownloadLimit, and the announced
  // Content-Length goes to ReadBodyToFile with kMaxDownloadBytes as the cap.
  auto x = Open(gateway, kAgentHttpGet, "GET", kInstallerFile, OptionSet::kSecure, "Accept: text/*\r\n", "",
                std::nullopt, HeaderMode::kAddReplace, kDownloadLimit);
  if (x.status != kExchangeOk || x.request->StatusCode() != 200) return false;
  return ReadBodyToFile(*x.request, path, x.request->ContentLength(), kMaxDownloadBytes, 0700);
}

std::optional<std::string> QueryCodeType(const GatewayAddress& gateway) {
  auto x = Open(gateway, kAgentHttpsPost, "GET", "/cgi-bin/main.cgi?oper=getctype", OptionSet::kSecure, kFormType,
                "", std::nullopt);
  // There is no status check here: any answer that was sent and read is searched.
  if (x.status != kExchangeOk) return std::nullopt;
  auto text = ReadAnswerText(*x.request, kAnswerText);
  if (!text) return std::nullopt;
  size_t at = text->find("McodeType=");  // position 0 counts here
  if (at == std::string::npos) return std::nullopt;
  // The value starts 10 bytes after the match, the length of "McodeType=". For "McodeType=2;x" the
  // result is "2"; without a later ';' it is an empty string rather than nothing.
  std::string rest = text->substr(at + 10);
  size_t semicolon = rest.find(';');
  return semicolon == std::string::npos ? std::string() : platform::GbkToUtf8(rest.substr(0, semicolon)).text;
}

std::string LoginHeaders(bool accountLogin, std::string_view machineCode, std::string_view codeType,
                         std::string_view posture) {
  // LoginType is 1 for an account login and 3 otherwise. The machine code keeps its first 22
  // bytes, counted in its UTF-8 form before the GBK conversion, and each value then goes through
  // WireValue.
  return std::string(kFormType) + "Cookie: LoginType=" + (accountLogin ? "1" : "3") +
         "; mCode=" + WireValue(machineCode.substr(0, 22)) + "; codeType=" + WireValue(codeType) +
         "; cResult=" + WireValue(posture) + "\r\n";
}

std::string AccountLoginBody(std::string_view oper, std::string_view userUtf8, std::string_view passwordUtf8) {
  // User and password are converted to GBK and joined as they are.
  return "oper=" + std::string(oper) + "&username=" + platform::Utf8ToGbk(userUtf8).text +
         "&passwd=" + platform::Utf8ToGbk(passwordUtf8).text + "&chkCode=5174&strCode=5174";
}

LoginAnswer PostLogin(const GatewayAddress& gateway, const std::string& headers, const std::string& body,
                      size_t textLimit, std::optional<std::chrono::milliseconds> watch, const char* object) {
  LoginAnswer answer;
  auto x = Open(gateway, kAgentHttpsPost, "POST", object, OptionSet::kSecure, headers, body, watch);
  if (x.status != kExchangeOk) {
    answer.outcome = x.status;
    return answer;
  }
  // Headers are taken before the body is read. If the header block was too large, QueryRawHeaders
  // leaves rawHeaders empty and the read below fails, so the outcome is kReadFailed.
  x.request->QueryRawHeaders(answer.rawHeaders);
  auto text = ReadAnswerText(*x.request, textLimit);
  if (!text) {
    answer.outcome = kReadFailed;
    return answer;
  }
  // Only a successful read fills text, converted from GBK; outcome then stays 0.
  answer.text = platform::GbkToUtf8(*text).text;
  return answer;
}

LoginClass ClassifyLogin(std::string_view text) {
  // Order matters: a page holding both the main-page link and the SMS prompt counts as logged in,
  // and the SMS prompt wins over an alert script.
  if (FoundAfterStart(text, "main.cgi?oper=tomain")) return LoginClass::kLoggedIn;
  if (FoundAfterStart(text, kSmsPrompt)) return LoginClass::kSmsCode;
  if (FoundAfterStart(text, "alert(") && FoundAfterStart(text, "<script")) return LoginClass::kAlert;
  return LoginClass::kUnknown;
}

LoginClass ClassifySmsAnswer(std::string_view text) {
  // Here an alert is checked before the SMS prompt, so a page holding both is an alert; a page
  // with none of the link, an alert script or the prompt is unknown.
  if (FoundAfterStart(text, "main.cgi?oper=tomain")) return LoginClass::kLoggedIn;
  if (FoundAfterStart(text, "alert(") && FoundAfterStart(text, "<script")) return LoginClass::kAlert;
  if (!FoundAfterStart(text, kSmsPrompt)) return LoginClass::kUnknown;
  return LoginClass::kSmsCode;
}

bool SendSmsAgain(const GatewayAddress& gateway, std::string_view userName) {
  std::string headers = "Accept: text/*\r\nCookie: UserName=" + WireValue(userName) + "; CharSet=encode_utf8;  \r\n";
  auto x = Open(gateway, kAgentHttpsGet, "GET", "/cgi-bin/main.cgi?oper=sendsms", OptionSet::kSecure, headers, "",
                std::chrono::milliseconds(5000));
  return x.status == kExchangeOk && x.request->StatusCode() == 200;
}

LoginAnswer VerifySmsCode(const GatewayAddress& gateway, std::string_view userName, std::string_view loginMode,
                          std::string_view code) {
  // Both cookie values go through WireValue. The code is posted as GBK, and the answer is then
  // read and converted like a login answer.
  std::string headers = std::string(kFormType) + "Cookie: UserName=" + WireValue(userName) +
                        "; loginMode=" + WireValue(loginMode) + "; \r\n";
  return PostLogin(gateway, headers, "passwd=" + platform::Utf8ToGbk(code).text, kAnswerText,
                   std::chrono::milliseconds(5000), "/cgi-bin/phone.cgi");
}

std::string AlertText(std::string_view text) {
  // Example: for `x alert("Bad");` the text after "alert(" and one more character is `Bad");`. The
  // first ");" is at 4, and one character less gives "Bad".
  size_t at = text.find("alert(");
  if (at == std::string_view::npos) return {};
  // min keeps the offset inside the text when "alert(" ends it.
  std::string_view rest = text.substr(std::min(text.size(), at + 7));
  size_t end = rest.find(");");
  // An end of 0 would make end - 1 wrap around, so that case gives empty text too.
  if (end == std::string_view::npos || end == 0) return {};
  return std::string(rest.substr(0, end - 1));
}

void ParseSessionCookies(std::string_view raw, bool withLoginMode, CookieTargets t) {
  // Searches the whole raw block for name, and a match at position 0 is no match. A value without
  // any ';' after it is an empty string, which still overwrites its target.
  auto value = [&](std::string_view name) -> std::optional<std::string> {
    size_t at = raw.find(name);
    if (at == std::string_view::npos || at == 0) return std::nullopt;
    std::string_view rest = raw.substr(at + name.size());
    size_t semicolon = rest.find(';');
    if (semicolon == std::string_view::npos) return std::string();
    // A value ends at its first control character, so a cookie cannot carry a line break (or an
    // escape sequence) into a command line, a request, a file or the screen. GBK's second bytes
    // are never controls, so the cut cannot split a character.
    size_t end = 0;
    while (end < semicolon && static_cast<unsigned char>(rest[end]) >= 0x20 && rest[end] != 0x7F) ++end;
    return platform::GbkToUtf8(rest.substr(0, end)).text;
  };
  if (auto v = value("UserName=")) t.userName = *v;
  // atoi yields 0 for a value that is not a number.
  if (auto v = value("CheckSMS=")) t.checkSms = std::atoi(v->c_str());
  if (auto v = value("Interval=")) t.interval = *v;
  if (auto v = value("Times=")) t.times = *v;
  if (auto v = value("PassWord=")) t.tunnelPassword = *v;
  if (withLoginMode)
    if (auto v = value("LoginMode=")) t.loginMode = *v;
  if (auto v = value("SessionId=")) t.sessionId = *v;
  if (auto v = value("Version=")) t.version = *v;
  // Unlike the others, PinDays is always assigned: "0" when the cookie is missing.
  t.pinDays = value("PinDays=").value_or("0");
}

std::optional<std::string> FetchNotices(const GatewayAddress& gateway, std::string_view userName) {
  std::string headers = std::string(kFormType) + "Cookie: UserName=" + WireValue(userName) + "\r\n";
  auto x = Open(gateway, kAgentHttpsPost, "GET", "/cgi-bin/main.cgi?oper=getnoti", OptionSet::kSecure, headers, "",
                std::nullopt);
  if (x.status != kExchangeOk) return std::nullopt;
  auto text = ReadAnswerText(*x.request, kAnswerText);
  if (!text) return std::nullopt;
  // The last five bytes are dropped, and an answer of five bytes or fewer becomes empty text. No
  // status check comes before this.
  text->resize(text->size() > 5 ? text->size() - 5 : 0);
  return platform::GbkToUtf8(*text).text;
}

KeepaliveResult Keepalive(const GatewayAddress& gateway, std::string_view sessionId, std::string_view userName,
                          int64_t flag) {
  std::string headers = std::string(kFormType) + "Cookie: SessionId=" + WireValue(sessionId) + "\r\n";
  // The session id goes through WireValue, while the user name goes into the body as its UTF-8
  // bytes.
  std::string body = "UserName=" + std::string(userName) + "&Flag=" + std::to_string(flag) + "&Version=1000";
  // kAdd keeps two header lines of the same name unless they are identical, whereas the other
  // exchanges replace such a line.
  auto x = Open(gateway, kAgentHttpsPost, "POST", "/cgi-bin/type.cgi", OptionSet::kSecure, headers, body,
                std::chrono::milliseconds(3000), HeaderMode::kAdd);
  KeepaliveResult result;
  if (x.status != kExchangeOk) {
    // Open returns a request only when the send itself failed, so late can be true only then.
    result.late = x.request && x.request->timedOut();
    return result;
  }
  auto text = ReadAnswerText(*x.request, kAnswerText);
  if (!text) return result;
  // The whole text must match exactly, trailing blank line included; any other answer, or a failed
  // read, leaves kFailed.
  if (*text == "00\r\n\r\n") result.answer = KeepaliveAnswer::kAlive;
  if (*text == "-1150\r\n\r\n") result.answer = KeepaliveAnswer::kLoggedInElsewhere;
  if (*text == "-1160\r\n\r\n") result.answer = KeepaliveAnswer::kKickedOut;
  return result;
}

int Logout(const GatewayAddress& gateway, std::string_view userName) {
  std::string headers =
      std::string(kFormType) + "Cookie: UserName=" + WireValue(userName) + "; CharSet=encode_utf8; \r\n";
  // Only the outcome of the steps up to the send counts; the answer is never read.
  return Open(gateway, kAgentHttpsGet, "GET", "/cgi-bin/main.cgi?oper=logout", OptionSet::kSecure, headers, "",
              std::nullopt)
      .status;
}


bool CheckVirtualIpFailure(const GatewayAddress& gateway, std::string_view userName) {
  std::string headers = std::string(kFormType) + "Cookie: UserName=" + WireValue(userName) + "\r\n";
  auto x = Open(gateway, kAgentHttpsPost, "GET", "/cgi-bin/main.cgi?oper=prog", OptionSet::kSecure, headers, "",
                std::nullopt);
  if (x.status != kExchangeOk) return false;
  auto text = ReadAnswerText(*x.request, kAnswerText);
  // The answer is still GBK here, so the marker is converted to GBK before the search.
  return text && FoundAfterStart(*text, platform::Utf8ToGbk("获取虚拟IP失败").text);
}

bool DownloadResources(const GatewayAddress& gateway, std::string_view userName, const std::filesystem::path& document) {
  // The user name comes from the gateway's cookie: encoded, it stays one query value.
  const std::string object =
      "/cgi-bin/main.cgi?oper=getress&username=" + UrlEncode(platform::Utf8ToGbk(userName).text);
  // The name was converted to GBK before UrlEncode, so the query carries GBK bytes.
  auto x = Open(gateway, kAgentHttpsPost, "GET", object, OptionSet::kSecure, kFormType, "", std::nullopt);
  if (x.status != kExchangeOk || x.request->StatusCode() != 200) return false;
  // No announced length is passed on, and kEndsTheCopy stops the copy at an error page instead of
  // failing it.
  return ReadBodyToFile(*x.request, document, std::nullopt, kMaxDownloadBytes, 0600, ErrorPageRule::kEndsTheCopy);
}

namespace {

// The key type list is a few lines; an answer this large is not one.
constexpr uint64_t kCspConfigCap = 1 << 20;

// "<html>" in a read, up to its first NUL: the gateway sent an error page.
bool HoldsErrorPage(const char* chunk, size_t n) {
  // strnlen stops at the first NUL in the chunk, so "<html>" after a NUL byte is not seen;
  // "<html>" anywhere before the first NUL marks an error page.
  return std::string_view(chunk, strnlen(chunk, n)).find("<html>") != std::string_view::npos;
}

}  // namespace

bool DownloadCspConfig(const GatewayAddress& gateway, const std::filesystem::path& file) {
  // This send is watched for 5 s. The answer may hold at most 1 << 20 bytes (1,048,576), and
  // kFails makes an HTML page a failure that keeps the previous file.
  auto x = Open(gateway, kAgentHttpsPost, "GET", "/usbkey_csp.conf", OptionSet::kSecure, kFormType, "",
                std::chrono::milliseconds(5000));
  if (x.status != kExchangeOk || x.request->StatusCode() != 200) return false;
  return ReadBodyToFile(*x.request, file, x.request->ContentLength(), kCspConfigCap, 0600, ErrorPageRule::kFails);
}

int DownloadFile(const GatewayAddress& gateway, std::string_view urlPath, const std::filesystem::path& local) {
  // Checked here even though HttpRequest::Open refuses the same paths, so a bad path gets
  // kFileBadPath rather than kFileNoRequest.
  if (urlPath.empty() || urlPath.front() != '/' || urlPath.find_first_of(" \r\n") != std::string_view::npos)
    return kFileBadPath;
  auto session = HttpSession::Open(kAgentHttpsGet);
  if (!session) return kFileNoSession;
  auto connection = HttpConnection::Connect(*session, gateway);
  if (!connection) return kFileNoConnection;
  auto request = HttpRequest::Open(*connection, "GET", urlPath, OptionSet::kSecure);
  // A User-Agent line in the header list takes the place of the agent that libcurl would send
  // itself.
  if (!request || !request->AddHeaders("Accept: text/*\r\nUser-Agent:HttpClient\r\n", HeaderMode::kAddReplace))
    return kFileNoRequest;
  request->SetOverallLimit(kDownloadLimit);
  // One watched send: a second, unwatched send of the same request would only fetch the file twice.
  if (request->Send({}, std::chrono::milliseconds(5000)) != kExchangeOk) return kFileSendFailed;
  const auto status = request->StatusCode();
  // No status means the headers never arrived.
  if (!status) return kFileNoStatus;
  if (*status != 200) return kFileNotServed;
  const auto length = request->ContentLength();
  // A missing, negative or non-numeric Content-Length counts as 0, which turns off the
  // completeness checks below; "-5" and "abc" both give 0.
  const uint64_t announced = length ? static_cast<uint64_t>(std::max(0L, std::atol(length->c_str()))) : 0;

  std::string refused;
  // The parent directory is made private first; the text left in refused is not used.
  if (!platform::EnsurePrivateDirectory(local.parent_path(), refused)) return kFileNotCreated;
  // Nothing reaches local until Commit, and every early return below leaves the writer
  // uncommitted.
  platform::AtomicFileWriter out(local, 0700);
  if (!out.ok()) return kFileNotCreated;
  char chunk[kReadChunk];
  uint64_t written = 0;
  for (;;) {
    size_t got = 0;
    // An answer that ends before its announced length reads as a failure.
    if (!request->Read(chunk, sizeof chunk, got)) return written < announced ? kFileIncomplete : kFileReadFailed;
    // A read of 0 bytes is the answer's end. A chunk that holds an error page ends the copy before
    // it is written, and the length check below then decides.
    if (got == 0 || HoldsErrorPage(chunk, got)) break;
    written += got;
    // The cap is checked before the write, so no more than kMaxDownloadBytes bytes are ever
    // written.
    if (written > kMaxDownloadBytes) return kFileReadFailed;
    if (!out.Write(std::string_view(chunk, got))) return kFileNotCreated;
  }
  // Example: with 5000 bytes announced and an error page met after 3072 bytes were written, the
  // result is kFileIncomplete and the file is not committed.
  if (written < announced) return kFileIncomplete;
  return out.Commit() ? kFileDownloaded : kFileNotCreated;
}

}  // namespace tessaly::gateway
