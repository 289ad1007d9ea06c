/*
 * Formats adapter counters and status codes for the status window and fills its model from the
 * interface table and the adapter list.
 */
#include "app/state_model.h"

#include <cstddef>
#include <iterator>
#include <string_view>

namespace tessaly::app {

std::string WithThousandsSeparators(uint64_t n) {
  std::string text = std::to_string(n);
  // Commas go in from the right in steps of three. For "1234567" they go in at 4, then at 1,
  // giving "1,234,567". The loop stops before position 0, so there is never a leading comma.
  for (auto at = static_cast<std::ptrdiff_t>(text.size()) - 3; at > 0; at -= 3)
    text.insert(static_cast<size_t>(at), 1, ',');
  return text;
}

std::string OperStatusText(int status) {
  static constexpr const char* kTexts[] = {"掉线", "不可达", "已断开", "连接中", "已连接", "连通"};
  // Negative and too-large codes both map to "未知" instead of indexing past the table.
  if (status < 0 || status >= static_cast<int>(std::size(kTexts))) return "未知";
  return kTexts[status];
}

void CStateModel::RefreshAdapterState() { Apply(platform::GetIfTable(), platform::GetAdaptersInfo()); }

void CStateModel::Apply(const std::optional<std::vector<platform::InterfaceRow>>& table,
                        const std::optional<std::vector<platform::AdapterEntry>>& adapters) {
  const std::string_view name = kAdapterDescription;
  if (table) {
    for (const auto& row : *table) {
      if (!std::string_view(row.description).starts_with(name)) continue;
      received = WithThousandsSeparators(row.inOctets);
      sent = WithThousandsSeparators(row.outOctets);
      status = OperStatusText(row.operStatus);
      break;  // the first such interface by index is the adapter
    }
  }
  if (!adapters) return;
  for (const auto& adapter : *adapters) {
    // Unlike the table match, the name may appear anywhere in the description. The first match
    // ends the search even when it has no addresses, leaving the address unchanged.
    if (adapter.description.find(name) == std::string::npos) continue;
    if (!adapter.addresses.empty()) address = adapter.addresses.front();
    return;
  }
}

}  // namespace tessaly::app
