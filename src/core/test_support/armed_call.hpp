// What the budget tests ask of one armed call: its answer, and the CPU time a thread used.
#pragma once

#include <lua.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "core/script/binding.hpp"
#include "core/script/lua_vm.hpp"

namespace vossik_core::test_support {

// Runs `source` through call_armed under `limit`: the string it returned, or the error's text.
inline std::string call_answer(script::lua_vm::LuaVm& vm, const std::string& source, std::uint32_t limit) {
  lua_State* L = vm.lua();
  if (!script::binding::load_text(L, source, "=test")) return "does not compile";
  auto called = vm.call_armed(0, 1, limit);
  if (!called) return called.error().text();
  std::string answer = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "(not a string)";
  lua_pop(L, 1);
  return answer;
}

// What the sanitizer build adds to a bound on a call's CPU time: it runs several times slower.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::chrono::milliseconds SLOW_BUILD_CPU_SLACK{400};
#else
inline constexpr std::chrono::milliseconds SLOW_BUILD_CPU_SLACK{0};
#endif

// The CPU time the calling thread has used.
inline std::chrono::duration<double> thread_cpu() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::duration<double>(static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9);
}

}  // namespace vossik_core::test_support
