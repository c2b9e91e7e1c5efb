/*
 * Implements the binding's out-of-line parts: error constructors that build display text in fixed
 * forms, naming of value kinds, number and string conversions, the closure-state metatable whose
 * `__gc` runs a stored destructor, and protected execution. `run_protected` pushes a message
 * handler and a trampoline and passes the body through a light userdata. The trampoline runs the
 * body and turns a `std::exception` into a Lua error. The handler adds a traceback in a nested
 * protected call, and `error_from_status` turns the error value and status into a `LuaError`.
 * Named registry values are string keys read and written raw.
 */
#include "core/script/binding.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "core/compact.hpp"
#include "core/text.hpp"

namespace vossik_core::script::binding {

LuaError LuaError::runtime(std::string_view message) {
  return {Kind::Runtime, fmt::format("runtime error: {}", message)};
}

LuaError LuaError::syntax(std::string_view message) { return {Kind::Syntax, fmt::format("syntax error: {}", message)}; }

LuaError LuaError::memory(std::string_view message) { return {Kind::Memory, fmt::format("memory error: {}", message)}; }

// The detail appears in parentheses only when non-empty: ("string", "u8", "out of range") gives
// "error converting Lua string to u8 (out of range)".
LuaError LuaError::from_lua(std::string_view from, std::string_view to, std::string_view detail) {
  std::string text = fmt::format("error converting Lua {} to {}", from, to);
  if (!detail.empty()) text += fmt::format(" ({})", detail);
  return {Kind::FromLua, std::move(text)};
}

LuaError LuaError::to_lua(std::string_view from, std::string_view to) {
  return {Kind::ToLua, fmt::format("error converting {} to Lua {}", from, to)};
}

LuaError LuaError::bad_argument(int pos, std::string_view name, std::string_view function, const LuaError& cause) {
  // A name, when given, replaces the position: pos 2 with no name and function "f" gives "bad
  // argument #2 to `f`: " followed by the cause.
  std::string text = name.empty() ? fmt::format("bad argument #{}", pos) : fmt::format("bad argument `{}`", name);
  if (!function.empty()) text += fmt::format(" to `{}`", function);
  text += ": ";
  text += cause.text();
  return {Kind::BadArgument, std::move(text)};
}

// Unlike the other constructors, this adds no prefix; the text is shown exactly as given.
LuaError LuaError::external(std::string_view message) { return {Kind::External, std::string(message)}; }

std::string_view kind_name(lua_State* L, int idx) {
  switch (lua_type(L, idx)) {
    // An index past the top reads as `LUA_TNONE`, so a missing argument is reported as nil, the
    // same as an explicit nil.
    case LUA_TNONE:  // an absent argument reads as nil
    case LUA_TNIL: return "nil";
    case LUA_TBOOLEAN: return "boolean";
    case LUA_TLIGHTUSERDATA: return "lightuserdata";
    case LUA_TNUMBER: return lua_isinteger(L, idx) ? "integer" : "number";
    case LUA_TSTRING: return "string";
    case LUA_TTABLE: return "table";
    case LUA_TFUNCTION: return "function";
    case LUA_TTHREAD: return "thread";
    case LUA_TUSERDATA: return "userdata";
    default: return "other";
  }
}

void raise(lua_State* L, std::string_view message) {
  lua_pushlstring(L, message.data(), message.size());
  lua_error(L);
  // `lua_error` does not return, which lets this function keep its `[[noreturn]]` promise.
  __builtin_unreachable();
}

std::string number_text(lua_State* L, int idx) {
  char buffer[64];
  if (lua_isinteger(L, idx)) {
    std::snprintf(buffer, sizeof buffer, LUA_INTEGER_FMT, static_cast<LUAI_UACINT>(lua_tointeger(L, idx)));
    return buffer;
  }
  // Lua's own form: "%.14g", with ".0" added when the result looks like an integer.
  const int n = std::snprintf(buffer, sizeof buffer, LUA_NUMBER_FMT, static_cast<LUAI_UACNUMBER>(lua_tonumber(L, idx)));
  std::string text(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  // `%.14g` prints 2.0 as "2", which becomes "2.0"; "1e+20", "inf" and "-nan" contain other
  // characters and stay as they are.
  if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
  return text;
}

std::expected<std::string, LuaError> Convert<std::string>::from(lua_State* L, int idx) {
  switch (lua_type(L, idx)) {
    case LUA_TSTRING: {
      std::size_t len = 0;
      const char* data = lua_tolstring(L, idx, &len);
      std::string_view text(data, len);
      if (!text::is_valid_utf8(text)) {
        return std::unexpected(LuaError::from_lua("string", name, "invalid utf-8 sequence"));
      }
      return std::string(text);
    }
    // A number is rendered by `number_text` rather than `lua_tolstring`, so the value on the stack
    // stays a number.
    case LUA_TNUMBER: return number_text(L, idx);
    default: return std::unexpected(LuaError::from_lua(kind_name(L, idx), name));
  }
}

void check_text_arg(lua_State* L, int pos, std::string_view function) {
  if (lua_type(L, pos) == LUA_TSTRING) {
    std::size_t len = 0;
    const char* data = lua_tolstring(L, pos, &len);
    if (text::is_valid_utf8(std::string_view(data, len))) return;
  }
  // A string that is not valid UTF-8, or a value that is not a string, falls through to the full
  // conversion for its error; a number passes, because `arg<std::string>` accepts its text.
  static_cast<void>(arg<std::string>(L, pos, function));
}

void check_table_arg(lua_State* L, int pos, std::string_view function) {
  if (lua_type(L, pos) != LUA_TTABLE) {
    raise(L, LuaError::bad_argument(pos, {}, function, LuaError::from_lua(kind_name(L, pos), "table")));
  }
}

// Unlike `Convert<std::string>`, this does no UTF-8 check.
std::optional<std::string> entry_text(lua_State* L) {
  const int type = lua_type(L, -1);
  if (type == LUA_TNUMBER) return number_text(L, -1);
  if (type != LUA_TSTRING) return std::nullopt;
  std::size_t len = 0;
  const char* data = lua_tolstring(L, -1, &len);
  return std::string(data, len);
}

namespace detail {

std::optional<Number> to_number(lua_State* L, int idx) {
  switch (lua_type(L, idx)) {
    case LUA_TNUMBER:
      if (lua_isinteger(L, idx)) return Number{true, lua_tointeger(L, idx), 0};
      return Number{false, 0, lua_tonumber(L, idx)};
    case LUA_TSTRING: {
      std::size_t len = 0;
      const char* text = lua_tolstring(L, idx, &len);
      // On success `lua_stringtonumber` pushes the converted value, so one free slot is needed;
      // without it the string counts as not numeric.
      if (!lua_checkstack(L, 1)) return std::nullopt;
      // lua_stringtonumber reads up to the first NUL: the whole string must be consumed.
      const std::size_t consumed = lua_stringtonumber(L, text);
      if (consumed == 0) return std::nullopt;
      // The count includes the terminating NUL, so "12" gives 3 = len + 1; "12\0x" (len 4) stops
      // at 3 and is rejected, and the pushed value is popped.
      if (consumed != len + 1) {
        lua_pop(L, 1);
        return std::nullopt;
      }
      std::optional<Number> out;
      if (lua_isinteger(L, -1))
        out = Number{true, lua_tointeger(L, -1), 0};
      else
        out = Number{false, 0, lua_tonumber(L, -1)};
      lua_pop(L, 1);
      return out;
    }
    default: return std::nullopt;
  }
}

namespace {
// The registry key of the closure-state metatable: the address of this object.
const char state_metatable_key = 0;

int destroy_state(lua_State* L) {
  void* block = lua_touserdata(L, 1);
  if (block == nullptr) return 0;
  auto* destroy = static_cast<Destroy*>(block);
  // The first word holds the destructor; it is null while `push_object` is still constructing, so
  // a throwing constructor leaves nothing to destroy. It is cleared before the call, so the object
  // is destroyed at most once.
  if (Destroy d = *destroy) {
    *destroy = nullptr;
    d(static_cast<char*>(block) + STATE_OFFSET);
  }
  return 0;
}
}  // namespace

void push_state_metatable(lua_State* L) {
  // The table is cached in the registry under this object's address, so every closure state shares
  // one metatable.
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &state_metatable_key) == LUA_TTABLE) return;
  lua_pop(L, 1);
  lua_createtable(L, 0, 2);
  lua_pushcfunction(L, destroy_state);
  lua_setfield(L, -2, "__gc");
  // A false `__metatable` makes `getmetatable` answer false and `setmetatable` refuse, so scripts
  // cannot reach or replace `__gc`.
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "__metatable");
  // One copy goes to the registry and the other stays on the stack for the caller.
  lua_pushvalue(L, -1);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &state_metatable_key);
}

void* closure_state(lua_State* L) { return static_cast<char*>(lua_touserdata(L, lua_upvalueindex(1))) + STATE_OFFSET; }

void raise_caught(lua_State* L, const std::string* text) {
  // A null text means copying `what()` itself threw, which is reported as a memory failure.
  if (text == nullptr) raise(L, "not enough memory");
  raise(L, std::string_view(*text));
}

namespace {
struct ProtectedCall {
  Thunk thunk;
  void* body;
};

int trampoline(lua_State* L) {
  auto* call = static_cast<ProtectedCall*>(lua_touserdata(L, 1));
  // Dropping the light userdata gives the body an empty frame of its own.
  lua_settop(L, 0);
  std::string text;
  bool described = true;
  try {
    call->thunk(call->body, L);
    return 0;
  } catch (const std::exception& e) {
    try {
      text = e.what();
    } catch (...) {
      described = false;
    }
  }
  // The text is copied inside the catch and raised only after it ends.
  raise_caught(L, described ? &text : nullptr);
}
}  // namespace

}  // namespace detail

namespace {

// Renders an error value to its text with a traceback. Runs under its own protected call
// inside the message handler, so a failure here keeps the original error.
int render_error(lua_State* L) {
  const char* message = nullptr;
  if (lua_type(L, 1) == LUA_TSTRING) {
    message = lua_tostring(L, 1);
  } else if (luaL_callmeta(L, 1, "__tostring") && lua_type(L, -1) == LUA_TSTRING) {
    message = lua_tostring(L, -1);
  } else {
    message = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
  }
  // Level 0 is this function, 1 the message handler, 2 where the error was raised.
  luaL_traceback(L, L, message, 2);
  return 1;
}

int message_handler(lua_State* L) {
  lua_settop(L, 1);
  // Two slots are needed, for `render_error` and the copy of the value; without them, or if
  // rendering fails, the original value is returned unchanged.
  if (lua_checkstack(L, 2)) {
    lua_pushcfunction(L, render_error);
    lua_pushvalue(L, 1);
    if (lua_pcall(L, 1, 1, 0) == LUA_OK) return 1;
  }
  lua_settop(L, 1);
  return 1;
}

}  // namespace

LuaError error_from_status(lua_State* L, int status) {
  std::string text;
  if (lua_type(L, -1) == LUA_TSTRING) {
    std::size_t len = 0;
    const char* data = lua_tolstring(L, -1, &len);
    text.assign(data, len);
  } else {
    // A non-string error value becomes a description of its type. Memory and syntax statuses keep
    // their kinds; every other status, including an error inside the handler, is reported as
    // runtime.
    text = fmt::format("(error object is a {} value)", lua_typename(L, lua_type(L, -1)));
  }
  switch (status) {
    case LUA_ERRMEM: return LuaError::memory(text);
    case LUA_ERRSYNTAX: return LuaError::syntax(text);
    default: return LuaError::runtime(text);
  }
}

void push_message_handler(lua_State* L) { lua_pushcfunction(L, message_handler); }

std::expected<void, LuaError> pcall_with_handler(lua_State* L, int nargs, int nresults) {
  // The layout is handler, function, then arguments: with the handler at 3, the function at 4 and
  // arguments at 5 and 6, the top is 6 and 6 − 2 − 1 = 3.
  const int handler = lua_gettop(L) - nargs - 1;
  const int status = lua_pcall(L, nargs, nresults, handler);
  if (status == LUA_OK) {
    if (nresults == 0) {
      lua_settop(L, handler - 1);
    } else {
      // With results, or `LUA_MULTRET`, they sit above the handler, and removing it shifts them
      // down into the function's place.
      lua_remove(L, handler);
    }
    return {};
  }
  LuaError error = error_from_status(L, status);
  lua_settop(L, handler - 1);
  return std::unexpected(std::move(error));
}

std::expected<void, LuaError> pcall(lua_State* L, int nargs, int nresults) {
  const int base = lua_gettop(L) - nargs;  // the function's index
  if (!lua_checkstack(L, 1)) {
    // Even when the stack cannot grow, the function and its arguments are dropped, as on any
    // failure.
    lua_settop(L, base - 1);
    return std::unexpected(LuaError::runtime("stack overflow"));
  }
  push_message_handler(L);
  // Moving the handler below the function gives the layout `pcall_with_handler` expects.
  lua_insert(L, base);
  return pcall_with_handler(L, nargs, nresults);
}

namespace detail {

std::expected<void, LuaError> run_protected(lua_State* L, Thunk thunk, void* body) {
  const int top = lua_gettop(L);
  // Three slots are needed: the handler, the trampoline and the pointer to `call`, which lives in
  // this frame for the whole call.
  if (!lua_checkstack(L, 3)) return std::unexpected(LuaError::runtime("stack overflow"));
  ProtectedCall call{thunk, body};
  lua_pushcfunction(L, message_handler);
  lua_pushcfunction(L, trampoline);
  lua_pushlightuserdata(L, &call);
  // The handler sits at top + 1, and `settop(top)` afterwards drops it along with the error or
  // anything else left behind.
  const int status = lua_pcall(L, 1, 0, top + 1);
  if (status == LUA_OK) {
    lua_settop(L, top);
    return {};
  }
  LuaError error = error_from_status(L, status);
  lua_settop(L, top);
  return std::unexpected(std::move(error));
}

}  // namespace detail

void set_named(lua_State* L, std::string_view key) {
  push(L, key);
  // After the rotation the key lies below the value, and `lua_rawset` pops both.
  lua_rotate(L, -2, 1);  // key below the value
  lua_rawset(L, LUA_REGISTRYINDEX);
}

int push_named(lua_State* L, std::string_view key) {
  push(L, key);
  return lua_rawget(L, LUA_REGISTRYINDEX);
}

void new_named_table(lua_State* L, std::string_view key) {
  lua_newtable(L);
  set_named(L, key);
}

std::expected<void, LuaError> load_text(lua_State* L, std::string_view source, const char* chunk_name) {
  if (!lua_checkstack(L, 1)) return std::unexpected(LuaError::runtime("stack overflow"));
  // Mode "t" refuses precompiled binary chunks; on failure the error value is converted first,
  // then popped.
  const int status = luaL_loadbufferx(L, source.data(), source.size(), chunk_name, "t");
  if (status == LUA_OK) return {};
  LuaError error = error_from_status(L, status);
  lua_pop(L, 1);
  return std::unexpected(std::move(error));
}

}  // namespace vossik_core::script::binding
