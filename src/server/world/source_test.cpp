/*
 * Runs a `Generator` over a real script host. `with_mod` loads one mod's source into a fresh VM,
 * freezes the VM and hands the host to a `Generator`; each test then goes through generation,
 * tint, fog, tick or entity-step entry points and checks both the answer and `faulted()`. A
 * failing script is expected to give the default answer (air with dry fluid, the neutral tint, no
 * fog), to log once where generation fails, and to leave the mod faulted. A `Generator` built
 * without a host is the control: it answers the defaults and faults nothing.
 */
#include "server/world/source.hpp"

#include <gtest/gtest.h>

#include "core/script/lua_vm/test_support.hpp"
#include "server/world/test_support.hpp"

namespace vossik_server::world {
namespace {

using vossik_core::script::host::ModHost;
namespace vmtest = vossik_core::script::lua_vm::testing;

// The VM is frozen before it is wrapped, and the test fails if freezing does not succeed.
Generator with_mod(const std::string& mod_id, const std::string& source) {
  ModHost host{{}, {}, {}, vmtest::make_vm(), false};
  vmtest::load(host.vm, mod_id, source);
  EXPECT_TRUE(host.vm.freeze());
  return Generator(std::move(host));
}

TEST(ChunkSourceOverMods, GeneratesThroughTheModsAndDropsOnlyTheFluid) {
  // The handler fills every cell with material 7, so any block's first cell shows whether the mod
  // ran.
  Generator gen = with_mod("m", "game.register_on_generate(function(buf, pos) buf:fill_all(7) end)");
  const ChunkPos pos{3, -1, 2};
  Generated both = gen.generate_with_fluid("overworld", pos, 11);
  vossik_core::chunk::Chunk only = gen.generate("overworld", pos, 11);
  EXPECT_EQ(both.chunk.pos(), pos);
  EXPECT_EQ(both.chunk.get_block_local(5, 5, 5).cells()[0], 7);
  // Same domain, position and seed through both entry points give equal chunk parts, so `generate`
  // differs only in leaving out the fluid.
  EXPECT_EQ(only.to_parts(), both.chunk.to_parts());
  EXPECT_TRUE(gen.faulted().empty());
}

TEST(ChunkSourceOverMods, AFailingGeneratorFallsBackToAirAtTheAskedPosition) {
  // The handler fills the buffer and then errors; the returned chunk must still be plain air, not
  // the half-made buffer.
  Generator gen = with_mod("bad", "game.register_on_generate(function(buf, pos) buf:fill_all(7) error('broken') end)");
  testing::LogCapture logs;
  const ChunkPos pos{5, 6, -7};
  Generated made = gen.generate_with_fluid("overworld", pos, 1);
  EXPECT_EQ(made.chunk.to_parts(), air_chunk(pos).to_parts());
  EXPECT_EQ(made.chunk.pos(), pos);
  EXPECT_TRUE(made.fluid.is_dry());
  // Exactly one log line is expected, carrying the position as a field in the form checked next.
  EXPECT_EQ(logs.count("chunk generation failed, falling back to air: "), 1u);
  EXPECT_EQ(logs.count("pos=ChunkPos { x: 5, y: 6, z: -7 }"), 1u);
  EXPECT_EQ(gen.faulted(), std::vector<std::string>{"bad"});
}

TEST(ChunkSourceOverMods, FaultDisablesAModForLaterGeneration) {
  Generator gen = with_mod("m", "game.register_on_generate(function(buf, pos) buf:fill_all(7) end)");
  gen.fault("m");
  EXPECT_EQ(gen.faulted(), std::vector<std::string>{"m"});
  // Without a host `fault` changes nothing, so the faulted list stays empty.
  Generator none;
  none.fault("m");
  EXPECT_TRUE(none.faulted().empty());
}

TEST(ChunkSourceOverMods, TintAndFogComeFromTheModsOrTheDefaults) {
  Generator gen = with_mod("looks",
                           "game.register_chunk_tint(function(pos) return 0.5, 1, 2 end)\n"
                           "game.register_chunk_fog(function(pos) return {visibility = 12} end)\n");
  // The tint callback returns 0.5, 1 and 2, and the expected channels are 64, 128 and 255.
  EXPECT_EQ(gen.tint("overworld", {1, 2, 3}, 9), (vossik_core::script::vm::Tint{64, 128, 255}));
  auto fog = gen.fog("overworld", {1, 2, 3}, 9);
  ASSERT_TRUE(fog);
  EXPECT_EQ(fog->visibility, 12);

  // A failing callback leaves the neutral answer; no host answers it too.
  Generator broken = with_mod("bad",
                              "game.register_chunk_tint(function(pos) error('no colour') end)\n"
                              "game.register_chunk_fog(function(pos) error('no fog') end)\n");
  Generator none;
  // The same checks run on a host whose callbacks error and on no host; both must give the neutral
  // tint and no fog.
  for (Generator* g : {&broken, &none}) {
    EXPECT_EQ(g->tint("overworld", {0, 0, 0}, 1), vossik_core::script::vm::NEUTRAL_TINT);
    EXPECT_EQ(g->fog("overworld", {0, 0, 0}, 1), std::nullopt);
  }
}

TEST(ChunkSourceOverMods, TickAndEntityStepsRunThroughTheHost) {
  ModHost host{{}, {}, {}, vmtest::make_vm(), false};
  vmtest::load(host.vm, "a", "seen = '' game.register_on_entity_step(function(id, dt) seen = seen .. id .. ',' end)");
  vmtest::load(host.vm, "b", "game.register_on_entity_step(function(id, dt) error('stuck') end)");
  vmtest::load(host.vm, "c", "called = false game.register_on_entity_step(function(id, dt) called = true end)");
  vmtest::load(host.vm, "t", "game.register_on_tick(function(dt) error('tock') end)");
  ASSERT_TRUE(host.vm.freeze());
  Generator gen(std::move(host));

  // Only mod "t" registers a tick handler, and it errors, so it is the one failure reported.
  auto ticked = gen.tick(1);
  ASSERT_EQ(ticked.size(), 1u);
  EXPECT_EQ(ticked[0].first, "t");

  // "c" steps but is absent from the map; "nobody" is in the map but steps nothing.
  const std::map<std::string, std::vector<std::uint64_t>, std::less<>> by_mod = {
      {"a", {4, 9}}, {"b", {1}}, {"nobody", {2}}};
  // "a" steps ids 4 and 9, "b" errors on id 1, "c" has a stepper but is not in the map, and
  // "nobody" is in the map but has no stepper; so only "b" fails.
  auto failed = gen.entity_step(by_mod, 1);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].first, "b");
  // Faults from both calls add up, and the list comes back sorted.
  EXPECT_EQ(gen.faulted(), (std::vector<std::string>{"b", "t"}));

  // With no host, neither call has anything to run, so both report no failures.
  Generator none;
  EXPECT_TRUE(none.tick(1).empty());
  EXPECT_TRUE(none.entity_step(by_mod, 1).empty());
}

}  // namespace
}  // namespace vossik_server::world
