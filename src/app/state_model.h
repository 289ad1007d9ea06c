#pragma once
// The connection status window "SSL VPN连接状态" as data: what its value fields show and how one
// refresh computes them from the interface table and the adapter list. The front-ends draw it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/adapters.h"

namespace tessaly::app {

// The tunnel's virtual adapter is known by this text in its description (its alias).
inline constexpr const char* kAdapterDescription = "Virtual Network Adapter V9";

// 1234567 -> "1,234,567"; 999 -> "999".
std::string WithThousandsSeparators(uint64_t n);

// 0 "掉线" 1 "不可达" 2 "已断开" 3 "连接中" 4 "已连接" 5 "连通", anything else "未知".
std::string OperStatusText(int status);

class CStateModel {  // the window's data; the core owns one and fills user and gateway
 public:
  std::string status;               // 1041 (starts empty)
  std::string address = "0.0.0.0";  // 1042
  std::string sent = "0";           // 1018
  std::string received = "0";       // 1021
  std::string user;                 // 1065, written by the core
  std::string gateway;              // 1066, written by the core

  // One refresh from the platform (reads only the kernel's tables).
  void RefreshAdapterState();
  // One refresh over the given tables. The adapter is the first row (by index) whose description
  // starts with the adapter's name; the address is the first of the first adapter whose
  // description contains the name anywhere. A table that could not be
  // had, or an adapter that is not there, leaves the fields as they were.
  void Apply(const std::optional<std::vector<platform::InterfaceRow>>& table,
             const std::optional<std::vector<platform::AdapterEntry>>& adapters);
};

}  // namespace tessaly::app
