#pragma once

#include <string_view>

namespace vossik_server::transport::endpoint {

// The target of this module's log lines, shared by its files.
inline constexpr std::string_view TARGET = "vossik_server::transport::endpoint";

}  // namespace vossik_server::transport::endpoint
