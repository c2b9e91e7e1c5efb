#include "core/script/long_strings.hpp"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <limits>

#include "core/script/budget.hpp"

// From our Lua library (scripts/lua/bounded-unwinding.patch): pushes a new long string of
// `len` bytes (more than 40) for the caller to write before anything else reads it.
LUA_API char* lua_pushlongspace(lua_State* L, std::size_t len);

namespace vossik_core::script::long_strings {

namespace {

// Copies `len` bytes in steps, looking at the stop before each.
void copy_in_steps(lua_State* L, char* to, const char* from, std::size_t len) {
  for (std::size_t done = 0; done < len;) {
    check_stop(L);
    const std::size_t n = std::min(STEP_BYTES, len - done);
    std::memcpy(to + done, from + done, n);
    done += n;
  }
}

// Makes the string at argument 1 anew, `make(to, from, first, n, l)` writing bytes [first,
// first + n) of the result at a time, each step charged as it comes.
template <typename Make>
int remake(lua_State* L, Make make) {
  std::size_t l = 0;
  const char* s = luaL_checklstring(L, 1, &l);
  const std::uint64_t units = l / BYTES_MADE_PER_UNIT;
  // What a charge of the whole would stop is stopped here, before anything is made.
  if (units > budget::allowance(L)) budget::charge(L, units);
  luaL_Buffer b;
  char* p = luaL_buffinitsize(L, &b, l);
  for (std::size_t first = 0; first < l;) {
    const std::size_t n = std::min(STEP_BYTES, l - first);
    // STEP_BYTES is a multiple of BYTES_MADE_PER_UNIT: the steps add up to the whole's units.
    budget::charge(L, n / BYTES_MADE_PER_UNIT);
    make(p, s, first, n, l);
    first += n;
  }
  luaL_addsize(&b, l);
  push_result(L, b);
  return 1;
}

}  // namespace

void check_stop(lua_State* L) { budget::charge(L, 0); }

void add_in_steps(lua_State* L, luaL_Buffer& b, const char* s, std::size_t len) {
  // Room for all of it at once: grown piece by piece, a buffer in the allocator's heap would be
  // copied whole at each growth.
  check_stop(L);
  luaL_prepbuffsize(&b, len);
  for (std::size_t done = 0; done < len;) {
    check_stop(L);
    const std::size_t n = std::min(STEP_BYTES, len - done);
    luaL_addlstring(&b, s + done, n);
    done += n;
  }
}

void push_copy(lua_State* L, const char* s, std::size_t len) {
  if (len <= STEP_BYTES) {
    lua_pushlstring(L, s, len);
    return;
  }
  copy_in_steps(L, lua_pushlongspace(L, len), s, len);
}

void push_result(lua_State* L, luaL_Buffer& b) {
  if (luaL_bufflen(&b) <= STEP_BYTES) {
    luaL_pushresult(&b);
    return;
  }
  // Past the buffer's first block it is a box, just under the new string.
  push_copy(L, luaL_buffaddr(&b), luaL_bufflen(&b));
  lua_closeslot(L, -2);
  lua_remove(L, -2);
}

int lower(lua_State* L) {
  return remake(L, [](char* to, const char* from, std::size_t first, std::size_t n, std::size_t) {
    for (std::size_t i = first; i < first + n; ++i) to[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(from[i])));
  });
}

int upper(lua_State* L) {
  return remake(L, [](char* to, const char* from, std::size_t first, std::size_t n, std::size_t) {
    for (std::size_t i = first; i < first + n; ++i) to[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(from[i])));
  });
}

int reverse(lua_State* L) {
  return remake(L, [](char* to, const char* from, std::size_t first, std::size_t n, std::size_t l) {
    for (std::size_t i = first; i < first + n; ++i) to[i] = from[l - i - 1];
  });
}

// The library copies its string once a repeat, so a short string repeated many times costs
// far more than the bytes the allocator charges. Here the first copy (and its separator) is
// written once and the result doubled from itself, so the bytes are the work.
int rep(lua_State* L) {
  std::size_t l = 0;
  std::size_t lsep = 0;
  const char* s = luaL_checklstring(L, 1, &l);
  const lua_Integer n = luaL_checkinteger(L, 2);
  const char* sep = luaL_optlstring(L, 3, "", &lsep);
  if (n <= 0) {
    lua_pushliteral(L, "");
    return 1;
  }
  // The library's bound on a string it makes.
  constexpr std::size_t max_size = sizeof(std::size_t) < sizeof(int) ? std::numeric_limits<std::size_t>::max()
                                                                      : static_cast<std::size_t>(INT_MAX);
  const auto count = static_cast<std::uint64_t>(n);
  if (l + lsep < l || l + lsep > max_size / count) return luaL_error(L, "resulting string too large");
  if (l + lsep == 0) {
    // The library repeats nothing n times: as long as it took, one unit a repeat.
    budget::charge(L, count);
    lua_pushliteral(L, "");
    return 1;
  }
  const std::size_t total = static_cast<std::size_t>(count) * l + static_cast<std::size_t>(count - 1) * lsep;
  luaL_Buffer b;
  char* p = luaL_buffinitsize(L, &b, total);
  // The result is the string and its separator, over and over, cut after the last string.
  std::size_t filled = std::min(l, total);
  copy_in_steps(L, p, s, filled);
  if (filled < total) {
    const std::size_t with_sep = std::min(lsep, total - filled);
    copy_in_steps(L, p + filled, sep, with_sep);
    filled += with_sep;
  }
  while (filled < total) {
    const std::size_t more = std::min(filled, total - filled);
    copy_in_steps(L, p + filled, p, more);
    filled += more;
  }
  luaL_addsize(&b, total);
  push_result(L, b);
  return 1;
}

}  // namespace vossik_core::script::long_strings
