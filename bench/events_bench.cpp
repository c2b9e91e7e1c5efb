// The price of the world events' extra steps. A use at a block against a plain hook run: 8
// mods, each with a listed on_use handler naming 64 blocks (the used block last) and an
// unlisted one, so a use at that block asks the 8 listed handlers; the baseline is
// `run_hook` over the same mods' 8 unlisted handlers with a ready event table. The use
// builds its own table (player, x, y, z, material, domain) and orders its handlers, which
// after the freeze is worked out once per material and kept. Then the crumble order of a dug
// block against the named stream it draws from and a shuffle of 27 cells with it.
// Each figure is the best of many short interleaved rounds; ratios are on lines of their own.
#include <fmt/format.h>
#include <lua.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <numeric>
#include <span>
#include <string>

#include "core/detgen/rng.hpp"
#include "core/dig/dig.hpp"
#include "core/script/lua_vm.hpp"
#include "timing.hpp"

namespace {

using vossik_core::script::lua_vm::LuaVm;

constexpr int ROUNDS = 40;
constexpr int MODS = 8;
constexpr int BLOCKS = 64;

[[noreturn]] void fail(const char* what) {
  fmt::print(stderr, "events_bench: {}\n", what);
  std::exit(1);
}

void uses() {
  auto created = LuaVm::create(256ull * 1024 * 1024, 20'000'000);
  if (!created) fail("create");
  LuaVm vm = std::move(*created);
  std::string blocks;
  for (int b = 0; b < BLOCKS; ++b) blocks += fmt::format("game.register_block{{id = 'b{}'}} ", b);
  if (!vm.load_mod("blocks", blocks, "/nonexistent")) fail("blocks");
  // Every list names the other 63 blocks first and the used block, b0, last.
  std::string names;
  for (int b = 1; b < BLOCKS; ++b) names += fmt::format("'blocks:b{}', ", b);
  names += "'blocks:b0'";
  for (int i = 0; i < MODS; ++i) {
    const std::string source = fmt::format(
        "game.register_on_use(function(e) end, {{materials = {{{}}}}}) game.register_on_use(function(e) end)", names);
    if (!vm.load_mod(fmt::format("mod{}", i), source, "/nonexistent")) fail("load");
  }
  if (!vm.freeze()) fail("freeze");
  const auto ids = vm.block_ids();
  const auto used = ids.find("blocks:b0");
  if (used == ids.end()) fail("no block");
  const vossik_core::script::vm::UseEvent event{
      {}, "overworld", vossik_core::script::vm::UsedCell{3, 4, 5, used->second}, std::nullopt};
  auto table = vm.hook_event(vossik_core::identity::PlayerUuid{});
  if (!table) fail("event");

  constexpr long RUNS = 20'000;
  double use = 1e300;
  double run = 1e300;
  for (int round = 0; round < ROUNDS; ++round) {
    use = std::min(use, nanoseconds_per_op(RUNS, [&] {
                     const auto outcome = vm.use_block(event);
                     if (!outcome.proceed || !outcome.failures.empty()) fail("use");
                   }));
    run = std::min(run, nanoseconds_per_op(RUNS, [&] {
                     const auto outcome = vm.run_hook("on_use", "vossik.users", *table);
                     if (!outcome.proceed || !outcome.failures.empty()) fail("run");
                   }));
  }
  fmt::print("use_block at a block {} listed handlers name: {:8.1f} ns/use\n", MODS, use);
  fmt::print("run_hook over the {} unlisted handlers:        {:8.1f} ns/run\n", MODS, run);
  fmt::print("ratio use_block/run_hook: {:.2f} (target at most 2)\n", use / run);
}

void crumbles() {
  constexpr long RUNS = 2'000'000;
  const std::uint64_t seed = 0x5EED;
  const std::array<double, 3> look{0.3, -1.2, 0.4};
  std::int32_t x = 0;
  std::uint64_t sink = 0;
  double order = 1e300;
  double shuffle = 1e300;
  for (int round = 0; round < ROUNDS; ++round) {
    order = std::min(order, nanoseconds_per_op(RUNS, [&] {
                       const auto cells = vossik_core::dig::crumble_order(seed, {x++, -3, 7}, look);
                       sink += cells[0];
                     }));
    shuffle = std::min(shuffle, nanoseconds_per_op(RUNS, [&] {
                         vossik_core::detgen::rng::StreamRng rng(seed, x++, -3, 7, "dig:crumble");
                         std::array<std::uint8_t, 27> cells{};
                         std::iota(cells.begin(), cells.end(), std::uint8_t{0});
                         rng.shuffle(std::span<std::uint8_t>(cells));
                         sink += cells[0];
                       }));
  }
  fmt::print("crumble_order:                              {:8.1f} ns\n", order);
  fmt::print("the named stream and a shuffle of 27 cells: {:8.1f} ns\n", shuffle);
  fmt::print("ratio crumble_order/stream and shuffle: {:.2f} (target at most 2)\n", order / shuffle);
  if (sink == 1) fmt::print("\n");
}

}  // namespace

int main() {
  uses();
  crumbles();
  return 0;
}
