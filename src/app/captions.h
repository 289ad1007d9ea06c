#pragma once
// Titles the connection's balloons and boxes share.
#include "platform/message_box.h"

namespace tessaly::app {

inline constexpr const char* kClientTitle = "SSL VPN客户端";
inline constexpr const char* kAppTitle = platform::kApplicationTitle;

}  // namespace tessaly::app
