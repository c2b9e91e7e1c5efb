#include "core/script/stdlib.hpp"

#include <lauxlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <clocale>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "core/script/budget.hpp"
#include "core/script/long_strings.hpp"
#include "core/script/pattern.hpp"

// The hook of our Lua library (scripts/lua/bounded-unwinding.patch): string.format tells it,
// before the work, of each item it formats (the conversion, and the length of its argument
// when that is a string) and of every few kilobytes of plain text it copies (conversion 0).
extern void (*luai_formatwork)(lua_State* L, int conversion, std::size_t bytes);

namespace vossik_core::script::stdlib {

namespace {

// A value pushed on the stack by a function that answers many (table.unpack, string.byte,
// utf8.codepoint, select): the push, the growth of the stack to hold it (fresh memory paged
// in) and its move to the caller, some 50 ns for a million of them.
constexpr std::uint64_t PUSHED_VALUE_UNITS = 16;
// Elements table.concat joins between two charges.
constexpr lua_Integer CONCAT_BATCH = 256;
// utf8.char makes a string of each code point (formatted, hashed, interned) and appends it:
// units an argument.
constexpr std::uint64_t CODE_POINT_UNITS = 16;
// One item of string.format: its conversion read and checked, the value converted and
// printed into the buffer (snprintf), some 100 to 300 ns.
constexpr std::uint64_t FORMAT_ITEM_UNITS = 32;
// Plain text of a format copied byte by byte: a unit for this many bytes.
constexpr std::uint64_t FORMAT_TEXT_BYTES = 4;
// A string read as a number (a numeric conversion of a string argument): Lua's scan, units
// a byte.
constexpr std::uint64_t NUMBER_TEXT_UNITS = 8;

void charge(lua_State* L, std::uint64_t units) { budget::charge(L, units); }

// What a function that may call a metamethod (or a function it was handed) does as it
// starts: one unit charged, which raises the stop of a call out of time or past its grace.
// A native recursion through such functions (`__tostring = tostring`, `__len = table.insert`)
// is then counted at every level, and past the grace it ends at its first.
constexpr std::uint64_t ENTRY_UNITS = 1;
void enter(lua_State* L) { budget::charge(L, ENTRY_UNITS); }

std::uint64_t bytes_to_units(std::size_t bytes) { return bytes / budget::BYTES_PER_UNIT; }

// Runs the library function kept as upvalue 1 on the same stack, as if it had been called
// itself: its argument errors name the function as before.
int call_stock(lua_State* L) { return lua_tocfunction(L, lua_upvalueindex(1))(L); }

// The library's function, entered as above: tostring, pairs, string.format.
int entered(lua_State* L) {
  enter(L);
  return call_stock(L);
}

// ---- Tables ----

enum : int { TAB_R = 1, TAB_W = 2, TAB_L = 4 };

// Whether the value at `arg` serves as a table for the operations in `what`: a table, or
// a value whose metatable has the metamethods they need. Never raises but on memory.
bool table_like(lua_State* L, int arg, int what) {
  if (lua_type(L, arg) == LUA_TTABLE) return true;
  if (lua_getmetatable(L, arg) == 0) return false;
  const int metatable = lua_gettop(L);
  const auto has = [&](const char* key) {
    lua_pushstring(L, key);
    const bool found = lua_rawget(L, metatable) != LUA_TNIL;
    lua_pop(L, 1);
    return found;
  };
  const bool ok = ((what & TAB_R) == 0 || has("__index")) && ((what & TAB_W) == 0 || has("__newindex")) &&
                  ((what & TAB_L) == 0 || has("__len"));
  lua_settop(L, metatable - 1);
  return ok;
}

// The length the library's table functions read: the table check, then `#` with its
// metamethod.
lua_Integer table_length(lua_State* L, int arg, int what) {
  if (!table_like(L, arg, what | TAB_L)) luaL_checktype(L, arg, LUA_TTABLE);  // raises
  return luaL_len(L, arg);
}

// The same length without running a metamethod, when none is involved.
bool has_length_metamethod(lua_State* L, int arg) {
  if (lua_getmetatable(L, arg) == 0) return false;
  lua_pushliteral(L, "__len");
  const bool found = lua_rawget(L, -2) != LUA_TNIL;
  lua_pop(L, 2);
  return found;
}

int guarded_move(lua_State* L) {
  enter(L);
  const lua_Integer f = luaL_checkinteger(L, 2);
  const lua_Integer e = luaL_checkinteger(L, 3);
  const lua_Integer t = luaL_checkinteger(L, 4);
  const int tt = !lua_isnoneornil(L, 5) ? 5 : 1;
  // Charged only when the library's own checks let the move run.
  if (e >= f && (f > 0 || e < LUA_MAXINTEGER + f) && table_like(L, 1, TAB_R) && table_like(L, tt, TAB_W)) {
    const lua_Integer n = e - f + 1;
    if (t <= LUA_MAXINTEGER - n + 1) charge(L, static_cast<std::uint64_t>(n));
  }
  return call_stock(L);
}

// Values a function that answers many pushes between two charges.
constexpr std::uint64_t PUSH_BATCH = 4096;

// Charges the pushes of `count` values as they come, PUSH_BATCH at a time.
class PushCharge {
 public:
  PushCharge(lua_State* L, std::uint64_t count) : L_(L), left_(count) {}
  // Before each push.
  void next() {
    if (in_batch_ == 0) {
      in_batch_ = std::min(PUSH_BATCH, left_);
      left_ -= in_batch_;
      charge(L_, in_batch_ * PUSHED_VALUE_UNITS);
    }
    in_batch_--;
  }

 private:
  lua_State* L_;
  std::uint64_t left_;
  std::uint64_t in_batch_ = 0;
};

// table.unpack, done here so that its pushes are charged as they come (an `__index` may run
// for each).
int guarded_unpack(lua_State* L) {
  enter(L);
  lua_Integer i = luaL_optinteger(L, 2, 1);
  const lua_Integer e = lua_isnoneornil(L, 3) ? luaL_len(L, 1) : luaL_checkinteger(L, 3);
  if (i > e) return 0;
  const auto n = static_cast<lua_Unsigned>(e) - static_cast<lua_Unsigned>(i);  // one less than the count
  if (n >= static_cast<unsigned int>(INT_MAX) || !lua_checkstack(L, static_cast<int>(n + 1))) {
    return luaL_error(L, "too many results to unpack");
  }
  PushCharge pushes(L, n + 1);
  for (; i < e; i++) {
    pushes.next();
    lua_geti(L, 1, i);
  }
  pushes.next();
  lua_geti(L, 1, e);
  return static_cast<int>(n + 1);
}

int guarded_insert(lua_State* L) {
  enter(L);
  lua_Integer e = table_length(L, 1, TAB_R | TAB_W);
  e = static_cast<lua_Integer>(static_cast<lua_Unsigned>(e) + 1u);  // the first empty place
  lua_Integer pos = 0;
  switch (lua_gettop(L)) {
    case 2: pos = e; break;
    case 3: {
      pos = luaL_checkinteger(L, 2);
      // pos in [1, e]
      luaL_argcheck(L, static_cast<lua_Unsigned>(pos) - 1u < static_cast<lua_Unsigned>(e), 2, "position out of bounds");
      charge(L, static_cast<lua_Unsigned>(e) - static_cast<lua_Unsigned>(pos));
      for (lua_Integer i = e; i > pos; i--) {  // move the elements up
        lua_geti(L, 1, i - 1);
        lua_seti(L, 1, i);
      }
      break;
    }
    default: return luaL_error(L, "wrong number of arguments to 'insert'");
  }
  lua_seti(L, 1, pos);
  return 0;
}

int guarded_remove(lua_State* L) {
  enter(L);
  const lua_Integer size = table_length(L, 1, TAB_R | TAB_W);
  lua_Integer pos = luaL_optinteger(L, 2, size);
  if (pos != size) {
    // pos in [1, size + 1]; the library names argument 1 here
    luaL_argcheck(L, static_cast<lua_Unsigned>(pos) - 1u <= static_cast<lua_Unsigned>(size), 1,
                  "position out of bounds");
  }
  lua_geti(L, 1, pos);  // the result
  if (pos < size) charge(L, static_cast<lua_Unsigned>(size) - static_cast<lua_Unsigned>(pos));
  for (; pos < size; pos++) {  // move the elements down
    lua_geti(L, 1, pos + 1);
    lua_seti(L, 1, pos);
  }
  lua_pushnil(L);
  lua_seti(L, 1, pos);
  return 1;
}

// Appends element i to `b`; one longer than a step is kept in the slot `held` while it is
// copied in steps (the buffer's box must stay on the top of the stack).
void add_field(lua_State* L, luaL_Buffer& b, lua_Integer i, int held) {
  lua_geti(L, 1, i);
  if (!lua_isstring(L, -1)) {
    luaL_error(L, "invalid value (%s) at index %I in table for 'concat'", luaL_typename(L, -1),
               static_cast<LUAI_UACINT>(i));
  }
  std::size_t l = 0;
  lua_tolstring(L, -1, &l);
  if (l <= long_strings::STEP_BYTES) {
    luaL_addvalue(&b);
    return;
  }
  lua_replace(L, held);
  long_strings::add_in_steps(L, b, lua_tostring(L, held), l);
}

int guarded_concat(lua_State* L) {
  enter(L);
  lua_Integer last = table_length(L, 1, TAB_R);
  std::size_t lsep = 0;
  const char* sep = luaL_optlstring(L, 2, "", &lsep);
  lua_Integer i = luaL_optinteger(L, 3, 1);
  last = luaL_optinteger(L, 4, last);
  lua_settop(L, 4);
  lua_pushnil(L);
  const int held = lua_gettop(L);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  // Charged as it goes: a range far beyond the elements fails at the first missing one,
  // as it always did. A long separator or element is copied in steps.
  lua_Integer batch = 0;
  for (; i < last; i++) {
    if (++batch == CONCAT_BATCH) {
      charge(L, CONCAT_BATCH);
      batch = 0;
    }
    add_field(L, b, i, held);
    if (lsep <= long_strings::STEP_BYTES) {
      luaL_addlstring(&b, sep, lsep);
    } else {
      long_strings::add_in_steps(L, b, sep, lsep);
    }
  }
  if (i == last) add_field(L, b, i, held);
  charge(L, static_cast<std::uint64_t>(batch) + 1);
  long_strings::push_result(L, b);
  return 1;
}

// ---- Sorting ----

// table.sort, done here so that no compare is beyond the budget's reach: the library's sort
// compares strings natively, and one compare of two long strings is one long native step.
// Each compare is charged (COMPARE_UNITS, and for two strings the bytes it reads), and the
// charges go to the budget every SORT_BATCH units, or at once when the watchdog has found the
// call out of time, so a sort stops within one batch of the stop. The algorithm is the
// library's kind: a quicksort on the table through lua_geti/lua_seti (metamethods included)
// with a median of three, which raises "invalid order function for sorting" on an order
// that contradicts itself, and recurses into the smaller part.
constexpr std::uint64_t COMPARE_UNITS = 2;
constexpr std::uint64_t SORT_BATCH = 256;
// Two strings are compared in blocks, each twice the one before, from FIRST_BLOCK bytes up to
// LAST_BLOCK: a block that differs costs at most what the equal ones before it were charged.
constexpr std::size_t FIRST_BLOCK = 256;
constexpr std::size_t LAST_BLOCK = std::size_t{64} * 1024;
// Past this many elements a part that split badly takes its pivot from a position drawn from
// a generator seeded by the table's length, so no order of elements costs n^2 compares
// however often it is met, and the same table sorts the same way every time.
constexpr lua_Integer SPREAD_PIVOT_FROM = 100;

class Sorter {
 public:
  explicit Sorter(lua_State* L) : L_(L), counter_(budget::counter_of(L)), by_function_(!lua_isnoneornil(L, 2)) {
    const char* collation = std::setlocale(LC_COLLATE, nullptr);
    bytewise_ = collation != nullptr && (std::strcmp(collation, "C") == 0 || std::strcmp(collation, "POSIX") == 0);
  }

  // Sorts a[1..n] and charges what is left of the last batch.
  void run(lua_Integer n) {
    seed_ = static_cast<std::uint64_t>(n) * 0x9E3779B97F4A7C15u + 1u;
    sort(1, n);
    if (pending_ != 0) budget::charge(L_, pending_);
    pending_ = 0;
  }

 private:
  void sort(lua_Integer lo, lua_Integer up) {
    bool badly_split = false;
    while (lo < up) {
      // a[lo] <= a[up]
      lua_geti(L_, 1, lo);
      lua_geti(L_, 1, up);
      if (less(-1, -2)) {
        set2(lo, up);
      } else {
        lua_pop(L_, 2);
      }
      if (up - lo == 1) break;
      const lua_Integer p = pivot_at(lo, up, badly_split);
      // a[lo] <= a[p] <= a[up]
      lua_geti(L_, 1, p);
      lua_geti(L_, 1, lo);
      if (less(-2, -1)) {
        set2(p, lo);
      } else {
        lua_pop(L_, 1);
        lua_geti(L_, 1, up);
        if (less(-1, -2)) {
          set2(p, up);
        } else {
          lua_pop(L_, 2);
        }
      }
      if (up - lo == 2) break;
      // The pivot goes to a[up - 1] and stays on the stack while the part is split.
      lua_geti(L_, 1, p);
      lua_pushvalue(L_, -1);
      lua_geti(L_, 1, up - 1);
      set2(p, up - 1);
      const lua_Integer middle = partition(lo, up);
      lua_Integer smaller = 0;
      if (middle - lo < up - middle) {
        sort(lo, middle - 1);
        smaller = middle - lo;
        lo = middle + 1;
      } else {
        sort(middle + 1, up);
        smaller = up - middle;
        up = middle - 1;
      }
      badly_split = (up - lo) / 128 > smaller;
    }
  }

  // Adds `units` to the sort's charge; charges the budget once a batch is due, or at once
  // for a call out of time or past its stop.
  void spend(std::uint64_t units) {
    pending_ += units;
    if (pending_ >= SORT_BATCH || (counter_ != nullptr && (counter_->out_of_time() || counter_->stopped))) {
      const std::uint64_t due = pending_;
      pending_ = 0;
      budget::charge(L_, due);
    }
  }

  // Whether the value at index a sorts before the one at index b.
  bool less(int a, int b) {
    spend(COMPARE_UNITS);
    if (by_function_) {
      lua_pushvalue(L_, 2);
      lua_pushvalue(L_, a - 1);
      lua_pushvalue(L_, b - 2);
      lua_call(L_, 2, 1);
      const bool answer = lua_toboolean(L_, -1) != 0;
      lua_pop(L_, 1);
      return answer;
    }
    if (lua_type(L_, a) == LUA_TSTRING && lua_type(L_, b) == LUA_TSTRING) {
      std::size_t la = 0;
      std::size_t lb = 0;
      const char* sa = lua_tolstring(L_, a, &la);
      const char* sb = lua_tolstring(L_, b, &lb);
      if (bytewise_) return string_less(sa, la, sb, lb);
      // Compared through the locale's collation in one step: charged for every byte first.
      spend(bytes_to_units(std::min(la, lb)));
    }
    return lua_compare(L_, a, b, LUA_OPLT) != 0;
  }

  // Lua's `<` on two strings under a bytewise collation: the first differing byte, else the
  // shorter first. The same string is never read.
  bool string_less(const char* a, std::size_t la, const char* b, std::size_t lb) {
    if (a == b) return la < lb;
    const std::size_t common = std::min(la, lb);
    std::size_t block = FIRST_BLOCK;
    for (std::size_t at = 0; at < common; at += block, block = std::min(block * 2, LAST_BLOCK)) {
      const std::size_t n = std::min(block, common - at);
      if (const int order = std::memcmp(a + at, b + at, n); order != 0) return order < 0;
      spend(bytes_to_units(n));
    }
    return la < lb;
  }

  // Sets a[i] to the value on top and a[j] to the one below it, popping both.
  void set2(lua_Integer i, lua_Integer j) {
    lua_seti(L_, 1, i);
    lua_seti(L_, 1, j);
  }

  lua_Integer pivot_at(lua_Integer lo, lua_Integer up, bool badly_split) {
    if (!badly_split || up - lo < SPREAD_PIVOT_FROM) return lo + (up - lo) / 2;
    seed_ = seed_ * 6364136223846793005u + 1442695040888963407u;
    const auto quarter = static_cast<std::uint64_t>((up - lo) / 4);
    return lo + static_cast<lua_Integer>(quarter + (seed_ >> 33) % (2 * quarter));
  }

  // Splits a[lo..up] around the pivot on top of the stack (also in a[up - 1]): answers where
  // the pivot ends, everything before it not greater and everything after not smaller. Pops
  // the pivot.
  lua_Integer partition(lua_Integer lo, lua_Integer up) {
    lua_Integer i = lo;
    lua_Integer j = up - 1;
    for (;;) {
      // Up while a[i] < pivot.
      for (;;) {
        lua_geti(L_, 1, ++i);
        if (!less(-1, -2)) break;
        if (i == up - 1) luaL_error(L_, "invalid order function for sorting");
        lua_pop(L_, 1);
      }
      // Down while pivot < a[j].
      for (;;) {
        lua_geti(L_, 1, --j);
        if (!less(-3, -1)) break;
        if (j < i) luaL_error(L_, "invalid order function for sorting");
        lua_pop(L_, 1);
      }
      if (j < i) {
        // a[i] goes to a[up - 1], the pivot to a[i].
        lua_pop(L_, 1);
        set2(up - 1, i);
        return i;
      }
      set2(i, j);
    }
  }

  lua_State* L_;
  budget::Counter* counter_;
  bool by_function_;
  bool bytewise_ = true;
  std::uint64_t pending_ = 0;
  std::uint64_t seed_ = 0;
};

int sort(lua_State* L) {
  enter(L);
  if (!table_like(L, 1, TAB_R | TAB_W | TAB_L)) luaL_checktype(L, 1, LUA_TTABLE);  // raises
  const lua_Integer n = lua_type(L, 1) == LUA_TTABLE && !has_length_metamethod(L, 1)
                            ? static_cast<lua_Integer>(lua_rawlen(L, 1))
                            : luaL_len(L, 1);
  if (n > 1) {
    luaL_argcheck(L, n < INT_MAX, 1, "array too big");
    if (!lua_isnoneornil(L, 2)) luaL_checktype(L, 2, LUA_TFUNCTION);
    lua_settop(L, 2);
    Sorter(L).run(n);
  }
  return 0;
}

// ---- Strings ----

// A start position as string.byte reads it: negative counts from the end, and anything
// before the start is 1.
std::size_t start_position(lua_Integer pos, std::size_t len) {
  if (pos > 0) return static_cast<std::size_t>(pos);
  if (pos == 0) return 1;
  if (pos < -static_cast<lua_Integer>(len)) return 1;
  return len + static_cast<std::size_t>(pos) + 1;
}

// An end position as string.byte reads it: clipped to the string.
std::size_t end_position(lua_Integer pos, std::size_t len) {
  if (pos > static_cast<lua_Integer>(len)) return len;
  if (pos >= 0) return static_cast<std::size_t>(pos);
  if (pos < -static_cast<lua_Integer>(len)) return 0;
  return len + static_cast<std::size_t>(pos) + 1;
}

// string.sub, done here so that a long part is copied in steps.
int sub(lua_State* L) {
  std::size_t l = 0;
  const char* s = luaL_checklstring(L, 1, &l);
  const std::size_t start = start_position(luaL_checkinteger(L, 2), l);
  const std::size_t end = end_position(luaL_optinteger(L, 3, -1), l);
  if (start <= end) {
    long_strings::push_copy(L, s + start - 1, end - start + 1);
  } else {
    lua_pushliteral(L, "");
  }
  return 1;
}

// string.byte, done here so that its pushes are charged as they come.
int guarded_byte(lua_State* L) {
  std::size_t l = 0;
  const char* s = luaL_checklstring(L, 1, &l);
  const lua_Integer pi = luaL_optinteger(L, 2, 1);
  const std::size_t posi = start_position(pi, l);
  const std::size_t pose = end_position(luaL_optinteger(L, 3, pi), l);
  if (posi > pose) return 0;
  if (pose - posi >= static_cast<std::size_t>(INT_MAX)) return luaL_error(L, "string slice too long");
  const int n = static_cast<int>(pose - posi) + 1;
  luaL_checkstack(L, n, "string slice too long");
  PushCharge pushes(L, static_cast<std::uint64_t>(n));
  for (int i = 0; i < n; i++) {
    pushes.next();
    lua_pushinteger(L, static_cast<unsigned char>(s[posi + i - 1]));
  }
  return n;
}

// Charges the length of the string argument `arg`, if it is one.
void charge_string(lua_State* L, int arg) {
  if (lua_type(L, arg) == LUA_TSTRING) charge(L, bytes_to_units(lua_rawlen(L, arg)));
}

// string.pack, string.packsize, string.unpack: their format is read item by item, each
// byte of it at most one item. packsize only adds up sizes: one unit a byte. pack and unpack
// convert a value for each item (checked, packed or pushed): PACK_ITEM_UNITS a byte.
constexpr std::uint64_t PACK_ITEM_UNITS = 8;

void charge_format(lua_State* L, std::uint64_t units_per_byte) {
  if (lua_type(L, 1) == LUA_TSTRING) charge(L, lua_rawlen(L, 1) * units_per_byte);
}

int guarded_packsize(lua_State* L) {
  charge_format(L, 1);
  return call_stock(L);
}

int guarded_pack(lua_State* L) {
  charge_format(L, PACK_ITEM_UNITS);
  return call_stock(L);
}

// string.unpack also measures its zero-terminated strings in the data: its bytes besides.
int guarded_unpack_string(lua_State* L) {
  charge_string(L, 2);
  return guarded_pack(L);
}

// string.format's work, told item by item by the library as it goes (luai_formatwork):
// FORMAT_ITEM_UNITS an item, and for a string argument its bytes, which the item measures
// or copies (one unit per BYTES_PER_UNIT), quotes (%q: one a byte) or reads as a number
// (NUMBER_TEXT_UNITS a byte); plain text one unit per FORMAT_TEXT_BYTES. A charge past the
// stop raises there, so no format runs on past it by more than one item.
void format_work(lua_State* L, int conversion, std::size_t bytes) {
  // Only a state with a budget holds a counter.
  if (lua_gethook(L) != budget::arm) return;
  std::uint64_t units = 0;
  if (conversion == 0) {
    units = bytes / FORMAT_TEXT_BYTES;
  } else if (conversion == 's') {
    units = FORMAT_ITEM_UNITS + bytes_to_units(bytes);
  } else if (conversion == 'q') {
    units = FORMAT_ITEM_UNITS + bytes;
  } else {
    units = FORMAT_ITEM_UNITS + bytes * NUMBER_TEXT_UNITS;
  }
  charge(L, units);
}

// What loops once over its arguments (string.char, table.pack, math.max, ...): one unit an
// argument, Lua's stack holding at most about a million.
int per_argument(lua_State* L) {
  charge(L, static_cast<std::uint64_t>(lua_gettop(L)));
  return call_stock(L);
}

// select answers all its arguments after the n-th: each a value moved to the caller.
int guarded_select(lua_State* L) {
  charge(L, static_cast<std::uint64_t>(lua_gettop(L)) * PUSHED_VALUE_UNITS);
  return call_stock(L);
}

// utf8.char, done here so that it is charged as it goes, CODE_POINT_BATCH code points at a
// time: each makes a string, and a million of them take long enough to pass a stop.
constexpr int CODE_POINT_BATCH = 256;
constexpr lua_Unsigned MAX_UTF = 0x7FFFFFFFu;

void push_code_point(lua_State* L, int arg) {
  const auto code = static_cast<lua_Unsigned>(luaL_checkinteger(L, arg));
  luaL_argcheck(L, code <= MAX_UTF, arg, "value out of range");
  lua_pushfstring(L, "%U", static_cast<long>(code));
}

int utf8_char(lua_State* L) {
  const int n = lua_gettop(L);
  if (n == 1) {
    charge(L, CODE_POINT_UNITS);
    push_code_point(L, 1);
    return 1;
  }
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  for (int i = 1; i <= n; ++i) {
    if ((i - 1) % CODE_POINT_BATCH == 0) {
      charge(L, static_cast<std::uint64_t>(std::min(CODE_POINT_BATCH, n - i + 1)) * CODE_POINT_UNITS);
    }
    push_code_point(L, i);
    luaL_addvalue(&b);
  }
  luaL_pushresult(&b);
  return 1;
}

// tonumber of a string: in a base, a loop over its characters; else Lua's scan, which may
// hand the whole text to strtod (NUMBER_TEXT_UNITS a byte).
int guarded_tonumber(lua_State* L) {
  if (lua_type(L, 1) == LUA_TSTRING) {
    const std::uint64_t bytes = lua_rawlen(L, 1);
    charge(L, lua_isnoneornil(L, 2) ? bytes * NUMBER_TEXT_UNITS : bytes);
  }
  return call_stock(L);
}

// ---- UTF-8 ----

// A position as the utf8 functions read it: negative counts from the end.
lua_Integer utf8_position(lua_Integer pos, std::size_t len) {
  if (pos >= 0) return pos;
  if (0u - static_cast<lua_Unsigned>(pos) > len) return 0;
  return static_cast<lua_Integer>(len) + pos + 1;
}

// Bytes utf8.len reads between two charges.
constexpr lua_Integer UTF8_LEN_CHUNK = 64 * 1024;

// One UTF-8 sequence at `s` read as the library reads it (overlong forms, a missing
// continuation byte and, when strict, surrogates and code points past U+10FFFF are invalid):
// the byte after it, or nullptr; its code point in `code` if given. The string's terminating
// zero ends any sequence.
const char* utf8_next(const char* s, bool strict, std::uint32_t* code = nullptr) {
  constexpr std::uint32_t max_utf = 0x7FFFFFFFU;
  constexpr std::uint32_t max_unicode = 0x10FFFFU;
  static constexpr std::uint32_t limits[] = {~std::uint32_t{0}, 0x80, 0x800, 0x10000U, 0x200000U, 0x4000000U};
  unsigned int c = static_cast<unsigned char>(s[0]);
  std::uint32_t res = 0;
  if (c < 0x80) {
    res = c;
  } else {
    int count = 0;
    for (; (c & 0x40U) != 0; c <<= 1U) {
      const unsigned int cc = static_cast<unsigned char>(s[++count]);
      if ((cc & 0xC0U) != 0x80U) return nullptr;
      res = (res << 6U) | (cc & 0x3FU);
    }
    if (count > 5) return nullptr;
    res |= static_cast<std::uint32_t>(c & 0x7FU) << (count * 5);
    if (res > max_utf || res < limits[count]) return nullptr;
    s += count;
  }
  if (strict && (res > max_unicode || (0xD800U <= res && res <= 0xDFFFU))) return nullptr;
  if (code != nullptr) *code = res;
  return s + 1;
}

// utf8.len, done here so that its scan is charged as it goes, UTF8_LEN_CHUNK bytes at a
// time: the library's one scan of a string of hundreds of megabytes is far past any grace.
// Its arguments, errors and answers are the library's.
int guarded_utf8_len(lua_State* L) {
  std::size_t len = 0;
  const char* s = luaL_checklstring(L, 1, &len);
  lua_Integer posi = utf8_position(luaL_optinteger(L, 2, 1), len);
  lua_Integer posj = utf8_position(luaL_optinteger(L, 3, -1), len);
  const bool strict = !lua_toboolean(L, 4);
  luaL_argcheck(L, 1 <= posi && --posi <= static_cast<lua_Integer>(len), 2, "initial position out of bounds");
  luaL_argcheck(L, --posj < static_cast<lua_Integer>(len), 3, "final position out of bounds");
  lua_Integer n = 0;
  lua_Integer charged_to = posi;
  while (posi <= posj) {
    if (posi >= charged_to) {
      const lua_Integer chunk = std::min(UTF8_LEN_CHUNK, posj - posi + 1);
      charge(L, bytes_to_units(static_cast<std::size_t>(chunk)) + 1);
      charged_to = posi + chunk;
    }
    const char* next = utf8_next(s + posi, strict);
    if (next == nullptr) {
      luaL_pushfail(L);
      lua_pushinteger(L, posi + 1);
      return 2;
    }
    posi = next - s;
    n++;
  }
  lua_pushinteger(L, n);
  return 1;
}

// utf8.codepoint, done here so that its pushes are charged as they come, one value for each
// byte of the range at most.
int guarded_utf8_codepoint(lua_State* L) {
  std::size_t len = 0;
  const char* s = luaL_checklstring(L, 1, &len);
  const lua_Integer posi = utf8_position(luaL_optinteger(L, 2, 1), len);
  const lua_Integer pose = utf8_position(luaL_optinteger(L, 3, posi), len);
  const bool strict = !lua_toboolean(L, 4);
  luaL_argcheck(L, posi >= 1, 2, "out of bounds");
  luaL_argcheck(L, pose <= static_cast<lua_Integer>(len), 3, "out of bounds");
  if (posi > pose) return 0;
  if (pose - posi >= INT_MAX) return luaL_error(L, "string slice too long");
  const int most = static_cast<int>(pose - posi) + 1;
  luaL_checkstack(L, most, "string slice too long");
  PushCharge pushes(L, static_cast<std::uint64_t>(most));
  int n = 0;
  const char* end = s + pose;
  for (const char* p = s + posi - 1; p < end;) {
    std::uint32_t code = 0;
    pushes.next();
    p = utf8_next(p, strict, &code);
    if (p == nullptr) return luaL_error(L, "invalid UTF-8 code");
    lua_pushinteger(L, code);
    n++;
  }
  return n;
}

// Counts the bytes a scan moves over and charges them every UTF8_LEN_CHUNK bytes, one unit per
// BYTES_PER_UNIT.
class ScanCharge {
 public:
  explicit ScanCharge(lua_State* L) : L_(L) {}
  void step() {
    if (++bytes_ == UTF8_LEN_CHUNK) {
      charge(L_, bytes_to_units(static_cast<std::size_t>(UTF8_LEN_CHUNK)));
      bytes_ = 0;
    }
  }
  void finish() { charge(L_, bytes_to_units(static_cast<std::size_t>(bytes_))); }

 private:
  lua_State* L_;
  lua_Integer bytes_ = 0;
};

bool continuation(const char* p) { return (static_cast<unsigned char>(*p) & 0xC0U) == 0x80U; }

// utf8.offset, done here so that its scan is charged as it goes, a step of UTF8_LEN_CHUNK
// bytes at a time. Its arguments, errors and answers are the library's.
int guarded_utf8_offset(lua_State* L) {
  std::size_t len = 0;
  const char* s = luaL_checklstring(L, 1, &len);
  lua_Integer n = luaL_checkinteger(L, 2);
  lua_Integer posi = utf8_position(luaL_optinteger(L, 3, n >= 0 ? 1 : static_cast<lua_Integer>(len) + 1), len);
  luaL_argcheck(L, 1 <= posi && --posi <= static_cast<lua_Integer>(len), 3, "position out of bounds");
  ScanCharge scan(L);
  if (n == 0) {
    // The start of the sequence at posi.
    while (posi > 0 && continuation(s + posi)) {
      posi--;
      scan.step();
    }
  } else {
    if (continuation(s + posi)) return luaL_error(L, "initial position is a continuation byte");
    if (n < 0) {
      while (n < 0 && posi > 0) {
        do {  // back to the start of the previous character
          posi--;
          scan.step();
        } while (posi > 0 && continuation(s + posi));
        n++;
      }
    } else {
      n--;  // the first character is where it starts
      while (n > 0 && posi < static_cast<lua_Integer>(len)) {
        do {  // on to the start of the next one (the terminating zero ends any run)
          posi++;
          scan.step();
        } while (continuation(s + posi));
        n--;
      }
    }
  }
  scan.finish();
  if (n == 0) {
    lua_pushinteger(L, posi + 1);
  } else {
    luaL_pushfail(L);
  }
  return 1;
}

// A step of the iterator utf8.codes answers, the library's: it skips the continuation bytes
// after the character before, in one step however many, so it charges them as it skips,
// UTF8_LEN_CHUNK at a time. The iterator is a value the mod keeps and may call on any string
// from any position, as often as it likes: what utf8.codes paid as it began covers no
// such call.
template <bool strict>
int utf8_codes_step(lua_State* L) {
  std::size_t len = 0;
  const char* s = luaL_checklstring(L, 1, &len);
  auto n = static_cast<lua_Unsigned>(lua_tointeger(L, 2));
  if (n < len) {
    ScanCharge scan(L);
    while (continuation(s + n)) {
      n++;
      scan.step();
    }
    scan.finish();
  }
  if (n >= len) return 0;
  std::uint32_t code = 0;
  if (utf8_next(s + n, strict, &code) == nullptr) return luaL_error(L, "invalid UTF-8 code");
  lua_pushinteger(L, static_cast<lua_Integer>(n + 1));
  lua_pushinteger(L, code);
  return 2;
}

// The library's utf8.codes answers its iterator, the string and 0; its iterator is replaced by
// the step above.
int guarded_utf8_codes(lua_State* L) {
  const bool lax = lua_toboolean(L, 2);
  std::size_t len = 0;
  luaL_checklstring(L, 1, &len);
  // A loop over the codes reads every byte: the whole string is paid up front.
  charge(L, bytes_to_units(len));
  const int answers = call_stock(L);
  lua_pushcfunction(L, lax ? utf8_codes_step<false> : utf8_codes_step<true>);
  lua_replace(L, -1 - answers);
  return answers;
}

// ---- ipairs ----

// The iterator ipairs answers, the library's step with an entry: each step reads one element
// (an `__index` may run).
int ipairs_step(lua_State* L) {
  enter(L);
  const lua_Integer i = luaL_intop(+, luaL_checkinteger(L, 2), 1);
  lua_pushinteger(L, i);
  return lua_geti(L, 1, i) == LUA_TNIL ? 1 : 2;
}

int guarded_ipairs(lua_State* L) {
  luaL_checkany(L, 1);
  lua_pushcfunction(L, ipairs_step);
  lua_pushvalue(L, 1);
  lua_pushinteger(L, 0);
  return 3;
}

// ---- Output ----

// print and warn write all their arguments out in one native step: charged for the bytes of
// their string arguments, one unit per BYTES_PER_UNIT, and one per argument.
int guarded_print(lua_State* L) {
  const int n = lua_gettop(L);
  std::uint64_t bytes = 0;
  for (int i = 1; i <= n; ++i) {
    if (lua_type(L, i) == LUA_TSTRING) bytes += lua_rawlen(L, i);
  }
  charge(L, bytes_to_units(bytes) + static_cast<std::uint64_t>(n));
  return call_stock(L);
}

// ---- The collector ----

// The options that would change the one collector every mod shares (stop it, restart it,
// switch its mode or tune it) are refused; collecting, stepping and the two queries stay.
constexpr std::array<std::string_view, 6> SHARED_COLLECTOR_OPTIONS = {"stop",         "restart",  "incremental",
                                                                      "generational", "setpause", "setstepmul"};

int guarded_collectgarbage(lua_State* L) {
  const std::string_view option = luaL_optstring(L, 1, "collect");
  if (std::find(SHARED_COLLECTOR_OPTIONS.begin(), SHARED_COLLECTOR_OPTIONS.end(), option) !=
      SHARED_COLLECTOR_OPTIONS.end()) {
    return luaL_error(L,
                      "collectgarbage: option '%s' is not allowed, the collector is shared by every mod "
                      "(\"collect\", \"step\", \"count\" and \"isrunning\" are)",
                      std::string(option).c_str());
  }
  if (option == "collect" || option == "step") {
    // Each may go through the whole heap.
    const auto heap = static_cast<std::uint64_t>(lua_gc(L, LUA_GCCOUNT)) * 1024u;
    charge(L, heap / budget::BYTES_PER_UNIT);
  }
  return call_stock(L);
}

// Replaces field `name` of the table at `table` with `guard`, which gets the library's
// function as upvalue 1.
void replace(lua_State* L, int table, const char* name, lua_CFunction guard) {
  lua_getfield(L, table, name);
  if (lua_tocfunction(L, -1) == nullptr) luaL_error(L, "the library function %s is missing", name);
  lua_pushcclosure(L, guard, 1);
  lua_setfield(L, table, name);
}

// Replaces field `name` with a function of our own that does the same work.
void put(lua_State* L, int table, const char* name, lua_CFunction function) {
  lua_pushcfunction(L, function);
  lua_setfield(L, table, name);
}

// A failed call's message names library functions ("string.rep" in a traceback, in the
// "bad argument" of a function called without a name) by searching the loaded-libraries table
// of the registry and every library table in it. Those tables are shared by every mod, which
// may grow them without bound, and the search is native work no budget sees. It is pointed
// instead at a copy of each as it stands once the state is opened and guarded: the same
// names for the library's functions, at a cost no mod can change. Nothing else reads it (a
// mod's `require` is its own; `package` is withheld).
void keep_library_names(lua_State* L) {
  lua_getfield(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
  const int loaded = lua_gettop(L);
  lua_newtable(L);
  const int names = lua_gettop(L);
  lua_pushnil(L);
  while (lua_next(L, loaded) != 0) {
    if (lua_type(L, -1) == LUA_TTABLE) {
      const int library = lua_gettop(L);
      lua_newtable(L);
      lua_pushnil(L);
      while (lua_next(L, library) != 0) {
        lua_pushvalue(L, -2);
        lua_insert(L, -2);
        lua_rawset(L, library + 1);
      }
      lua_replace(L, library);
    }
    lua_pushvalue(L, -2);
    lua_insert(L, -2);
    lua_rawset(L, names);
  }
  lua_setfield(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
  lua_pop(L, 1);
}

int push_library(lua_State* L, const char* name) {
  if (lua_getglobal(L, name) != LUA_TTABLE) luaL_error(L, "the %s library is missing", name);
  return lua_gettop(L);
}

}  // namespace

void guard_library_functions(lua_State* L) {
  const int string = push_library(L, "string");
  put(L, string, "rep", long_strings::rep);
  put(L, string, "byte", guarded_byte);
  put(L, string, "sub", sub);
  replace(L, string, "pack", guarded_pack);
  replace(L, string, "packsize", guarded_packsize);
  replace(L, string, "unpack", guarded_unpack_string);
  replace(L, string, "format", entered);
  replace(L, string, "char", per_argument);
  put(L, string, "lower", long_strings::lower);
  put(L, string, "upper", long_strings::upper);
  put(L, string, "reverse", long_strings::reverse);
  pattern::install(L, string);
  static const bool format_hooked = [] {
    luai_formatwork = format_work;
    return true;
  }();
  (void)format_hooked;

  const int table = push_library(L, "table");
  replace(L, table, "move", guarded_move);
  put(L, table, "unpack", guarded_unpack);
  put(L, table, "insert", guarded_insert);
  put(L, table, "remove", guarded_remove);
  put(L, table, "concat", guarded_concat);
  put(L, table, "sort", sort);
  replace(L, table, "pack", per_argument);

  const int utf8 = push_library(L, "utf8");
  put(L, utf8, "len", guarded_utf8_len);
  put(L, utf8, "codepoint", guarded_utf8_codepoint);
  put(L, utf8, "offset", guarded_utf8_offset);
  replace(L, utf8, "codes", guarded_utf8_codes);
  put(L, utf8, "char", utf8_char);

  const int math = push_library(L, "math");
  replace(L, math, "max", per_argument);
  replace(L, math, "min", per_argument);
  const int coroutine = push_library(L, "coroutine");
  replace(L, coroutine, "yield", per_argument);
  lua_pop(L, 5);

  lua_pushglobaltable(L);
  const int globals = lua_gettop(L);
  replace(L, globals, "tonumber", guarded_tonumber);
  replace(L, globals, "collectgarbage", guarded_collectgarbage);
  replace(L, globals, "print", guarded_print);
  replace(L, globals, "tostring", entered);
  replace(L, globals, "pairs", entered);
  put(L, globals, "ipairs", guarded_ipairs);
  replace(L, globals, "select", guarded_select);
  replace(L, globals, "warn", guarded_print);
  lua_pop(L, 1);

  keep_library_names(L);
}

}  // namespace vossik_core::script::stdlib
