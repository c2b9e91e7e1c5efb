// Block registration and material lookups, measured in one run:
//  1. an init.lua that registers blocks (id, hardness, tags, a texture, drops) through
//     game.register_block, against the same loop handing the same tables to a Lua function
//     that stores what register_block stores, without any check;
//  2. the time per block at 5,000 blocks against 500, so the cost does not grow with the count;
//  3. game.block_of against game.get_block_id on the VM holding 5,000 blocks.
// Each figure is the best of several rounds, each round in a fresh VM; the ratios are
// printed on lines of their own.
#include <fmt/format.h>
#include <lua.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include "core/script/binding.hpp"
#include "core/script/lua_vm.hpp"

namespace {

using vossik_core::script::lua_vm::LuaVm;

constexpr int ROUNDS = 9;
constexpr std::uint32_t BUDGET = 2'000'000'000;

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "materials_bench: {}\n", what);
  std::exit(1);
}

LuaVm fresh_vm() {
  auto vm = LuaVm::create(1024ull * 1024 * 1024, BUDGET);
  if (!vm) fail("create");
  return std::move(*vm);
}

// The registration loop; `register` is bound to the function under test first.
std::string init_source(const char* bind_register, int blocks) {
  return fmt::format(R"lua(
{}
for i = 1, {} do
  register{{
    id = 'block_' .. i, hardness = 1.5, tags = {{'stone', 'ore'}},
    textures = {{all = 'blocks/b' .. i .. '.png'}}, drops = {{['block_' .. i] = 1, cobble = 2}},
  }}
end
)lua",
                     bind_register, blocks);
}

// What register_block stores for such a spec, with no check: ids, the reverse index, the
// rules record with `whole`, drops under qualified names, the tag list and the texture.
constexpr const char* BASELINE = R"lua(
local blocks, names, rules, textures, next_id = {}, {}, {}, {}, 2
local function register(spec)
  local id = 'm:' .. spec.id
  local n = next_id
  next_id = n + 1
  blocks[id] = n
  names[n] = id
  local drops = {}
  for k, v in pairs(spec.drops) do drops[string.find(k, ':', 1, true) and k or 'm:' .. k] = v end
  local tags = {}
  for i, t in ipairs(spec.tags) do tags[i] = t end
  rules[id] = {hardness = spec.hardness, whole = false, drops = drops, tags = tags}
  textures[id] = {mod = 'm', path = spec.textures.all}
  return n
end
)lua";

// Seconds to load mod "m" with `source` into a fresh VM (the VM's creation not counted).
double load_seconds(const std::string& source, LuaVm* keep = nullptr) {
  LuaVm vm = fresh_vm();
  const auto start = std::chrono::steady_clock::now();
  auto loaded = vm.load_mod("m", source, "/nonexistent");
  const auto end = std::chrono::steady_clock::now();
  if (!loaded) fail("load: " + loaded.error().debug());
  if (keep != nullptr) *keep = std::move(vm);
  return std::chrono::duration<double>(end - start).count();
}

// Nanoseconds per lookup of a loop run in mod "m"'s environment.
double lookup_ns(LuaVm& vm, const char* body, long turns) {
  lua_State* L = vm.lua();
  const std::string source = fmt::format(R"lua(
local block_of, get_block_id, n = game.block_of, game.get_block_id, {}
local ids = {{}}
for i = 1, 5000 do ids[i] = 'm:block_' .. i end
local sink = 0
for k = 1, n do
  local i = k % 5000 + 1
  {}
end
return sink
)lua",
                                         turns, body);
  if (!vossik_core::script::binding::load_text(L, source, "=lookups")) fail("load lookups");
  lua_rawgeti(L, LUA_REGISTRYINDEX, vm.environments().at("m"));
  lua_setupvalue(L, -2, 1);
  const auto start = std::chrono::steady_clock::now();
  auto ran = vm.call_armed(0, 1);
  const auto end = std::chrono::steady_clock::now();
  if (!ran) fail("lookups: " + ran.error().text());
  lua_pop(L, 1);
  return std::chrono::duration<double, std::nano>(end - start).count() / static_cast<double>(turns);
}

}  // namespace

int main() {
  const std::string real_5000 = init_source("local register = game.register_block", 5000);
  const std::string base_5000 = init_source(BASELINE, 5000);
  const std::string real_500 = init_source("local register = game.register_block", 500);

  double real = 1e300;
  double base = 1e300;
  double small = 1e300;
  for (int round = 0; round < ROUNDS; ++round) {
    real = std::min(real, load_seconds(real_5000));
    base = std::min(base, load_seconds(base_5000));
    small = std::min(small, load_seconds(real_500));
  }
  fmt::print("5,000 blocks through register_block:        {:8.2f} ms ({:.2f} us/block)\n", real * 1e3,
             real / 5000 * 1e6);
  fmt::print("5,000 blocks through a storing Lua function: {:7.2f} ms ({:.2f} us/block)\n", base * 1e3,
             base / 5000 * 1e6);
  fmt::print("500 blocks through register_block:          {:8.2f} ms ({:.2f} us/block)\n", small * 1e3,
             small / 500 * 1e6);
  fmt::print("ratio register_block/storing function: {:.2f} (target <= 3)\n", real / base);
  fmt::print("ratio per block 5,000/500: {:.2f} (target <= 1.3)\n", (real / 5000) / (small / 500));

  LuaVm vm = fresh_vm();
  (void)load_seconds(real_5000, &vm);
  constexpr long TURNS = 2'000'000;
  double block_of = 1e300;
  double get_block_id = 1e300;
  for (int round = 0; round < ROUNDS; ++round) {
    block_of = std::min(block_of, lookup_ns(vm, "if block_of(i + 1) then sink = sink + 1 end", TURNS));
    get_block_id = std::min(get_block_id, lookup_ns(vm, "sink = sink + get_block_id(ids[i])", TURNS));
  }
  fmt::print("game.block_of:     {:8.1f} ns/call\n", block_of);
  fmt::print("game.get_block_id: {:8.1f} ns/call\n", get_block_id);
  fmt::print("ratio block_of/get_block_id: {:.2f} (target <= 2)\n", block_of / get_block_id);
  return 0;
}
