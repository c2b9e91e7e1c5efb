#pragma once

#include <string_view>

namespace vossik_server::plans {

// The target of this module's log lines, shared by its files.
inline constexpr std::string_view TARGET = "vossik_server::plans";

}  // namespace vossik_server::plans
