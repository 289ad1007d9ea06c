#pragma once
// Titles the connection's balloons and boxes share.
namespace tessaly::app {

inline constexpr const char* kClientTitle = "SSL VPN客户端";
inline constexpr const char* kAppTitle = "Tessaly";  // the application's own title, for boxes without one

}  // namespace tessaly::app
