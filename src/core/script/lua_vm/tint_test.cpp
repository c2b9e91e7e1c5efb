// Chunk tint and fog through real Lua callbacks: registration refusals, the order in which
// answers win, readers of odd answers and the bytes they give, and the faults and log lines.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/test_support.hpp"
#include "core/test_support/log_capture.hpp"

namespace vossik_core::script::lua_vm {
namespace {

using coords::ChunkPos;
using testing::error_of;
using testing::load;
using testing::make_vm;
using Capture = vossik_core::test_support::LogCapture;

// Lua sees this seed as -2, the same 64 bits read as a signed integer, which is what
// CallbackSeesThePosTable expects `p.seed` to print.
constexpr ChunkPos POS{1, -2, 3};
constexpr std::uint64_t SEED = 0xFFFF'FFFF'FFFF'FFFEull;

// Evaluates the tint at the fixed domain, seed and position. A VM error fails the expectation and
// yields {0, 0, 0}, so the caller's comparison fails too.
Tint tint(LuaVm& vm) {
  auto t = vm.chunk_tint("overworld", SEED, POS);
  EXPECT_TRUE(t) << t.error().debug();
  return t.value_or(Tint{});
}

// Same as `tint` for fog. An error is reported and then reads as no fog.
std::optional<proto::ChunkFog> fog(LuaVm& vm) {
  auto f = vm.chunk_fog("overworld", SEED, POS);
  EXPECT_TRUE(f) << f.error().debug();
  return f.value_or(std::nullopt);
}

// With no registered callbacks, chunk_tint falls back to vm::NEUTRAL_TINT, shown here as 128 per
// channel, and chunk_fog has no answer.
TEST(ChunkTint, WithoutCallbacksIsNeutralAndFogless) {
  auto vm = make_vm();
  load(vm, "m", "");
  EXPECT_EQ(tint(vm), (Tint{128, 128, 128}));
  EXPECT_EQ(fog(vm), std::nullopt);
}

TEST(ChunkTint, RegistrationRefusals) {
  auto vm = make_vm();
  // The second registrations and the non-function one run under pcall. select(2, ...) keeps only
  // the raised message, so the globals hold the refusal text.
  load(vm, "m",
       "game.register_chunk_tint(function() return 0.5, 0.5, 0.5 end)\n"
       "game.register_chunk_fog(function() return {visibility = 9} end)\n"
       "second_tint = select(2, pcall(game.register_chunk_tint, function() return 2, 2, 2 end))\n"
       "second_fog = select(2, pcall(game.register_chunk_fog, function() return nil end))\n"
       "not_function = select(2, pcall(game.register_chunk_tint, 5))\n");
  EXPECT_EQ(testing::eval(vm, "m", "return second_tint"), "\"mod `m`: one register_chunk_tint per mod\"");
  EXPECT_EQ(testing::eval(vm, "m", "return second_fog"), "\"mod `m`: one register_chunk_fog per mod\"");
  // The number 5 is refused before any registration work. The message comes from the
  // Lua-to-function conversion error, which names the Lua kind as `integer`.
  EXPECT_NE(testing::eval(vm, "m", "return not_function").find("error converting Lua integer to function"),
            std::string::npos);
  // The first callbacks stay, one of each kind, listed once.
  EXPECT_EQ(tint(vm), (Tint{64, 64, 64}));
  ASSERT_TRUE(fog(vm));
  EXPECT_EQ(fog(vm)->visibility, 9);
  // Only one "m" is listed, because the duplicate refusal is raised before the mod is appended to
  // the list.
  EXPECT_EQ(testing::named(vm, "vossik.chunk_tinters"), "{1=\"m\"}");

  // After freeze, check_window refuses any new registration with the closed message.
  ASSERT_TRUE(vm.freeze());
  EXPECT_EQ(error_of(vm, "m", "game.register_chunk_fog(function() end)"), "mod `m`: registration is closed");
}

TEST(ChunkTint, CallbackSeesThePosTable) {
  auto vm = make_vm();
  load(vm, "m",
       "game.register_chunk_fog(function(p)\n"
       "  seen = string.format('%d %d %d %d %s', p.x, p.y, p.z, p.seed, p.domain)\n"
       "end)");
  ASSERT_TRUE(vm.chunk_fog("sky/2", SEED, POS));
  // The callback receives one position table with x, y, z, the seed and the domain string as
  // passed to chunk_fog.
  EXPECT_EQ(testing::eval(vm, "m", "return seen"), "\"1 -2 3 -2 sky/2\"");
}

// Two mods answer in load order; the later answer wins unless it has no opinion.
TEST(ChunkTint, LaterModWinsAndNilKeepsTheEarlierAnswer) {
  struct Case {
    const char* name;
    const char* second;
    Tint expected;
  };
  // Tint bytes are v * 128 + 0.5, clamped and truncated. For example, 0.85 gives 109.3, so 109; 2
  // gives 256.5, clamped to 255; -3 gives 0; NaN gives 128. A nil first result means no opinion
  // even when numbers follow. Numeric strings convert like numbers.
  const Case cases[] = {
      {"later_wins", "return 1.0, 0.85, 0.6", {128, 109, 77}},
      {"nil_has_no_opinion", "return nil", {64, 64, 64}},
      {"nothing_has_no_opinion", "return", {64, 64, 64}},
      {"nil_first_of_three", "return nil, 1, 1", {64, 64, 64}},
      {"nan_channel", "return 0/0, 1, 2", {128, 128, 255}},
      {"clamped", "return -3, 1.6, 0.5", {0, 205, 64}},
      {"numeric_strings", "return '1', '0.5', 2", {128, 64, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto vm = make_vm();
    load(vm, "a", "game.register_chunk_tint(function() return 0.5, 0.5, 0.5 end)");
    load(vm, "b", std::string("game.register_chunk_tint(function() ") + c.second + " end)");
    EXPECT_EQ(tint(vm), c.expected);
    // No-opinion answers and converted answers are not refusals, so no mod is faulted.
    EXPECT_TRUE(vm.faulted_mods().empty());
  }
}

// A failing or wrongly answering tint callback disables its mod; the earlier answer stands
// and later mods are still asked.
TEST(ChunkTint, FailingCallbackDisablesItsModOnly) {
  struct Case {
    const char* name;
    const char* body;
    const char* line;   // the ERROR line
    const char* error;  // part of its error field
  };
  // A missing channel reaches the reader and counts as a refused answer. A raise or an exhausted
  // budget fails inside the call itself. The two kinds log different lines.
  const Case cases[] = {
      {"missing_middle_channel", "return 1, nil, 1",
       "disabling mod after a chunk_tint answer that is not one; the place keeps its looks",
       "a tint is three numbers, r, g, b: error converting Lua nil to f32"},
      {"raises", "error('bad biome')", "disabling mod after a chunk_tint failure; the place keeps its looks",
       "mod `b` errored in chunk_tint"},
      {"spends_its_budget", "while true do end", "disabling mod after a chunk_tint failure; the place keeps its looks",
       "exceeded its instruction budget in chunk_tint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto vm = make_vm(100'000);
    load(vm, "a", "game.register_chunk_tint(function() return 0.5, 0.5, 0.5 end)");
    load(vm, "b", std::string("calls = 0 game.register_chunk_tint(function() calls = calls + 1 ") + c.body + " end)");
    load(vm, "c", "asked = 0 game.register_chunk_tint(function() asked = asked + 1 end)");
    testing::KeptGlobals b(vm, "b");  // the host lets go of them once b is faulted
    Capture capture;
    // Mod a answers 64s, b fails and c returns nothing, which is no opinion. So a's answer stands
    // even though a later mod was asked.
    EXPECT_EQ(tint(vm), (Tint{64, 64, 64}));
    EXPECT_EQ(vm.faulted_mods(), std::vector<std::string>{"b"});
    ASSERT_EQ(capture.count(c.line), 1u);
    EXPECT_EQ(capture.count(c.error), 1u);
    EXPECT_EQ(capture.count("mod_id=b"), 1u);
    // Faulted: not called again, and still listed.
    EXPECT_EQ(tint(vm), (Tint{64, 64, 64}));
    EXPECT_EQ(b.eval("return calls"), "1");
    EXPECT_EQ(testing::eval(vm, "c", "return asked"), "2");
    EXPECT_EQ(testing::named(vm, "vossik.chunk_tinters"), "{1=\"a\",2=\"b\",3=\"c\"}");
  }
}

// What the fog reader makes of answers, and the refusals that disable the mod.
TEST(ChunkFog, ReaderTable) {
  struct Case {
    const char* name;
    const char* answer;
    std::optional<proto::ChunkFog> expected;  // none: refused (see `refusal`)
    const char* refusal;
  };
  using F = proto::ChunkFog;
  // Visibility is clamped to 1..65535 and truncated, so 20.9 gives 20. Colours default to 1.0,
  // which is 255, and use colour_bytes: 0.5 gives 127, 0.7 gives 178, NaN gives 255. Heights are
  // floored, so -0.5 gives -1, saturate at the int32 limits, and NaN drops them. Non-tables, a
  // missing or NaN visibility, and non-numeric fields are refusals.
  const Case cases[] = {
      {"defaults", "{visibility = 20.9}", F{255, 255, 255, 20, std::nullopt, std::nullopt}, nullptr},
      {"visibility_zero", "{visibility = 0}", F{255, 255, 255, 1, std::nullopt, std::nullopt}, nullptr},
      {"visibility_negative", "{visibility = -5}", F{255, 255, 255, 1, std::nullopt, std::nullopt}, nullptr},
      {"visibility_huge", "{visibility = 1e9}", F{255, 255, 255, 65535, std::nullopt, std::nullopt}, nullptr},
      {"colours", "{visibility = 8, r = 0.5, g = 2, b = -1}", F{127, 255, 0, 8, std::nullopt, std::nullopt}, nullptr},
      {"colour_nan_and_0_7", "{visibility = 8, r = 0/0, g = 0.7}", F{255, 178, 255, 8, std::nullopt, std::nullopt},
       nullptr},
      {"heights", "{visibility = 8, top = 70.9, bottom = -0.5}", F{255, 255, 255, 8, 70, -1}, nullptr},
      {"nan_top_absent", "{visibility = 8, top = 0/0, bottom = 100}", F{255, 255, 255, 8, std::nullopt, 100}, nullptr},
      {"heights_saturate", "{visibility = 8, top = 1e12, bottom = -1e12}",
       F{255, 255, 255, 8, std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min()},
       nullptr},
      {"false", "false", std::nullopt, "a fog is a table with a `visibility`, or nil for none"},
      {"number", "3", std::nullopt, "a fog is a table with a `visibility`, or nil for none"},
      {"string", "'thick'", std::nullopt, "a fog is a table with a `visibility`, or nil for none"},
      {"no_visibility", "{r = 1}", std::nullopt, "a fog needs a `visibility`: how many blocks a player sees into it"},
      {"nan_visibility", "{visibility = 0/0}", std::nullopt,
       "a fog needs a `visibility`: how many blocks a player sees into it"},
      {"word_visibility", "{visibility = 'far'}", std::nullopt, "a fog's `visibility` is a number"},
      {"word_green", "{visibility = 4, g = 'x'}", std::nullopt, "a fog's `g` is a number"},
      {"table_bottom", "{visibility = 4, bottom = {}}", std::nullopt, "a fog's `bottom` is a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto vm = make_vm();
    // Mod a's fog reads as F{0, 255, 255, 3}. It is the answer left standing whenever b is
    // refused.
    load(vm, "a", "game.register_chunk_fog(function() return {visibility = 3, r = 0} end)");
    load(vm, "b", std::string("game.register_chunk_fog(function() return ") + c.answer + " end)");
    Capture capture;
    const auto got = fog(vm);
    if (c.expected) {
      EXPECT_EQ(got, c.expected);
      EXPECT_TRUE(vm.faulted_mods().empty());
    } else {
      // Refused: the earlier mod's fog stands.
      EXPECT_EQ(got, (F{0, 255, 255, 3, std::nullopt, std::nullopt}));
      EXPECT_EQ(vm.faulted_mods(), std::vector<std::string>{"b"});
      EXPECT_EQ(capture.count("disabling mod after a chunk_fog answer that is not one; the place keeps its looks"), 1u);
      EXPECT_EQ(capture.count(c.refusal), 1u);
    }
  }
}

TEST(ChunkFog, ColourBytes) {
  EXPECT_EQ(LuaVm::colour_bytes(1.0f, 0.5f, 0.7f), (Tint{255, 127, 178}));
  EXPECT_EQ(LuaVm::colour_bytes(2.0f, -1.0f, std::nanf("")), (Tint{255, 0, 255}));
}

// A reader that runs into a raising metamethod refuses the answer; the host goes on.
TEST(ChunkFog, RaisingMetamethodRefusesTheAnswer) {
  // Reading `visibility` goes through the raising __index. guarded_fog's own protected call turns
  // that into a refusal, so the evaluation still succeeds. The only mod is faulted and no fog
  // results.
  auto vm = make_vm();
  load(vm, "m",
       "game.register_chunk_fog(function()\n"
       "  return setmetatable({}, {__index = function() error('no fog here') end})\n"
       "end)");
  EXPECT_EQ(fog(vm), std::nullopt);
  EXPECT_EQ(vm.faulted_mods(), std::vector<std::string>{"m"});
}

}  // namespace
}  // namespace vossik_core::script::lua_vm
