// Lua that tries to hold a call past its CPU limit where no instruction runs, shared by the
// unit tests, the end-to-end tests and script_bench: chains of `__call` metamethods that are
// tables, and piles of pending `__close` handlers (native ones, and ones in coroutines that
// the handlers close) unwound by the stop. Each snippet is plain Lua text for a function body
// that runs in an environment holding the standard globals; `bottom` is a Lua expression for
// the function at the top of the pile: `slow`, a function that loops until the call is
// stopped, or one that returns, for a control.
#pragma once

#include <string>

namespace vossik_core::test_support::unwinding {

// Defines the global `pile(h, bottom, n)`: leaves n (a multiple of 100) to-be-closed
// variables holding h pending, 100 to a frame, then calls bottom() at the top of them.
inline constexpr const char* PILE =
    "do local body = {'local h, bottom, n = ...'} "
    "for i = 1, 100 do body[#body + 1] = 'local v' .. i .. ' <close> = h' end "
    "body[#body + 1] = 'if n > 100 then local r = pile(h, bottom, n - 100) return r end return bottom()' "
    "pile = load(table.concat(body, ' ')) end ";

// One call of a table whose `__call` is the table itself, then of two tables whose `__call` is
// each other, each caught and called again until the call is stopped.
inline constexpr const char* SELF_CALL_CHAIN =
    "local c = {} setmetatable(c, {__call = c}) while true do pcall(c) end";
inline constexpr const char* MUTUAL_CALL_CHAIN =
    "local a, b = {}, {} setmetatable(a, {__call = b}) setmetatable(b, {__call = a}) while true do pcall(a) end";

// `handlers` pending `__close` handlers that are `tostring` over `__tostring = tostring`, each
// a native recursion to Lua's C-stack bound, unwound when `bottom` is stopped.
inline std::string native_close_handlers(int handlers, const std::string& bottom = "slow") {
  return std::string(PILE) + "local h = setmetatable({}, {__tostring = tostring, __close = tostring}) pile(h, " +
         bottom + ", " + std::to_string(handlers) + ")";
}

// `handlers` pending plain Lua `__close` handlers unwound when `bottom` is stopped.
inline std::string lua_close_handlers(int handlers, const std::string& bottom = "slow") {
  return std::string(PILE) + "local h = setmetatable({}, {__close = function() end}) pile(h, " + bottom + ", " +
         std::to_string(handlers) + ")";
}

// `count` coroutines, each left suspended with `handlers` pending Lua `__close` handlers; the
// first of each to run closes the next coroutine, and a handler of the call itself closes the
// first, so the stop's unwinding runs them all. The global `closed` counts the handlers that
// ran.
inline std::string closed_coroutines(int count, int handlers, const std::string& bottom = "slow") {
  return std::string(PILE) + "closed = 0 local cos = {} " +
         "local plain = setmetatable({}, {__close = function() closed = closed + 1 end}) "
         "local function closer(k) return setmetatable({}, {__close = function() closed = closed + 1 "
         "if cos[k] then coroutine.close(cos[k]) end end}) end "
         "for k = 1, " + std::to_string(count) + " do "
         "cos[k] = coroutine.create(function() pile(plain, function() local first <close> = closer(k + 1) "
         "coroutine.yield() end, " + std::to_string(handlers) + ") end) coroutine.resume(cos[k]) end "
         "do local first <close> = closer(1); local bottom = " + bottom + " bottom() end";
}

}  // namespace vossik_core::test_support::unwinding
