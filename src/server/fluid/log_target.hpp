#pragma once

#include <string_view>

namespace vossik_server::fluid {

// The target of this module's log lines, shared by its files.
inline constexpr std::string_view TARGET = "vossik_server::fluid";

}  // namespace vossik_server::fluid
