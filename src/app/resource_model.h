#pragma once
// The resource list window's content: the resources the gateway grants the user, read from the
// document it serves, in three lists by kind.
#include <array>
#include <filesystem>
#include <string>
#include <vector>

namespace tessaly::app {

struct ResourceLists {
  std::vector<std::array<std::string, 3>> hosts;     // 1073 "主机子网资源": 资源名, 地址, 掩码
  std::vector<std::array<std::string, 4>> services;  // 1074 "应用服务资源": 资源名, 地址, 端口, 协议
  std::vector<std::array<std::string, 5>> proxies;   // 1075 "TCP代理资源": 资源名, 地址, 端口, 代理地址, 代理端口

  bool empty() const { return hosts.empty() && services.empty() && proxies.empty(); }
  bool operator==(const ResourceLists&) const = default;
};

// The rows of a resource document, in document order (texts in UTF-8). Each "Resource" under the
// root is read on its own: a child it lacks is an empty column, and its children may come in any
// order. Kinds "1" and "3" are hosts and subnets, "2" services, "4" proxies (whose address is the
// URL, or the server address when the URL is empty); other kinds are not listed. A document that
// cannot be read or is not well formed gives empty lists.
ResourceLists FillResourceLists(const std::filesystem::path& document);

// The document's name in the per-user cache directory.
inline constexpr const char* kResourceDocumentName = "resources.xml";

}  // namespace tessaly::app
