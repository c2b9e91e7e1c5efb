// What the functions that reach players' belongings, bodies and domains share beside their
// installers, which are LuaVm members (lua_vm.hpp, "Belongings, players, transfers and
// stars").
#pragma once

#include <lua.h>

#include <cstddef>
#include <memory>
#include <optional>

#include "core/script/vm.hpp"

namespace vossik_core::script::lua_vm {

// While one lives, the state may grow past its memory limit: what it allocates still counts,
// so once it is gone the next allocation that does not fit fails. For an answer that must be
// written because what it reports has already left the world. Does nothing on a state not
// made by LuaVm::create.
class LimitLifted {
 public:
  explicit LimitLifted(lua_State* L);
  ~LimitLifted();
  LimitLifted(const LimitLifted&) = delete;
  LimitLifted& operator=(const LimitLifted&) = delete;

 private:
  lua_State* L_;
  std::size_t limit_ = 0;
};

}  // namespace vossik_core::script::lua_vm
