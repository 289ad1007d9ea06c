#pragma once
// The command bus's command texts (exact, case-sensitive).
namespace tessaly::app::cmd {

inline constexpr const char* kKeepaliveAlive = "keepalive_1";       // the gateway holds the session
inline constexpr const char* kKeepaliveElsewhere = "keepalive_2";   // the account logged in elsewhere
inline constexpr const char* kKeepaliveKickedOut = "keepalive_3";   // an administrator put the user off line
inline constexpr const char* kKeepaliveFailed = "keepalive_4";      // the cycle failed
inline constexpr const char* kCheckUpdate = "checkupdate";
inline constexpr const char* kGetCodeType = "getcodetype";
inline constexpr const char* kDoUpdate = "doupdate";
inline constexpr const char* kDoLogin = "dologin";
inline constexpr const char* kCheckSms = "checksms";
inline constexpr const char* kSetCookie = "setcookie";
inline constexpr const char* kLoginOk = "loginok";
inline constexpr const char* kLoginRejected = "login_failed";  // the gateway's alert
inline constexpr const char* kLoginFailed = "loginfailed";     // a failure of ours or the connection's
inline constexpr const char* kOkClick = "okclick";
inline constexpr const char* kShow = "show";
inline constexpr const char* kStopKeepalive = "stopkeepalive";

}  // namespace tessaly::app::cmd
