// The price of the script host's guards, measured in one run on one VM:
//  1. an armed protected call of an empty Lua function (push the message handler and the
//     function, arm the budget, pcall, disarm) against a bare lua_pcall of the same function;
//     for reference also one whole entry of the calling protocol (protected trampoline,
//     faulted check, registry lookup by name, armed call);
//  2. hot Lua loops with the count hook installed against the same loops without it;
//  3. string.find, gsub and gmatch on ordinary patterns (a word, a number, a key=value
//     line) through the counted matcher against the library's own functions;
//  4. an allocation-heavy Lua loop with and without the allocator's charge;
//  5. the calibrated charges: the CPU time of one call that spends its whole budget in
//     each native kernel (shapes, densities, noise, maps, compiling, hashing, schematic
//     lists, sky keyframes, deep recursion) against a call that spends it on plain instructions,
//     then the same for every `game` function that reaches the world, a player or the
//     presentation slots (world_calls.hpp);
//  6. the CPU-time limit kept from outside the call: loops of slow instructions (comparing
//     two long strings, one instruction of milliseconds) under a short limit, and how far past
//     it each call ran before the budget error ended it;
//  7. pcall, coroutine.resume and table.sort, as the VM guards them, against the library's own;
//  8. native loops, catches made from native code, coroutines made before the stop, chains of
//     `__call` metamethods and piles of close handlers the stop unwinds, library functions
//     whose work grows with their arguments (string.format over many long strings, tonumber of
//     a long text) and the host's walk of a hook answer whose `drops` has a native `__pairs`
//     that never ends, under a short CPU limit, and how far past it each call ran; then the
//     CPU time of a failed call's message once a mod has grown `string` to 7 million entries;
//     then single library calls on a 256 MiB string or 900,000 values (string.upper,
//     string.rep, table.concat, utf8.offset, table.unpack, ...) under the same limit.
// Each figure is the best of several rounds; the ratios are printed on lines of their own.
//
// On Lua 5.4 any count hook makes the interpreter step out to its hook dispatcher at every
// instruction (only every 4096th reaches our hook), so the loop ratios measure that
// dispatch, which no choice of count can avoid.
#include <fmt/format.h>
#include <lauxlib.h>
#include <lua.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>
#include <utility>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>

#include <lualib.h>

#include "core/script/binding.hpp"
#include "core/script/budget.hpp"
#include "core/script/lua_vm.hpp"
#include "core/test_support/unwinding_mods.hpp"
#include "timing.hpp"
#include "world_calls.hpp"

namespace {

using vossik_core::script::binding::load_text;
using vossik_core::script::binding::protect;
using vossik_core::script::lua_vm::Entry;
using vossik_core::script::lua_vm::LuaVm;
namespace unwinding = vossik_core::test_support::unwinding;

constexpr int ROUNDS = 7;
// Calls are timed in many short interleaved rounds so that load from other processes
// shows up in few of them; the best round counts.
constexpr int CALL_ROUNDS = 40;

[[noreturn]] void fail(const char* what) {
  fmt::print(stderr, "script_bench: {}\n", what);
  std::exit(1);
}

int store_function(lua_State* L, const char* source) {
  if (!load_text(L, source, "=bench")) fail("load");
  lua_call(L, 0, 1);
  return luaL_ref(L, LUA_REGISTRYINDEX);
}

// ---- 5. Full-budget calls of the native kernels ----

// The mod whose functions the kernels run in: each global function is one call that spends
// its whole budget (or ends in an error of its own), `setup` builds the large inputs.
constexpr const char* KERNEL_MOD = R"lua(
local pos = {x = 0, y = 0, z = 0, seed = 1}
local function ellipsoid(r)
  return {{kind = 'ellipsoid', material = 1, centre = {0, 0, 0}, radii = {r, r, r}}}
end
function setup()
  d16 = game.density{op = 'noise', octaves = 16}
  big = game.map{name = 'big', side = 1024}
  other = game.map{name = 'other', side = 1024}
  local spec = {op = 'const', value = 1}
  for i = 1, 40 do spec = {op = 'add', a = spec, b = {op = 'noise', octaves = 16}} end
  density_spec = spec
  long_name = ('n'):rep(1 << 20)
  entries = {}
  for i = 1, 2000000 do entries[i] = {i % 16, i // 16 % 16, i // 256, 1, 1} end
  shape_list = {}
  for i = 1, 1000000 do shape_list[i] = ellipsoid(0.1)[1] end
  local frames = {}
  for i = 1, 200000 do
    frames[i] = {time = 0.5, intensity = 1, sky = {1, 1, 1}, sun = {1, 1, 1}, stars = 0.5,
                 grade = {exposure = 1, contrast = 1, saturation = 1, gamma = 1, tint = {1, 1, 1}, offset = {0, 0, 0}}}
  end
  sky_spec = {day_length_ticks = 24000, keyframes = frames}
end
function plain() local x = 0 while true do x = x + 1 end end
function recursion() local function f() return f() + 1 end return f() end
function recursion_locals()
  local function f(n) local a, b, c = n, n, n return f(n + 1) + a + b + c end
  return f(1)
end
function recursion_alloc()
  local s = ('x'):rep(1e6)
  local function f(n) local a = s .. n return f(n + 1) end
  return f(1)
end
function alloc_alone()
  local s = ('x'):rep(1e6)
  local kept = {}
  for n = 1, 1e6 do kept[n] = s .. n end
end
function shape40() while true do game.schematic_shapes(ellipsoid(40)) end end
function shape60() return game.schematic_shapes(ellipsoid(60)) end
function shape_list_read() while true do game.schematic_shapes(shape_list) end end
function density_at() while true do d16:at(1, 2, 3, 7) end end
function map_fill() while true do big:fill(d16) end end
function map_noise() while true do big:noise{octaves = 16} end end
function map_blur() while true do big:blur(1000) end end
function map_combine() while true do big:combine(other, 'add') end end
function heightmap() while true do game.noise_heightmap(pos, {octaves = 16}) end end
function compile() while true do game.density(density_spec) end end
function stream() while true do game.rng_stream(pos, long_name) end end
function schematic() while true do game.schematic(entries) end end
function sky_keyframes() while true do game.register_sky(sky_spec) end end
)lua";

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void full_budget_calls() {
  auto created = LuaVm::create(1024ull * 1024 * 1024, 20'000'000);
  if (!created) fail("create");
  LuaVm vm = std::move(*created);
  lua_State* L = vm.lua();
  if (!vm.load_mod("bench", KERNEL_MOD, "/nonexistent")) fail("load the kernel mod");
  const int env = vm.environments().at("bench");
  const auto push = [&](const char* name) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, env);
    lua_getfield(L, -1, name);
    lua_remove(L, -2);
  };
  auto& counter = *vossik_core::script::budget::counter_of(L);
  // One call's CPU time and how it ended (the best of a few rounds).
  const auto run = [&](const char* name, int rounds) {
    double best = 1e300;
    std::string ended;
    for (int round = 0; round < rounds; ++round) {
      push(name);
      const double start = thread_cpu_seconds();
      auto done = vm.call_armed(0, 0);
      const double took = thread_cpu_seconds() - start;
      best = std::min(best, took);
      ended = done ? std::string("returned") : done.error().text().substr(0, std::min<std::size_t>(60, done.error().text().find('\n')));
    }
    return std::pair{best, ended};
  };
  // A recursion that allocates as it goes against the same allocations made in a loop, both
  // up to the memory limit, before the large inputs take most of it.
  const auto [alone, alone_end] = run("alloc_alone", 3);
  const auto [recursing, recursing_end] = run("recursion_alloc", 3);
  lua_gc(L, LUA_GCCOLLECT);
  push("setup");
  // Building the inputs takes longer than the CPU time any one call may take.
  const auto cpu_limit = counter.cpu_limit.load();
  counter.cpu_limit = std::chrono::hours(1);
  if (auto done = vm.call_armed(0, 0, std::numeric_limits<std::uint32_t>::max()); !done) {
    fmt::print(stderr, "setup: {}\n", done.error().text());
    fail("setup");
  }
  counter.cpu_limit = cpu_limit;
  const auto [plain, plain_end] = run("plain", 5);
  fmt::print("plain instructions, full-budget call: {:8.1f} ms CPU ({})\n", plain * 1e3, plain_end);
  constexpr std::array<const char*, 16> KERNELS = {
      "recursion", "recursion_locals", "shape40",   "shape60", "shape_list_read", "density_at",
      "map_fill",  "map_noise",        "map_blur",  "map_combine", "heightmap",   "compile",
      "stream",    "schematic",        "sky_keyframes", "plain"};
  for (const char* kernel : KERNELS) {
    const auto [took, ended] = run(kernel, 3);
    fmt::print("{} full-budget call: {:8.1f} ms CPU, ended by: {}\n", kernel, took * 1e3, ended);
    fmt::print("{} full-budget call: {:.2f} of plain (target at most 4)\n", kernel, took / plain);
  }
  fmt::print("allocating recursion: {:8.1f} ms CPU ({}), the same allocations in a loop {:8.1f} ms ({})\n",
             recursing * 1e3, recursing_end, alone * 1e3, alone_end);
  fmt::print("allocating recursion: {:.2f} of the same allocations in a loop (target at most 4)\n",
             recursing / alone);
}

// ---- 6. Calls that only the CPU-time limit stops ----

void slow_instruction_calls() {
  auto created = LuaVm::create(1024ull * 1024 * 1024, 20'000'000);
  if (!created) fail("create");
  LuaVm vm = std::move(*created);
  lua_State* L = vm.lua();
  auto& counter = *vossik_core::script::budget::counter_of(L);
  constexpr auto LIMIT = std::chrono::milliseconds(500);
  counter.cpu_limit = LIMIT;
  double worst_past = 0;
  for (const int shift : {22, 25, 27}) {
    // Two equal strings of 2^shift bytes, made before the timed calls (making them is native work
    // of its own); comparing them is one instruction.
    counter.cpu_limit = std::chrono::hours(1);
    const std::string setup = fmt::format("a = ('x'):rep(1 << {0}) b = ('x'):rep(1 << {0})", shift);
    if (!load_text(L, setup, "=bench") || !vm.call_armed(0, 0, std::numeric_limits<std::uint32_t>::max())) {
      fail("make the strings");
    }
    counter.cpu_limit = LIMIT;
    const int fn = store_function(L, "return function() while true do local same = a == b end end");
    double best_past = 1e300;
    std::string ended;
    for (int round = 0; round < 3; ++round) {
      lua_rawgeti(L, LUA_REGISTRYINDEX, fn);
      const double start = thread_cpu_seconds();
      auto done = vm.call_armed(0, 0);
      const double took = thread_cpu_seconds() - start;
      best_past = std::min(best_past, took - std::chrono::duration<double>(LIMIT).count());
      ended = done ? std::string("returned") : done.error().text().substr(0, done.error().text().find('\n'));
    }
    fmt::print("compares of {} MiB under a {} ms CPU limit: ended {:.1f} ms past it ({})\n", (1 << shift) >> 20,
               LIMIT.count(), best_past * 1e3, ended);
    worst_past = std::max(worst_past, best_past);
    lua_pushnil(L);
    lua_setglobal(L, "a");
    lua_pushnil(L);
    lua_setglobal(L, "b");
    lua_gc(L, LUA_GCCOLLECT);
  }
  fmt::print("slow-instruction call past its CPU limit: {:.1f} ms (target at most 20)\n", worst_past * 1e3);
}


// ---- 7. What the guards of catches, coroutines and sorting cost ----

// The library's own functions of the given names from a plain state, as the table `stock`
// in L: C functions that hold nothing of their state, so they run the same in the VM's.
void put_stock_functions(lua_State* L, const char* library, std::initializer_list<const char*> names) {
  lua_State* plain = luaL_newstate();
  luaL_openlibs(plain);
  lua_getglobal(plain, library);
  lua_newtable(L);
  for (const char* name : names) {
    lua_getfield(plain, -1, name);
    lua_pushcfunction(L, lua_tocfunction(plain, -1));
    lua_setfield(L, -2, name);
    lua_pop(plain, 1);
  }
  lua_setglobal(L, "stock");
  lua_close(plain);
}

// Each loop runs inside one armed call whose limit it cannot reach, once with the VM's
// guarded function and once with the library's own; the best of several rounds counts.
void guard_costs() {
  auto created = LuaVm::create(256ull * 1024 * 1024, 20'000'000);
  if (!created) fail("create");
  LuaVm vm = std::move(*created);
  lua_State* L = vm.lua();
  struct Loop {
    const char* what;
    const char* library;
    std::initializer_list<const char*> names;
    const char* source;  // function(f, n): n turns through f
    lua_Integer turns;
    double bound;
  };
  const Loop loops[] = {
      {"pcall of a short function", "_G", {"pcall"},
       "return function(pcall, n) local f = function(x) return x end local s = 0 "
       "for i = 1, n do local ok, v = pcall(f, i) s = s + v end return s end",
       2'000'000, 1.3},
      {"pcall catching an error", "_G", {"pcall"},
       "return function(pcall, n) local f = function() error('no') end local s = 0 "
       "for i = 1, n do if not pcall(f) then s = s + 1 end end return s end",
       200'000, 1.3},
      {"coroutine resume and yield", "coroutine", {"resume"},
       "return function(resume, n) local co = coroutine.create(function() while true do coroutine.yield(1) end end) "
       "local s = 0 for i = 1, n do local ok, v = resume(co) s = s + v end return s end",
       1'000'000, 1.3},
      {"table.sort of 100,000 numbers", "table", {"sort"},
       "return function(sort, n) local s = 0 for r = 1, n do local t = {} for i = 1, 100000 do t[i] = (i * 7919) % 100003 end "
       "sort(t) s = s + t[1] end return s end",
       5, 1.5},
      {"table.sort of 100,000 strings", "table", {"sort"},
       "return function(sort, n) local s = 0 for r = 1, n do local t = {} for i = 1, 100000 do t[i] = 'key' .. (i * 7919) % 100003 end "
       "sort(t) s = s + #t[1] end return s end",
       3, 1.5},
      {"table.sort of 100,000 numbers by a Lua function", "table", {"sort"},
       "return function(sort, n) local s = 0 for r = 1, n do local t = {} for i = 1, 100000 do t[i] = (i * 7919) % 100003 end "
       "sort(t, function(a, b) return a > b end) s = s + t[1] end return s end",
       3, 1.5},
  };
  for (const Loop& loop : loops) {
    const int fn = store_function(L, loop.source);
    put_stock_functions(L, loop.library, loop.names);
    double guarded = 1e300;
    double library = 1e300;
    for (int round = 0; round < ROUNDS; ++round) {
      for (const bool own : {true, false}) {
        const double ns = nanoseconds_per_op(1, [&] {
          lua_rawgeti(L, LUA_REGISTRYINDEX, fn);
          if (own) {
            if (std::string_view(loop.library) == "_G") {
              lua_getglobal(L, *loop.names.begin());
            } else {
              lua_getglobal(L, loop.library);
              lua_getfield(L, -1, *loop.names.begin());
              lua_remove(L, -2);
            }
          } else {
            lua_getglobal(L, "stock");
            lua_getfield(L, -1, *loop.names.begin());
            lua_remove(L, -2);
          }
          lua_pushinteger(L, loop.turns);
          if (auto done = vm.call_armed(2, 0, std::numeric_limits<std::uint32_t>::max()); !done) {
            fail((std::string(loop.what) + ": " + done.error().text()).c_str());
          }
        });
        (own ? guarded : library) = std::min(own ? guarded : library, ns / static_cast<double>(loop.turns));
      }
    }
    fmt::print("{}, library: {:10.1f} ns/turn\n", loop.what, library);
    fmt::print("{}, guarded: {:10.1f} ns/turn\n", loop.what, guarded);
    fmt::print("{}, guarded/library: {:.2f} (target at most {:.1f})\n", loop.what, guarded / library, loop.bound);
  }
}

// ---- 8. Native loops under a short CPU limit ----

// A dig hook answering `drops` through a native `__pairs` that never ends, under a CPU limit
// of `limit` and an instruction limit it cannot reach: how far past the limit the run ended,
// on the thread's CPU clock.
double endless_drops_past(std::chrono::milliseconds limit) {
  auto created = LuaVm::create(1024ull * 1024 * 1024, std::numeric_limits<std::uint32_t>::max());
  if (!created) fail("create");
  LuaVm vm = std::move(*created);
  if (!vm.load_mod("drops",
                   "game.register_on_dig_complete(function() return {drops = setmetatable({}, "
                   "{__pairs = function() return math.modf, 3, 0 end})} end)",
                   "/nonexistent")) {
    fail("load");
  }
  auto table = vm.hook_event(vossik_core::identity::PlayerUuid{});
  if (!table) fail("event");
  vossik_core::script::budget::counter_of(vm.lua())->cpu_limit = limit;
  const double start = thread_cpu_seconds();
  const auto outcome = vm.run_hook("on_dig_complete", "vossik.diggers", *table);
  const double past = thread_cpu_seconds() - start - std::chrono::duration<double>(limit).count();
  if (outcome.failures.size() != 1) fail("the endless drops were not stopped");
  return past;
}

// The CPU time of one failed call's message (an error raised under string.gsub, with its
// traceback) once a mod has grown `string` to 7,000,000 entries.
double message_after_grown_string() {
  auto created = LuaVm::create(1024ull * 1024 * 1024, 20'000'000);
  if (!created) fail("create");
  LuaVm vm = std::move(*created);
  lua_State* L = vm.lua();
  if (!load_text(L, "for i = 1, 7000000 do string[i] = i end", "=bench") ||
      !vm.call_armed(0, 0, std::numeric_limits<std::uint32_t>::max())) {
    fail("grow");
  }
  double best = 1e300;
  for (int i = 0; i < 5; ++i) {
    if (!load_text(L, "local function f() error('boom') end string.gsub('a', 'a', f)", "=bench")) fail("load");
    const double start = thread_cpu_seconds();
    if (vm.call_armed(0, 0)) fail("the call did not fail");
    best = std::min(best, thread_cpu_seconds() - start);
  }
  return best;
}

// One library call on a value of hundreds of megabytes, made beforehand under no limit, under
// a CPU limit of `limit` and an instruction limit it cannot reach, so only the clock stops it:
// how far past the limit each call ended, on its thread's CPU clock; answers the worst.
double one_call_on_huge_values_past(std::chrono::milliseconds limit) {
  auto created = LuaVm::create(1536ull * 1024 * 1024, 20'000'000);
  if (!created) fail("create");
  LuaVm vm = std::move(*created);
  lua_State* L = vm.lua();
  auto& counter = *vossik_core::script::budget::counter_of(L);
  constexpr std::uint32_t UNREACHED = std::numeric_limits<std::uint32_t>::max();
  counter.cpu_limit = std::chrono::minutes(10);
  if (!load_text(L,
                 "huge = ('x'):rep(256 << 20) cont = ('\\x80'):rep(256 << 20) "
                 "numbers = {} for i = 1, 900000 do numbers[i] = i end",
                 "=bench") ||
      !vm.call_armed(0, 0, UNREACHED)) {
    fail("setup");
  }
  struct Row {
    const char* what;
    const char* call;
  };
  const Row rows[] = {
      {"string.upper of 256 MiB", "local x = huge:upper()"},
      {"string.reverse of 256 MiB", "local x = huge:reverse()"},
      {"string.rep of one byte to 256 MiB", "local x = ('x'):rep(1 << 28)"},
      {"string.rep of nothing with a 256 MiB separator", "local x = string.rep('', 2, huge)"},
      {"table.concat with a 256 MiB separator", "local x = table.concat({'a', 'b'}, huge)"},
      {"table.concat of a 256 MiB element", "local x = table.concat({'a', huge})"},
      {"utf8.offset back from the end of 256 MiB", "local x = utf8.offset(huge, -#huge)"},
      {"table.unpack of 900,000 values", "local x = select('#', table.unpack(numbers))"},
      {"string.byte of 900,000 bytes", "local x = select('#', huge:byte(1, 900000))"},
      {"string.sub of 256 MiB", "local x = huge:sub(2)"},
      {"utf8.codes over 256 MiB of continuation bytes", "for _ in utf8.codes(cont) do end"},
  };
  double worst = 0;
  for (const Row& row : rows) {
    if (!load_text(L, (std::string(row.call) + " while true do end").c_str(), "=bench")) fail("load");
    counter.cpu_limit = limit;
    const double start = thread_cpu_seconds();
    auto done = vm.call_armed(0, 0, UNREACHED);
    const double past = thread_cpu_seconds() - start - std::chrono::duration<double>(limit).count();
    counter.cpu_limit = vossik_core::script::budget::CPU_TIME_LIMIT;
    if (done) fail("the call was not stopped");
    fmt::print("{}, one call under a {} ms CPU limit: ended {:.1f} ms past it\n", row.what, limit.count(), past * 1e3);
    worst = std::max(worst, past);
    lua_gc(L, LUA_GCCOLLECT);
  }
  return worst;
}

// Each snippet runs work the count hook sees little of on the thread the stop lands on (a
// native loop, catches made from native code, coroutines made before the stop, handlers run
// while an error unwinds). Under a CPU limit of LIMIT and an instruction limit it cannot
// reach, how far past the limit each call ran, on its thread's CPU clock; the worst of those
// the guards bound is a target line, the others are the measured worst cases.
void native_loops_past_the_limit(int only = -1) {
  auto created = LuaVm::create(256ull * 1024 * 1024, 20'000'000);
  if (!created) fail("create");
  LuaVm vm = std::move(*created);
  lua_State* L = vm.lua();
  auto& counter = *vossik_core::script::budget::counter_of(L);
  constexpr auto LIMIT = std::chrono::milliseconds(200);
  constexpr std::uint32_t UNREACHED = std::numeric_limits<std::uint32_t>::max();
  const char* setup =
      "a = ('x'):rep(1 << 20) .. 'a' b = ('x'):rep(1 << 20) .. 'b' "
      "long = ('x'):rep(16 << 20) other = long:sub(1, -2) .. 'y' "
      "function slow() while true do local same = a == b end end "
      "closer = setmetatable({}, {__close = function() local x = 0 for i = 1, 10 do x = x + i end end})";
  if (!load_text(L, setup, "=bench") || !vm.call_armed(0, 0, UNREACHED)) fail("setup");
  // The target line a row counts in, if any.
  enum Target { NONE, NATIVE_LOOP, UNWINDING, LIBRARY };
  struct Row {
    const char* what;
    std::string source;
    Target target;
  };
  const Row rows[] = {
      {"sort of 20,000 references to two 16 MiB strings",
       "local t = {} for i = 1, 20000 do t[i] = i % 2 == 0 and long or other end table.sort(t)", NATIVE_LOOP},
      {"sort by pcall of 300,000 slow functions",
       "local t = {} for i = 1, 300000 do t[i] = slow end table.sort(t, pcall)", NATIVE_LOOP},
      {"move from a proxy whose __index is pcall",
       "table.move(setmetatable({}, {__index = pcall}), 1, 1e8, 1, {})", NATIVE_LOOP},
      {"move from a proxy whose __index is pcall and whose calls loop on slow compares",
       "table.move(setmetatable({}, {__index = pcall, __call = slow}), 1, 1e7, 1, {})", NATIVE_LOOP},
      {"400 slow coroutines resumed after a caught stop",
       "local cos = {} for i = 1, 400 do cos[i] = coroutine.create(slow) end pcall(slow) "
       "for i = 1, 400 do coroutine.resume(cos[i]) end",
       NATIVE_LOOP},
      {"gsub calling pcall per character after a caught stop",
       "pcall(slow) local s = ('x'):rep(1e6) while true do s:gsub('.', pcall) end", NATIVE_LOOP},
      {"500,000 to-be-closed handlers unwound after the stop",
       "local function deep(n) "
       "local c1 <close> = closer local c2 <close> = closer local c3 <close> = closer local c4 <close> = closer "
       "local c5 <close> = closer local c6 <close> = closer local c7 <close> = closer local c8 <close> = closer "
       "local c9 <close> = closer local c10 <close> = closer "
       "if n > 0 then local r = deep(n - 1) return r end while true do end end "
       "deep(50000)",
       UNWINDING},
      {"a table whose __call is itself, called under pcall", unwinding::SELF_CALL_CHAIN, UNWINDING},
      {"two tables whose __call is each other, called under pcall", unwinding::MUTUAL_CALL_CHAIN, UNWINDING},
      {"20,000 close handlers that are tostring over __tostring = tostring unwound after the stop",
       unwinding::native_close_handlers(20'000), UNWINDING},
      {"100,000 close handlers that are tostring over __tostring = tostring unwound after the stop",
       unwinding::native_close_handlers(100'000), UNWINDING},
      {"8 coroutines of 50,000 close handlers, each closed from the one before, after the stop",
       unwinding::closed_coroutines(8, 50'000), UNWINDING},
      {"string.format of 200,000 %.0s over one 1 MiB string",
       "local args = {} for i = 1, 200000 do args[i] = a end string.format(('%.0s'):rep(200000), table.unpack(args))",
       LIBRARY},
      {"string.format of 900,000 %.0s over one 16 MiB string",
       "local args = {} for i = 1, 900000 do args[i] = long end "
       "string.format(('%.0s'):rep(900000), table.unpack(args))",
       LIBRARY},
      {"string.format of 900,000 %99.99f, repeated",
       "local args = {} for i = 1, 900000 do args[i] = i + 0.5 end local f = ('%99.99f'):rep(900000) "
       "while true do string.format(f, table.unpack(args)) end",
       LIBRARY},
      {"tonumber of a 16 MiB string of digits, repeated",
       "local d = ('1'):rep(16 << 20) while true do tonumber(d) end", LIBRARY},
      {"memory refused at the limit after a full heap, caught",
       "local keep = {} for i = 1, 3e6 do keep[i] = {} end while true do pcall(string.rep, 'x', 1 << 28) end", NONE},
  };
  double worst_bounded = 0;
  double worst_unwinding = 0;
  double worst_library = 0;
  int index = -1;
  for (const Row& row : rows) {
    if (++index != only && only >= 0) continue;
    const int fn = store_function(L, (std::string("return function() ") + row.source + " end").c_str());
    counter.cpu_limit = LIMIT;
    lua_rawgeti(L, LUA_REGISTRYINDEX, fn);
    const double start = thread_cpu_seconds();
    auto done = vm.call_armed(0, 0, UNREACHED);
    const double past = thread_cpu_seconds() - start - std::chrono::duration<double>(LIMIT).count();
    counter.cpu_limit = vossik_core::script::budget::CPU_TIME_LIMIT;
    const std::string ended =
        done ? std::string("returned") : done.error().text().substr(0, done.error().text().find('\n'));
    fmt::print("{} under a {} ms CPU limit: ended {:.1f} ms past it ({})\n", row.what, LIMIT.count(), past * 1e3,
               ended);
    if (row.target == NATIVE_LOOP) worst_bounded = std::max(worst_bounded, past);
    if (row.target == UNWINDING) worst_unwinding = std::max(worst_unwinding, past);
    if (row.target == LIBRARY) worst_library = std::max(worst_library, past);
    luaL_unref(L, LUA_REGISTRYINDEX, fn);
    lua_gc(L, LUA_GCCOLLECT);
  }
  if (only < 0 || only == index + 1) {
    const double past = endless_drops_past(LIMIT);
    fmt::print("drops through a native endless __pairs under a {} ms CPU limit: ended {:.1f} ms past it\n",
               LIMIT.count(), past * 1e3);
    worst_library = std::max(worst_library, past);
  }
  fmt::print("native loop past its CPU limit: {:.1f} ms (target at most 100)\n", worst_bounded * 1e3);
  fmt::print("call chain or close handlers past the CPU limit: {:.1f} ms (target at most 100)\n",
             worst_unwinding * 1e3);
  fmt::print("library loop or host walk past the CPU limit: {:.1f} ms (target at most 100)\n", worst_library * 1e3);
  if (only < 0 || only == index + 2) {
    const double rendered = message_after_grown_string();
    fmt::print("a failed call's message after `string` grew to 7,000,000 entries: {:.2f} ms (target at most 10)\n",
               rendered * 1e3);
  }
  if (only < 0 || only == index + 3) {
    const double past = one_call_on_huge_values_past(LIMIT);
    fmt::print("one library call on a huge value past its CPU limit: {:.1f} ms (target at most 100)\n", past * 1e3);
  }
}
}  // namespace

int main(int argc, char** argv) {
  // `script_bench kernels` runs part 5 alone.
  if (argc > 1 && std::string_view(argv[1]) == "kernels") {
    full_budget_calls();
    world_calls::run();
    return 0;
  }
  // `script_bench clock` runs part 6 alone.
  if (argc > 1 && std::string_view(argv[1]) == "clock") {
    slow_instruction_calls();
    return 0;
  }
  // `script_bench guards` runs part 7 alone.
  if (argc > 1 && std::string_view(argv[1]) == "guards") {
    guard_costs();
    return 0;
  }
  // `script_bench past [row]` runs part 8 alone, or its one row of that index.
  if (argc > 1 && std::string_view(argv[1]) == "past") {
    native_loops_past_the_limit(argc > 2 ? std::atoi(argv[2]) : -1);
    return 0;
  }
  // `script_bench world` runs the world half of part 5 alone.
  if (argc > 1 && std::string_view(argv[1]) == "world") {
    world_calls::run();
    return 0;
  }
  auto created = LuaVm::create(256ull * 1024 * 1024, 20'000'000);
  if (!created) fail("create");
  LuaVm vm = std::move(*created);
  lua_State* L = vm.lua();

  // ---- 1. Armed protected call against bare lua_pcall ----
  const int empty = store_function(L, "return function() end");
  if (!protect(L, [](lua_State* s) {
        if (!load_text(s, "return function() end", "=bench")) fail("load");
        lua_call(s, 0, 1);
        vossik_core::script::binding::set_named(s, "vossik.on_bench.m");
      })) {
    fail("store handler");
  }
  const Entry entry{"on_bench", "disabling mod after a bench failure", std::nullopt};
  vossik_core::script::vm::Failures failures;

  constexpr long CALLS = 300'000;
  double bare = 1e300;
  double armed = 1e300;
  double entry_ns = 1e300;
  for (int round = 0; round < CALL_ROUNDS; ++round) {
    bare = std::min(bare, nanoseconds_per_op(CALLS, [&] {
                      lua_rawgeti(L, LUA_REGISTRYINDEX, empty);
                      if (lua_pcall(L, 0, 0, 0) != LUA_OK) fail("bare call");
                    }));
    armed = std::min(armed, nanoseconds_per_op(CALLS, [&] {
                       vossik_core::script::binding::push_message_handler(L);
                       lua_rawgeti(L, LUA_REGISTRYINDEX, empty);
                       if (!vm.call_prepared(0, 0)) fail("armed call");
                     }));
    entry_ns = std::min(entry_ns, nanoseconds_per_op(CALLS / 4, [&] {
                          auto done = protect(
                              L, [&](lua_State*) { vm.call_mod("m", "vossik.on_bench.m", entry, 0, failures); });
                          if (!done) fail("entry");
                        }));
  }
  fmt::print("empty function, bare lua_pcall:             {:8.1f} ns/call\n", bare);
  fmt::print("empty function, armed protected call:       {:8.1f} ns/call\n", armed);
  fmt::print("empty function, whole protocol entry:       {:8.1f} ns/call\n", entry_ns);
  fmt::print("ratio armed/bare: {:.2f} (target <= 1.5)\n", armed / bare);
  fmt::print("ratio entry/bare: {:.2f} (reference)\n", entry_ns / bare);

  // ---- 2. Hot loops with and without the count hook ----
  struct Loop {
    const char* name;
    const char* source;
    lua_Integer turns;
  };
  const Loop loops[] = {
      {"arithmetic loop", "return function(n) local x = 0 for i = 1, n do x = x + i % 7 end return x end", 20'000'000},
      {"table and call loop",
       "return function(n)\n"
       "  local t = {n = 0}\n"
       "  local function step(tab, i) tab[#tab % 64 + 1] = i return tab.n + 1 end\n"
       "  for i = 1, n do t.n = step(t, i) if i % 1000 == 0 then t.s = tostring(i) .. 'x' end end\n"
       "  return t.n\n"
       "end",
       5'000'000},
  };
  for (const auto& loop : loops) {
    const int fn = store_function(L, loop.source);
    auto run_once = [&] {
      lua_rawgeti(L, LUA_REGISTRYINDEX, fn);
      lua_pushinteger(L, loop.turns);
      if (lua_pcall(L, 1, 1, 0) != LUA_OK) fail(lua_tostring(L, -1));
      lua_pop(L, 1);
    };
    double with_hook = 1e300;
    double without_hook = 1e300;
    for (int round = 0; round < ROUNDS; ++round) {
      // Without: the hook taken off for this measurement only.
      lua_sethook(L, nullptr, 0, 0);
      without_hook = std::min(without_hook, nanoseconds_per_op(1, run_once));
      // With: the VM's own hook, armed with a limit the loop cannot reach.
      vm.arm_budget(std::numeric_limits<std::uint32_t>::max());
      with_hook = std::min(with_hook, nanoseconds_per_op(1, run_once));
      vm.disarm_budget();
    }
    const double turns = static_cast<double>(loop.turns);
    fmt::print("{}, without count hook: {:8.2f} ns/turn\n", loop.name, without_hook / turns);
    fmt::print("{}, with count hook:    {:8.2f} ns/turn\n", loop.name, with_hook / turns);
    fmt::print("ratio {} hook/no hook: {:.2f} (target <= 1.1)\n", loop.name, with_hook / without_hook);
  }

  // ---- 3. The counted matcher against the library's own ----
  put_stock_functions(L, "string", {"find", "gsub", "gmatch"});
  const int matcher_loop = store_function(L, R"lua(
    return function(lib, n)
      local lines = {
        {"the quick brown fox jumps over the lazy dog", "fox%s+(%a+)", "%a+", "<%0>"},
        {"position 12345 of 67890 items, total 3.25 units", "(%d+)%.(%d+)", "%d+", "#"},
        {"name = vossik ; size=42; mode =fast", "(%w+)%s*=%s*(%w+)", "(%w+)%s*=%s*(%w+)", "%2=%1"},
      }
      local find, gsub, gmatch = lib.find, lib.gsub, lib.gmatch
      local what = lib.what
      local total = 0
      for i = 1, n do
        for _, l in ipairs(lines) do
          if what == "find" then
            total = total + (find(l[1], l[2]) or 0)
          elseif what == "gsub" then
            local _, c = gsub(l[1], l[3], l[4])
            total = total + c
          else
            for w in gmatch(l[1], l[3]) do total = total + 1 end
          end
        end
      end
      return total
    end)lua");
  for (const char* what : {"find", "gsub", "gmatch"}) {
    double counted = 1e300;
    double library = 1e300;
    constexpr lua_Integer TURNS = 100'000;
    for (int round = 0; round < ROUNDS; ++round) {
      for (const char* lib : {"string", "stock"}) {
        auto once = [&] {
          lua_rawgeti(L, LUA_REGISTRYINDEX, matcher_loop);
          lua_getglobal(L, lib);
          lua_pushstring(L, what);
          lua_setfield(L, -2, "what");
          lua_pushinteger(L, TURNS);
          if (!vm.call_armed(2, 0, std::numeric_limits<std::uint32_t>::max())) fail("matcher loop");
        };
        const double ns = nanoseconds_per_op(1, once) / static_cast<double>(TURNS * 3);
        double& best = std::string_view(lib) == "string" ? counted : library;
        best = std::min(best, ns);
      }
    }
    fmt::print("{}, library:         {:8.1f} ns/line\n", what, library);
    fmt::print("{}, counted matcher: {:8.1f} ns/line\n", what, counted);
    fmt::print("ratio {} counted/library: {:.2f} (target <= 1.3)\n", what, counted / library);
  }

  // ---- 4. Allocation-heavy loop with and without the allocator's charge ----
  {
    const int alloc_loop = store_function(L, R"lua(
      return function(n)
        local keep = {}
        for i = 1, n do
          local t = {i, i + 1, name = "x"}
          local s = tostring(i) .. "-" .. i
          keep[i % 512 + 1] = {t, s}
        end
        return #keep
      end)lua");
    constexpr lua_Integer TURNS = 1'000'000;
    double charged = 1e300;
    double uncharged = 1e300;
    for (int round = 0; round < ROUNDS; ++round) {
      for (bool charge : {true, false}) {
        vm.set_allocation_charge(charge);
        auto once = [&] {
          lua_rawgeti(L, LUA_REGISTRYINDEX, alloc_loop);
          lua_pushinteger(L, TURNS);
          if (!vm.call_armed(1, 0, std::numeric_limits<std::uint32_t>::max())) fail("allocation loop");
        };
        double& best = charge ? charged : uncharged;
        best = std::min(best, nanoseconds_per_op(1, once) / static_cast<double>(TURNS));
      }
    }
    vm.set_allocation_charge(true);
    fmt::print("allocation loop, without the charge: {:8.1f} ns/turn\n", uncharged);
    fmt::print("allocation loop, with the charge:    {:8.1f} ns/turn\n", charged);
    fmt::print("ratio allocation charged/uncharged: {:.2f} (target <= 1.1)\n", charged / uncharged);
  }
  full_budget_calls();
  world_calls::run();
  slow_instruction_calls();
  guard_costs();
  native_loops_past_the_limit();
  return 0;
}
