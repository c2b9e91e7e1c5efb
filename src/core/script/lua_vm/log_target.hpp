#pragma once

#include <string_view>

namespace vossik_core::script::lua_vm {

// The target of this module's log lines, shared by its files.
inline constexpr std::string_view TARGET = "vossik_core::script::lua_vm";

}  // namespace vossik_core::script::lua_vm
