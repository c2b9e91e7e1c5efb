// The C++ <-> Lua binding layer, written once for the whole Lua API.
//
// Lua is linked as its C++ build: a Lua error is a C++ exception that unwinds our frames
// and runs their destructors. Three rules follow, and every helper here keeps them:
//  - Host code that touches a Lua state runs inside `protect`: near the memory limit any
//    allocation raises, and a raise outside a protected call would abort the process.
//  - No C++ exception of ours crosses into Lua: functions made with `push_closure` and the
//    bodies run by `protect` turn a std::exception into a Lua error carrying its text.
//  - No lock is held across a call into Lua.
//
// Messages follow one set of forms: "error converting Lua {kind} to {type}" (with " ({detail})"
// when there is one), "error converting {type} to Lua {kind}", "bad argument #{n} to `{fn}`: ...",
// and for errors of Lua itself "runtime error: {}", "syntax error: {}", "memory error: {}".
#pragma once

#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

#include <concepts>
#include <cstdint>
#include <cstring>
#include <exception>
#include <expected>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/error.hpp"

namespace vossik_core::script::binding {

// An error of the binding or of Lua itself, with its display text.
class LuaError final : public ErrorWithSource {
 public:
  enum class Kind {
    Runtime,      // a Lua runtime error (or an error raised by a host function)
    Syntax,       // a chunk that does not compile
    Memory,       // an allocation refused: the state's memory limit was reached
    FromLua,      // a Lua value that cannot be converted to the requested type
    ToLua,        // a host value that Lua cannot take
    BadArgument,  // a conversion error of a function argument
    External,     // any other failure, shown as its text alone
  };

  static LuaError runtime(std::string_view message);
  static LuaError syntax(std::string_view message);
  static LuaError memory(std::string_view message);
  // "error converting Lua {from} to {to}", then " ({detail})" when detail is not empty.
  static LuaError from_lua(std::string_view from, std::string_view to, std::string_view detail = {});
  // "error converting {from} to Lua {to}".
  static LuaError to_lua(std::string_view from, std::string_view to);
  // "bad argument #{pos}" or "bad argument `{name}`", " to `{function}`" when the function is
  // known, then ": " and the cause's text.
  static LuaError bad_argument(int pos, std::string_view name, std::string_view function, const LuaError& cause);
  static LuaError external(std::string_view message);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] bool is_memory() const { return kind_ == Kind::Memory; }
  // The display text.
  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] std::string message() const override { return text_; }

 private:
  LuaError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// The kind of a Lua value as messages name it: "nil", "boolean", "lightuserdata", "integer",
// "number" (a float), "string", "table", "function", "thread", "userdata", or "other".
[[nodiscard]] std::string_view kind_name(lua_State* L, int idx);

// Raises a Lua error whose value is the string `message`. Only inside a protected context.
[[noreturn]] void raise(lua_State* L, std::string_view message);
[[noreturn]] inline void raise(lua_State* L, const LuaError& error) { raise(L, std::string_view(error.text())); }

// The text Lua gives a number when it converts it to a string ("3", "0.5", "1e+20", "-nan").
// The value at idx must be a number.
[[nodiscard]] std::string number_text(lua_State* L, int idx);

// ---- Lua values to C++ ----------------------------------------------------------------

// A conversion of the Lua value at `idx` to T. Supported: bool (Lua truth), std::string
// (a string, which must be UTF-8, or a number's text), every integer type (an integer in
// range; a float strictly between the type's lowest value - 1 and highest value + 1, cut
// toward zero; or a string that converts to such a number), float and double (a number or
// a numeric string), and std::optional of any of these (nil or absent is nullopt). Strings
// are converted without changing the value on the stack. A conversion may need one free
// stack slot; it does not allocate Lua memory.
template <class T>
struct Convert;

template <class T>
[[nodiscard]] std::expected<T, LuaError> from_lua(lua_State* L, int idx) {
  return Convert<T>::from(L, idx);
}

// The name a conversion message gives the target type.
template <class T>
inline constexpr std::string_view type_name = Convert<T>::name;

template <>
struct Convert<bool> {
  static constexpr std::string_view name = "boolean";
  static std::expected<bool, LuaError> from(lua_State* L, int idx) { return lua_toboolean(L, idx) != 0; }
};

template <>
struct Convert<std::string> {
  static constexpr std::string_view name = "string";
  static std::expected<std::string, LuaError> from(lua_State* L, int idx);
};

namespace detail {
// The number a numeric string converts to, as an integer or a float; nothing when the value
// is neither a number nor a numeric string.
struct Number {
  bool is_integer;
  lua_Integer integer;
  lua_Number number;
};
std::optional<Number> to_number(lua_State* L, int idx);

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return "i64";
  else if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_signed_v<T>)
    return "signed integer";
  else
    return "unsigned integer";
}
}  // namespace detail

template <std::integral T>
requires(!std::is_same_v<T, bool>) struct Convert<T> {
  static constexpr std::string_view name = detail::integer_name<T>();
  static std::expected<T, LuaError> from(lua_State* L, int idx) {
    const auto number = detail::to_number(L, idx);
    if (!number) return std::unexpected(LuaError::from_lua(kind_name(L, idx), name));
    if (number->is_integer) {
      const lua_Integer v = number->integer;
      if (std::in_range<T>(v)) return static_cast<T>(v);
      return std::unexpected(LuaError::from_lua(kind_name(L, idx), name, "out of range"));
    }
    // Strictly between lowest - 1 and highest + 1; long double holds both bounds exactly.
    const long double x = number->number;
    const long double lo = static_cast<long double>(std::numeric_limits<T>::lowest()) - 1.0L;
    const long double hi = static_cast<long double>(std::numeric_limits<T>::max()) + 1.0L;
    if (x > lo && x < hi) return static_cast<T>(x);  // conversion truncates toward zero
    return std::unexpected(LuaError::from_lua(kind_name(L, idx), name, "out of range"));
  }
};

template <std::floating_point T>
struct Convert<T> {
  static constexpr std::string_view name = sizeof(T) == 4 ? "f32" : "f64";
  static std::expected<T, LuaError> from(lua_State* L, int idx) {
    const auto number = detail::to_number(L, idx);
    if (!number) return std::unexpected(LuaError::from_lua(kind_name(L, idx), name));
    if (number->is_integer) return static_cast<T>(number->integer);
    return static_cast<T>(number->number);
  }
};

template <class T>
struct Convert<std::optional<T>> {
  static constexpr std::string_view name = Convert<T>::name;
  static std::expected<std::optional<T>, LuaError> from(lua_State* L, int idx) {
    if (lua_isnoneornil(L, idx)) return std::optional<T>{};
    auto value = Convert<T>::from(L, idx);
    if (!value) return std::unexpected(std::move(value).error());
    return std::optional<T>(std::move(*value));
  }
};

// ---- C++ values to Lua ----------------------------------------------------------------
// Each pushes one value. Pushing a string allocates and may raise.

inline void push(lua_State* L, bool value) { lua_pushboolean(L, value ? 1 : 0); }
inline void push(lua_State* L, std::string_view value) { lua_pushlstring(L, value.data(), value.size()); }
inline void push(lua_State* L, const char* value) { lua_pushstring(L, value); }
inline void push(lua_State* L, const std::string& value) { push(L, std::string_view(value)); }
template <std::integral T>
requires(!std::is_same_v<T, bool>) void push(lua_State* L, T value) {
  // An unsigned 64-bit value above the signed range becomes a float, as Lua numbers go.
  if (std::in_range<lua_Integer>(value)) {
    lua_pushinteger(L, static_cast<lua_Integer>(value));
  } else {
    lua_pushnumber(L, static_cast<lua_Number>(value));
  }
}
template <std::floating_point T>
void push(lua_State* L, T value) {
  lua_pushnumber(L, static_cast<lua_Number>(value));
}
template <class T>
void push(lua_State* L, const std::optional<T>& value) {
  if (value)
    push(L, *value);
  else
    lua_pushnil(L);
}

// Pushes `value` and answers 1, the result count of a host function that returns it.
inline int push_bool(lua_State* L, bool value) {
  push(L, value);
  return 1;
}

// Pushes field `key` of the table at `table` (metamethods apply) and answers its Lua type.
inline int push_field(lua_State* L, int table, std::string_view key) {
  push(L, key);
  return lua_gettable(L, table);
}

// The value on top of the stack as Lua converts a string or a number to text, without
// converting it in place; nothing for any other kind.
[[nodiscard]] std::optional<std::string> entry_text(lua_State* L);

// ---- Arguments and fields -------------------------------------------------------------

// Argument `pos` of the running host function converted to T, or a raised
// "bad argument #{pos} to `{function}`: {conversion error}".
template <class T>
T arg(lua_State* L, int pos, std::string_view function) {
  auto value = from_lua<T>(L, pos);
  if (!value) raise(L, LuaError::bad_argument(pos, {}, function, value.error()));
  return std::move(*value);
}

// The value at `idx` converted to T, or the conversion error raised.
template <class T>
T convert(lua_State* L, int idx) {
  auto value = from_lua<T>(L, idx);
  if (!value) raise(L, value.error());
  return std::move(*value);
}

// Raises what `arg<std::string>` raises for argument `pos`, without copying a text that is
// fine: for a function that reads the argument later and only checks it first.
void check_text_arg(lua_State* L, int pos, std::string_view function);

// As `arg`, for an argument the function's documentation names: "bad argument `{name}` ...".
template <class T>
T named_arg(lua_State* L, int pos, std::string_view name, std::string_view function) {
  auto value = from_lua<T>(L, pos);
  if (!value) raise(L, LuaError::bad_argument(pos, name, function, value.error()));
  return std::move(*value);
}

// Field `key` of the table at `table` converted to T (metamethods apply, so this may run
// Lua code and may raise). The stack is left as it was.
template <class T>
std::expected<T, LuaError> field(lua_State* L, int table, std::string_view key) {
  table = lua_absindex(L, table);
  push(L, key);
  lua_gettable(L, table);
  auto value = from_lua<T>(L, -1);
  lua_pop(L, 1);
  return value;
}

// Raises the bad-argument error of a non-table argument `pos` of `function`.
void check_table_arg(lua_State* L, int pos, std::string_view function);

// Field `key` of the table at `table` as T, or nothing when absent, nil or unconvertible.
template <class T>
std::optional<T> lenient(lua_State* L, int table, std::string_view key) {
  auto value = field<std::optional<T>>(L, table, key);
  if (!value) return std::nullopt;
  return *value;
}

// As `field`, with the conversion error raised instead of answered.
template <class T>
T field_value(lua_State* L, int table, std::string_view key) {
  auto value = field<T>(L, table, key);
  if (!value) raise(L, value.error());
  return std::move(*value);
}

// ---- Registry -------------------------------------------------------------------------
// Named registry values: string keys in the Lua registry. Each may raise (allocation).

// Pops the value on top of the stack and stores it as the registry value `key`.
void set_named(lua_State* L, std::string_view key);
// Pushes the registry value `key` (nil when absent) and answers its Lua type.
int push_named(lua_State* L, std::string_view key);
// Makes an empty table and stores it as the registry value `key`.
void new_named_table(lua_State* L, std::string_view key);

// The host's main thread: the state whose account every charge of the host goes to, and
// which lives as long as the host (a coroutine running the call may not).
inline lua_State* main_thread(lua_State* L) {
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
  lua_State* main = lua_tothread(L, -1);
  lua_pop(L, 1);
  return main;
}

// ---- Host functions that carry C++ state ----------------------------------------------

namespace detail {
// Pushes the one metatable of closure state (made on first use), whose __gc destroys it.
void push_state_metatable(lua_State* L);
// The C++ object carried by the running closure (its first upvalue).
void* closure_state(lua_State* L);
// Raises the text of a C++ exception caught at the boundary to Lua.
[[noreturn]] void raise_caught(lua_State* L, const std::string* text);

inline constexpr std::size_t STATE_OFFSET = sizeof(void*);
using Destroy = void (*)(void*);

template <class F>
int closure_entry(lua_State* L) {
  auto& f = *static_cast<F*>(closure_state(L));
  std::string text;
  bool described = true;
  try {
    return f(L);
  } catch (const std::exception& e) {
    try {
      text = e.what();
    } catch (...) {
      described = false;
    }
  }
  raise_caught(L, described ? &text : nullptr);
}
}  // namespace detail

// Pushes a full userdata that owns `value` (moved or copied in), destroyed when the
// userdata is collected or the state closed; `object_at` reaches it. May raise
// (allocation); nothing leaks when it does.
template <class T>
std::decay_t<T>& push_object(lua_State* L, T&& value) {
  using Obj = std::decay_t<T>;
  static_assert(alignof(Obj) <= alignof(void*), "an object needs a stronger alignment than Lua gives");
  // Metatable first: once the object exists and carries its metatable, nothing leaks.
  detail::push_state_metatable(L);
  void* block = lua_newuserdatauv(L, detail::STATE_OFFSET + sizeof(Obj), 0);
  auto* destroy = static_cast<detail::Destroy*>(block);
  *destroy = nullptr;
  void* state = static_cast<char*>(block) + detail::STATE_OFFSET;
  auto* object = ::new (state) Obj(std::forward<T>(value));
  *destroy = [](void* p) { static_cast<Obj*>(p)->~Obj(); };
  lua_rotate(L, -2, 1);     // userdata below the metatable
  lua_setmetatable(L, -2);  // pops the metatable
  return *object;
}

// The object of the userdata at `idx`, which push_object<T> made.
template <class T>
T& object_at(lua_State* L, int idx) {
  return *static_cast<T*>(static_cast<void*>(static_cast<char*>(lua_touserdata(L, idx)) + detail::STATE_OFFSET));
}

// Pushes a Lua function that calls `f(L)` with the function's arguments on the stack; f
// answers the number of results it pushed. The function owns its copy of f, destroyed
// when the function is collected (or the state closed), so f may hold shared C++ state.
// f may raise Lua errors; a std::exception it throws becomes a Lua error with its text.
// The `values` Lua values on top of the stack are popped and kept beside f as upvalues
// 2, 3, ... of the function (lua_upvalueindex(2) is the lowest of them): Lua values the
// function holds this way live and die with it, which no C++ handle to them would.
// May raise (allocation).
template <class F>
void push_closure(lua_State* L, F&& f, int values = 0) {
  using Fn = std::decay_t<F>;
  static_assert(std::is_invocable_r_v<int, Fn&, lua_State*>);
  // A Lua error is a C++ exception: it must be able to leave f.
  static_assert(!std::is_nothrow_invocable_v<Fn&, lua_State*>, "a host function body must not be noexcept");
  push_object(L, std::forward<F>(f));
  if (values > 0) lua_rotate(L, -(values + 1), 1);  // the state first, then the values
  lua_pushcclosure(L, &detail::closure_entry<Fn>, values + 1);
}

// ---- Protected execution ---------------------------------------------------------------

namespace detail {
using Thunk = void (*)(void* body, lua_State* L);
std::expected<void, LuaError> run_protected(lua_State* L, Thunk thunk, void* body);
}  // namespace detail

// Runs `f(L)` inside one protected call and answers its result, or the error that stopped
// it (a Lua error, a refused allocation, or a std::exception thrown by f). f starts with
// an empty stack frame of its own and at least LUA_MINSTACK free slots; what it leaves on
// the stack is dropped, and the caller's stack is as it was. Every host-side sequence of
// Lua operations goes through here.
template <class F>
auto protect(lua_State* L, F&& f) -> std::expected<std::invoke_result_t<F&, lua_State*>, LuaError> {
  using R = std::invoke_result_t<F&, lua_State*>;
  // A Lua error is a C++ exception: it must be able to leave f.
  static_assert(!std::is_nothrow_invocable_v<F&, lua_State*>, "a protected body must not be noexcept");
  if constexpr (std::is_void_v<R>) {
    using Body = std::remove_reference_t<F>;
    return detail::run_protected(
        L, [](void* body, lua_State* s) { (*static_cast<Body*>(body))(s); },
        const_cast<void*>(static_cast<const void*>(std::addressof(f))));
  } else {
    std::optional<R> out;
    auto body = [&](lua_State* s) { out.emplace(f(s)); };
    auto done = detail::run_protected(
        L, [](void* b, lua_State* s) { (*static_cast<decltype(body)*>(b))(s); }, &body);
    if (!done) return std::unexpected(std::move(done).error());
    return std::move(*out);
  }
}

// Calls the function below the `nargs` arguments on top of the stack, in protected mode,
// with a message handler that adds a traceback to the error's text. On success the
// `nresults` results replace the function and its arguments (LUA_MULTRET for all); on
// failure both are removed and the error answered. Needs no protected context of its own:
// with the function and arguments already pushed, it does not raise.
std::expected<void, LuaError> pcall(lua_State* L, int nargs, int nresults);

// The same in two steps, for callers that push the handler before the function and so
// spare the stack rotation: push_message_handler, then the function and its arguments,
// then pcall_with_handler, which also removes the handler. Needs one free stack slot.
void push_message_handler(lua_State* L);
std::expected<void, LuaError> pcall_with_handler(lua_State* L, int nargs, int nresults);

// The error a failed lua_pcall left on top of the stack (not popped), by its status.
[[nodiscard]] LuaError error_from_status(lua_State* L, int status);

// Loads `source` as a chunk named `chunk_name` ("@name" for a file) in text mode only and
// pushes it as a function. May raise (allocation) only in the sense that a memory failure
// is answered as a Memory error.
std::expected<void, LuaError> load_text(lua_State* L, std::string_view source, const char* chunk_name);

}  // namespace vossik_core::script::binding
