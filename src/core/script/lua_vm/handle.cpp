#include "core/script/lua_vm/handle.hpp"

#include <fmt/format.h>

#include <new>

namespace vossik_core::script::lua_vm::handle {

namespace detail {

void raise_exception(lua_State* L, const std::exception& e) {
  // A native allocation the process refused is a memory error of the mod, as Lua's own are.
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) raise_out_of_memory(L);
  binding::raise(L, std::string_view(e.what()));
}

}  // namespace detail

std::string destructed_message(std::string_view type) {
  return fmt::format("error borrowing {}: the userdata has been destructed", type);
}

std::string borrowed_message(std::string_view type, bool exclusive) {
  return fmt::format("error borrowing {}: it is already borrowed{}", type, exclusive ? " exclusively" : "");
}

}  // namespace vossik_core::script::lua_vm::handle
