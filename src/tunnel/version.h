#pragma once
#include <string_view>

namespace tessaly::tunnel {

// Compares dotted decimal versions component by component: 1 when `a` is newer, -1 when older,
// 0 when equal. A missing trailing component counts as 0 (2.0 equals 2.0.0), and each component
// counts by its leading digits (a text that is not a version compares by its leading number).
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace tessaly::tunnel
