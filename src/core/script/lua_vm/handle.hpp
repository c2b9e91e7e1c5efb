// The userdata handles of the generator API: the one layer through which every native value
// a mod may hold (chunk buffers, densities, random streams, maps, heightmaps, schematics)
// reaches Lua. A handle is an opaque full userdata; mods only call its methods.
//
// A handle type T is declared by specialising `HandleType<T>` with its tag, its type name
// (the name errors give it: "BufferHandle"), its documented class name ("Vossik.ChunkBuffer"),
// its methods in order, and the heap bytes a value holds (`native_bytes`). Then:
//  - `make<T>(L, value)` charges the value's heap bytes to the host's memory account
//    (raising a memory error past the limit), wraps the value in a new userdata and gives it
//    T's class table, built the first time a T is made in the state and reused afterwards;
//  - a method reaches its receiver through `Receiver<T>` (shared) or `ExclusiveReceiver<T>`
//    (for methods that change the value), another handle argument through `Borrow<T>`;
//  - a method whose work changes the value's heap bytes calls `recharge`, after, or before
//    with the size it will reach, so the charge always follows the value;
//  - the collector's finaliser drops the value, gives its charge back and marks the userdata
//    destructed; a destructed handle (reachable again through a weak-keyed table) refuses
//    every use.
//
// Refusals are Lua errors of the calling mod and change nothing: a receiver or argument that
// is no handle of T fails with the binding's conversion error naming T ("error converting Lua
// integer to BufferHandle"); a borrow that conflicts with one held fails at once, never
// waiting; so does a destructed handle. Borrows are RAII guards released when the method
// returns or raises.
//
// Every native value is charged once, to the handle that owns it; a value shared between
// handles (a map) is charged by the one shared part that owns it, through its own deleter.
// Methods that run a loop whose length depends on the mod's input charge the call's budget
// (`budget::charge`) in proportion. A handle belongs to the thread of its host's state.
#pragma once

#include <lauxlib.h>
#include <lua.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/script/binding.hpp"
#include "core/script/lua_vm.hpp"

namespace vossik_core::script::lua_vm::handle {

// The six handle types.
enum class Tag : std::uint8_t { Buffer = 1, Density, Stream, Map, Heightmap, Schematic };

// The start of every handle userdata, before the value.
struct Header {
  Tag tag;
  // Set by the finaliser (and while the value is not yet built): the value is gone.
  bool destructed = true;
  // 0: free; n > 0: n shared borrows; -1: one exclusive borrow.
  std::int32_t borrows = 0;
  // Heap bytes charged to the host's memory account for the value.
  std::size_t charged = 0;
};

// One method of a class: its name and its function.
struct Method {
  const char* name;
  lua_CFunction function;
};

// Specialised by each handle type:
//   static constexpr Tag tag;
//   static constexpr std::string_view name;        // "BufferHandle"
//   static constexpr std::string_view class_name;  // "Vossik.ChunkBuffer"
//   static std::span<const Method> methods();      // in the documented order
//   static std::size_t native_bytes(const T&);     // heap bytes the value holds
template <class T>
struct HandleType;

// The userdata of a T: the header, then the value.
template <class T>
struct Block {
  Header header;
  alignas(T) unsigned char storage[sizeof(T)];
  T& value() { return *std::launder(reinterpret_cast<T*>(storage)); }
};

// The text of a refused memory charge; the host classifies it as a memory error.
inline constexpr std::string_view OUT_OF_MEMORY = "not enough memory";

namespace detail {

// Registry key of T's class table: the address of this variable.
template <class T>
inline const char class_key = 0;

// Raises the text of a C++ exception thrown by a method body.
[[noreturn]] void raise_exception(lua_State* L, const std::exception& e);

// The finaliser of every T.
template <class T>
int collect(lua_State* L) {
  auto* block = static_cast<Block<T>*>(lua_touserdata(L, 1));
  if (block == nullptr || block->header.destructed) return 0;
  block->header.destructed = true;
  block->value().~T();
  release_native(L, std::exchange(block->header.charged, 0));
  return 0;
}

// Pushes T's class table, building it on first use: `__index` the methods, `__gc` the
// finaliser, `__name` the type name, `__metatable` the documented class name (so mods can
// neither read nor replace it). May raise (allocation).
template <class T>
void push_class(lua_State* L) {
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &class_key<T>) == LUA_TTABLE) return;
  lua_pop(L, 1);
  using H = HandleType<T>;
  lua_createtable(L, 0, 4);
  const auto methods = H::methods();
  lua_createtable(L, 0, static_cast<int>(methods.size()));
  for (const Method& m : methods) {
    lua_pushcfunction(L, m.function);
    lua_setfield(L, -2, m.name);
  }
  lua_setfield(L, -2, "__index");
  lua_pushcfunction(L, &collect<T>);
  lua_setfield(L, -2, "__gc");
  binding::push(L, H::name);
  lua_setfield(L, -2, "__name");
  binding::push(L, H::class_name);
  lua_setfield(L, -2, "__metatable");
  lua_pushvalue(L, -1);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &class_key<T>);
}

}  // namespace detail

// Whether T's class table has been built in this state.
template <class T>
[[nodiscard]] bool class_built(lua_State* L) {
  const bool built = lua_rawgetp(L, LUA_REGISTRYINDEX, &detail::class_key<T>) == LUA_TTABLE;
  lua_pop(L, 1);
  return built;
}

// Raises the memory error of a refused charge.
[[noreturn]] inline void raise_out_of_memory(lua_State* L) { binding::raise(L, OUT_OF_MEMORY); }

// Wraps `value` in a new handle and pushes it; answers the value in place. Raises a memory
// error when the value's heap bytes do not fit under the limit. May raise (allocation).
template <class T>
T& make(lua_State* L, T&& value) {
  const std::size_t bytes = HandleType<T>::native_bytes(value);
  if (!charge_native(L, bytes)) raise_out_of_memory(L);
  // Until the userdata owns the charge, a raise gives it back.
  struct Pending {
    lua_State* L;
    std::size_t bytes;
    ~Pending() {
      if (bytes != 0) release_native(L, bytes);
    }
  } pending{L, bytes};
  auto* block = static_cast<Block<T>*>(lua_newuserdatauv(L, sizeof(Block<T>), 0));
  ::new (&block->header) Header{HandleType<T>::tag, true, 0, 0};
  detail::push_class<T>(L);
  lua_setmetatable(L, -2);
  ::new (block->storage) T(std::move(value));
  block->header.destructed = false;
  block->header.charged = std::exchange(pending.bytes, 0);
  return block->value();
}

// The handle of type T at `idx`, or the conversion error naming T. A destructed T is
// answered (its header tells); the borrow guards refuse it.
template <class T>
[[nodiscard]] std::expected<Block<T>*, binding::LuaError> to_block(lua_State* L, int idx) {
  const auto refuse = [&] {
    return std::unexpected(binding::LuaError::from_lua(binding::kind_name(L, idx), HandleType<T>::name));
  };
  if (lua_type(L, idx) != LUA_TUSERDATA || !lua_getmetatable(L, idx)) return refuse();
  lua_rawgetp(L, LUA_REGISTRYINDEX, &detail::class_key<T>);
  const bool same = lua_rawequal(L, -1, -2) != 0;
  lua_pop(L, 2);
  if (!same) return refuse();
  auto* block = static_cast<Block<T>*>(lua_touserdata(L, idx));
  if (block->header.tag != HandleType<T>::tag) return refuse();
  return block;
}

// The borrow errors.
[[nodiscard]] std::string destructed_message(std::string_view type);
[[nodiscard]] std::string borrowed_message(std::string_view type, bool exclusive);

// A borrow of a T's value for the length of one call: shared, or exclusive when `Exclusive`.
// Construction raises when the handle is destructed or a conflicting borrow is held.
template <class T, bool Exclusive>
class BorrowGuard {
 public:
  BorrowGuard(lua_State* L, Block<T>* block) : block_(block) {
    Header& h = block->header;
    if (h.destructed) binding::raise(L, destructed_message(HandleType<T>::name));
    if (h.borrows < 0 || (Exclusive && h.borrows > 0)) {
      binding::raise(L, borrowed_message(HandleType<T>::name, h.borrows < 0));
    }
    h.borrows = Exclusive ? -1 : h.borrows + 1;
  }
  BorrowGuard(const BorrowGuard&) = delete;
  BorrowGuard& operator=(const BorrowGuard&) = delete;
  ~BorrowGuard() {
    Header& h = block_->header;
    h.borrows = Exclusive ? 0 : h.borrows - 1;
  }

  [[nodiscard]] std::conditional_t<Exclusive, T&, const T&> operator*() const { return block_->value(); }
  [[nodiscard]] std::conditional_t<Exclusive, T*, const T*> operator->() const { return &block_->value(); }
  [[nodiscard]] Block<T>* block() const { return block_; }

 private:
  Block<T>* block_;
};

// The receiver (argument 1) of a method of T. Anything else fails with the conversion error
// naming T, as a plain message: `buf.fill_all(5)` raises "error converting Lua integer to
// BufferHandle".
template <class T, bool Exclusive>
class ReceiverGuard : public BorrowGuard<T, Exclusive> {
 public:
  explicit ReceiverGuard(lua_State* L) : BorrowGuard<T, Exclusive>(L, check(L)) {}

 private:
  static Block<T>* check(lua_State* L) {
    auto block = to_block<T>(L, 1);
    if (!block) binding::raise(L, block.error());
    return *block;
  }
};

template <class T>
using Receiver = ReceiverGuard<T, false>;
template <class T>
using ExclusiveReceiver = ReceiverGuard<T, true>;

// A handle argument at `pos` of `function`, borrowed shared; anything else fails with the
// binding's bad-argument error around the conversion error naming T. A method that words
// its own refusal uses `to_block` and `BorrowGuard` directly.
template <class T>
class Borrow : public BorrowGuard<T, false> {
 public:
  Borrow(lua_State* L, int pos, std::string_view function) : BorrowGuard<T, false>(L, check(L, pos, function)) {}

 private:
  static Block<T>* check(lua_State* L, int pos, std::string_view function) {
    auto block = to_block<T>(L, pos);
    if (!block) binding::raise(L, binding::LuaError::bad_argument(pos, {}, function, block.error()));
    return *block;
  }
};

// Sets the charge of a handle to `bytes`: a rise is charged (a memory error past the limit,
// the charge left as it was), a fall is given back.
template <class T>
void recharge(lua_State* L, Block<T>* block, std::size_t bytes) {
  std::size_t& charged = block->header.charged;
  if (bytes > charged) {
    if (!charge_native(L, bytes - charged)) raise_out_of_memory(L);
  } else if (bytes < charged) {
    release_native(L, charged - bytes);
  }
  charged = bytes;
}

// A method body `F(L)` as a Lua function: a C++ exception it throws becomes a Lua error with
// its text, std::bad_alloc the memory error (Lua's own errors pass through).
template <int (*F)(lua_State*)>
int method(lua_State* L) {
  try {
    return F(L);
  } catch (const std::exception& e) {
    detail::raise_exception(L, e);
  }
}

}  // namespace vossik_core::script::lua_vm::handle
