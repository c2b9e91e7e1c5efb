// The price of reaching the running world from Lua, measured in one run with the world lent
// to the scripts' readers as during a hook:
//  1. a Lua loop of `game.get_block` over every block of a resident chunk (whole blocks, then
//     mixed blocks) against the same loop calling a bare native function that reads the block
//     from a chunk pointer and pushes the same table: at most 1.5x;
//  2. a Lua loop of `game.set_block` (whole blocks) into the edit queue, applied to the chunk
//     per 4,096 writes as the edits phase does, against the same loop calling a native
//     function that looks the name up and appends to a vector, then the same application:
//     at most 1.5x.
// Bare `Chunk::get_block_local` and `set_block_local` loops are printed beside them. Each
// figure is the best of several interleaved rounds, in ns per call.
#include <fmt/format.h>
#include <lauxlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/script/binding.hpp"
#include "core/script/lua_vm.hpp"
#include "server/fluid/ponds.hpp"
#include "server/lease/lease.hpp"
#include "server/plans.hpp"
#include "server/world/world.hpp"

#include "world_setup.hpp"

namespace {

using namespace vossik_core;
using vossik_server::plans::EditQueue;
using vossik_server::plans::QueueAnswer;
using vossik_server::transport::endpoint::BlockWrite;

constexpr int ROUNDS = 7;
constexpr int PASSES = 64;  // passes over the chunk's 4,096 blocks per measured loop
constexpr double CALLS = PASSES * 4096.0;
constexpr material::MaterialId STONE = 2;

double seconds_of(auto&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The edit queue as the mods' seeds queue keeps it: the writes in arrival order.
class Queue final : public EditQueue {
 public:
  QueueAnswer queue_seed(std::string_view, BlockWrite write) override {
    writes.push_back(write);
    return QueueAnswer::Queued;
  }
  QueueAnswer queue_merge(std::string_view, coords::BlockPos, material::MaterialId, std::uint32_t) override {
    return QueueAnswer::Refused;
  }
  [[nodiscard]] bool is_whole(material::MaterialId) const override { return false; }
  std::vector<BlockWrite> writes;
};

// The edits phase's share of the work: every queued whole-block write into its chunk.
void apply(std::vector<BlockWrite>& writes, chunk::Chunk& chunk) {
  for (const BlockWrite& w : writes) {
    chunk.set_block_local(static_cast<std::uint32_t>(w.position[0] & 15),
                          static_cast<std::uint32_t>(w.position[1] & 15),
                          static_cast<std::uint32_t>(w.position[2] & 15), block::Whole{w.material});
  }
  writes.clear();
}

// What the bare functions reach.
struct Bare {
  const chunk::Chunk* chunk = nullptr;
  std::map<std::string, material::MaterialId, std::less<>> names;
  std::vector<BlockWrite>* writes = nullptr;
};
Bare bare;

std::int32_t int_field(lua_State* L, const char* key) {
  lua_getfield(L, 1, key);
  const auto v = static_cast<std::int32_t>(lua_tointeger(L, -1));
  lua_pop(L, 1);
  return v;
}

int bare_get(lua_State* L) {
  const std::int32_t x = int_field(L, "x"), y = int_field(L, "y"), z = int_field(L, "z");
  const block::BlockView v = bare.chunk->get_block_local(
      static_cast<std::uint32_t>(x & 15), static_cast<std::uint32_t>(y & 15), static_cast<std::uint32_t>(z & 15));
  lua_createtable(L, 0, 2);
  if (const auto* w = std::get_if<block::Whole>(&v)) {
    lua_pushinteger(L, w->material);
    lua_setfield(L, -2, "material");
    lua_pushinteger(L, w->material == 0 ? 0 : 0x7FFFFFF);
    lua_setfield(L, -2, "occupancy");
    return 1;
  }
  const auto& cells = *std::get<block::MixedView>(v).cells;
  lua_createtable(L, 27, 0);
  std::uint32_t occupancy = 0;
  for (std::size_t i = 0; i < 27; ++i) {
    lua_pushinteger(L, cells[i]);
    lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    if (cells[i] != 0) occupancy |= std::uint32_t{1} << i;
  }
  lua_setfield(L, -2, "cells");
  lua_pushinteger(L, occupancy);
  lua_setfield(L, -2, "occupancy");
  return 1;
}

int bare_set(lua_State* L) {
  const std::int32_t x = int_field(L, "x"), y = int_field(L, "y"), z = int_field(L, "z");
  std::size_t len = 0;
  const char* name = lua_tolstring(L, 2, &len);
  const auto it = bare.names.find(std::string_view(name, len));
  if (it == bare.names.end()) {
    lua_pushboolean(L, 0);
    return 1;
  }
  bare.writes->push_back(BlockWrite{0, it->second, {x, y, z}, 0});
  lua_pushboolean(L, 1);
  return 1;
}

// One pass of 4,096 calls of `f` over the chunk at chunk x `cx`.
constexpr const char* READ_PASS = R"lua(
local f, cx = ...
local p = {x = 0, y = 0, z = 0}
for i = 0, 4095 do
  p.x = cx * 16 + (i & 15); p.y = (i >> 4) & 15; p.z = i >> 8
  local b = f(p)
end
)lua";
constexpr const char* WRITE_PASS = R"lua(
local f, cx = ...
local p = {x = 0, y = 0, z = 0}
for i = 0, 4095 do
  p.x = cx * 16 + (i & 15); p.y = (i >> 4) & 15; p.z = i >> 8
  f(p, 'b:stone')
end
)lua";

// Runs a compiled pass held by registry reference `pass` with function `fn` (a registry
// reference) over chunk `cx`.
void run_pass(script::lua_vm::LuaVm& vm, int pass, int fn, int cx) {
  lua_State* L = vm.lua();
  lua_rawgeti(L, LUA_REGISTRYINDEX, pass);
  lua_rawgeti(L, LUA_REGISTRYINDEX, fn);
  lua_pushinteger(L, cx);
  auto called = vm.call_armed(2, 0);
  if (!called) {
    std::printf("a pass failed: %s\n", called.error().text().c_str());
    std::exit(1);
  }
}

int ref_of(lua_State* L, const char* source) {
  auto loaded = script::binding::load_text(L, source, "=pass");
  if (!loaded) std::exit(1);
  return luaL_ref(L, LUA_REGISTRYINDEX);
}

int ref_game(script::lua_vm::LuaVm& vm, const char* name) {
  lua_State* L = vm.lua();
  lua_rawgeti(L, LUA_REGISTRYINDEX, vm.environments().at("b"));
  lua_getfield(L, -1, "game");
  lua_getfield(L, -1, name);
  const int ref = luaL_ref(L, LUA_REGISTRYINDEX);
  lua_pop(L, 2);
  return ref;
}

void ratio_line(const char* what, double ratio) { std::printf("%s: %.2fx (target at most 1.5x)\n", what, ratio); }

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("lua_world_bench_{}", ::getpid());
  std::filesystem::create_directories(dir);
  auto opened = vossik_server::world::World::open(vossik_bench::open_db(dir), 1);
  if (!opened) return 1;
  vossik_server::world::World world = std::move(*opened);
  auto& space = vossik_server::world::World::space_of(world.spaces(), "overworld");
  // Chunk 0: whole blocks of three materials; chunk 1: every block mixed.
  chunk::Chunk whole = chunk::Chunk::uniform({0, 0, 0}, STONE);
  chunk::Chunk mixed = chunk::Chunk::uniform({1, 0, 0}, STONE);
  for (std::uint32_t i = 0; i < 4096; ++i) {
    const std::uint32_t x = i & 15, y = (i >> 4) & 15, z = i >> 8;
    whole.set_block_local(x, y, z, block::Whole{static_cast<material::MaterialId>(2 + i % 3)});
    block::Mixed m;
    for (std::size_t c = 0; c < 27; ++c) m.cells[c] = static_cast<material::MaterialId>((c + i) % 4);
    mixed.set_block_local(x, y, z, m);
  }
  space.resident_chunks.emplace(coords::ChunkPos{0, 0, 0}, whole);
  space.resident_chunks.emplace(coords::ChunkPos{1, 0, 0}, std::move(mixed));
  chunk::Chunk* lent_whole = &space.resident_chunks.at(coords::ChunkPos{0, 0, 0});
  const chunk::Chunk* lent_mixed = &space.resident_chunks.at(coords::ChunkPos{1, 0, 0});

  auto made = script::lua_vm::LuaVm::create(512ull * 1024 * 1024, 4'000'000'000u);
  if (!made) return 1;
  script::lua_vm::LuaVm vm = std::move(*made);
  if (!vm.load_mod("b", "", dir)) return 1;
  vossik_server::lease::Lease lease;
  vm.set_sight_access(lease.share());
  auto queue = std::make_shared<Queue>();
  bare.names = {{"b:stone", STONE}, {"b:dirt", 3}, {"b:grass", 4}};
  vm.set_world_edit(std::make_shared<vossik_server::fluid::Edits>(queue, bare.names));
  std::vector<BlockWrite> bare_writes;
  bare.writes = &bare_writes;
  lease.lend(std::move(world));

  lua_State* L = vm.lua();
  const int read_pass = ref_of(L, READ_PASS);
  const int write_pass = ref_of(L, WRITE_PASS);
  const int get_block = ref_game(vm, "get_block");
  const int set_block = ref_game(vm, "set_block");
  lua_pushcfunction(L, &bare_get);
  const int bare_get_ref = luaL_ref(L, LUA_REGISTRYINDEX);
  lua_pushcfunction(L, &bare_set);
  const int bare_set_ref = luaL_ref(L, LUA_REGISTRYINDEX);

  double best[6] = {1e9, 1e9, 1e9, 1e9, 1e9, 1e9};
  double bare_get_block = 1e9, bare_set_block = 1e9;
  volatile std::uint32_t sink = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    for (int cx = 0; cx < 2; ++cx) {
      bare.chunk = cx == 0 ? lent_whole : lent_mixed;
      best[cx * 2] = std::min(best[cx * 2], seconds_of([&] {
                                for (int n = 0; n < PASSES; ++n) run_pass(vm, read_pass, get_block, cx);
                              }));
      best[cx * 2 + 1] = std::min(best[cx * 2 + 1], seconds_of([&] {
                                    for (int n = 0; n < PASSES; ++n) run_pass(vm, read_pass, bare_get_ref, cx);
                                  }));
    }
    best[4] = std::min(best[4], seconds_of([&] {
                         for (int n = 0; n < PASSES; ++n) {
                           run_pass(vm, write_pass, set_block, 0);
                           apply(queue->writes, *lent_whole);
                         }
                       }));
    best[5] = std::min(best[5], seconds_of([&] {
                         for (int n = 0; n < PASSES; ++n) {
                           run_pass(vm, write_pass, bare_set_ref, 0);
                           apply(bare_writes, *lent_whole);
                         }
                       }));
    bare_get_block = std::min(bare_get_block, seconds_of([&] {
                                for (int n = 0; n < PASSES; ++n) {
                                  for (std::uint32_t i = 0; i < 4096; ++i) {
                                    const auto v = lent_mixed->get_block_local(i & 15, (i >> 4) & 15, i >> 8);
                                    sink = sink + v.cell(0);
                                  }
                                }
                              }));
    bare_set_block =
        std::min(bare_set_block, seconds_of([&] {
                   for (int n = 0; n < PASSES; ++n) {
                     for (std::uint32_t i = 0; i < 4096; ++i) {
                       lent_whole->set_block_local(i & 15, (i >> 4) & 15, i >> 8,
                                                   block::Whole{static_cast<material::MaterialId>(2 + (i + n) % 3)});
                     }
                   }
                 }));
  }
  const auto ns = [](double s) { return s * 1e9 / CALLS; };
  std::printf("game.get_block, whole blocks: %.1f ns per call\n", ns(best[0]));
  std::printf("bare native read, whole blocks: %.1f ns per call\n", ns(best[1]));
  ratio_line("game.get_block over the bare read, whole blocks", best[0] / best[1]);
  std::printf("game.get_block, mixed blocks: %.1f ns per call\n", ns(best[2]));
  std::printf("bare native read, mixed blocks: %.1f ns per call\n", ns(best[3]));
  ratio_line("game.get_block over the bare read, mixed blocks", best[2] / best[3]);
  std::printf("game.set_block, whole blocks, applied per 4096: %.1f ns per call\n", ns(best[4]));
  std::printf("bare native append, applied per 4096: %.1f ns per call\n", ns(best[5]));
  ratio_line("game.set_block over the bare append", best[4] / best[5]);
  std::printf("bare Chunk::get_block_local: %.2f ns per block\n", ns(bare_get_block));
  std::printf("bare Chunk::set_block_local: %.2f ns per block\n", ns(bare_set_block));
  static_cast<void>(lease.take_back());
  std::filesystem::remove_all(dir);
  return 0;
}
