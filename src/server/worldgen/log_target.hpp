#pragma once

#include <string_view>

namespace vossik_server::worldgen {

// The target of this module's log lines, shared by its files.
inline constexpr std::string_view TARGET = "vossik_server::worldgen";

}  // namespace vossik_server::worldgen
