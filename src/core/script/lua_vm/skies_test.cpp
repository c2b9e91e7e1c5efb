// Skies: what registration refuses and files, how the filed skies are read back into one sky
// per domain, and the sky tables of the runtime domain functions.
#include "core/script/lua_vm/skies.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/proto/server.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/test_support.hpp"

namespace vossik_core::script::lua_vm {
namespace {

using testing::error_of;
using testing::eval;
using testing::load;
using testing::make_vm;

// Lua helpers every test mod starts with: K(extra) is a valid keyframe with `extra`'s fields
// laid over it, S(extra) a valid default sky the same way; NONE removes a field.
constexpr const char* HELPERS = R"(
  NONE = {}
  local function over(base, extra)
    for k, v in pairs(extra or {}) do
      if v == NONE then base[k] = nil else base[k] = v end
    end
    return base
  end
  function K(extra) return over({time = 0, intensity = 0, sky = {0, 0, 0}, sun = {0, 0, 0}}, extra) end
  function S(extra) return over({day_length_ticks = 24000, keyframes = {K()}}, extra) end
)";

// The record filed under `key`, without its keyframe list (which is the mod's own table).
std::string record(LuaVm& vm, const std::string& key) {
  // Holds the record's text, "absent" when nothing is filed under the key, or stays empty if the
  // protected body raises before setting it.
  std::string out;
  // The reads go through a protected context, so a Lua error while walking the skies table comes
  // back as a failure rather than unwinding the test.
  auto shown = binding::protect(vm.lua(), [&](lua_State* L) {
    binding::push_named(L, "vossik.skies");
    binding::push(L, key);
    // The key is the mod id, a bar, then the domain, or nothing after the bar for a mod's default
    // sky: "m|one", "m|". Any value that is not a table counts as nothing filed.
    if (lua_rawget(L, -2) != LUA_TTABLE) {
      out = "absent";
      return;
    }
    // The stack is now the skies table, the record, then this empty copy, which is why the walk
    // below names the record at -3 and the copy at -4.
    lua_newtable(L);
    lua_pushnil(L);
    // Standard lua_next walk of the record: each round leaves the value on top and the key under
    // it, and the key must be left in place for the next round.
    while (lua_next(L, -3) != 0) {
      // The type check comes first, so lua_tostring is only called on real strings and never turns
      // a numeric key into a string in place, which would break lua_next.
      if (lua_type(L, -2) == LUA_TSTRING && std::string_view(lua_tostring(L, -2)) == "keyframes") {
        lua_pop(L, 1);
        continue;
      }
      // Copies the key and slides the copy under the value, so rawset stores copy[key] = value and
      // pops both, leaving the original key for lua_next.
      lua_pushvalue(L, -2);
      lua_insert(L, -2);
      lua_rawset(L, -4);
    }
    // Renders the copy, so the expected texts below list every filed field except the keyframe
    // list, such as `mod_id`, `domain` and `start_time`.
    out = testing::show(L, -1);
  });
  // A failure of the protected body shows up as "error: " and its text, so a broken read compares
  // unequal to any expected record.
  return shown ? out : "error: " + shown.error().text();
}

// Each row is one register_sky call in one shared VM. A refusal must return its exact text, and a
// good call must return no error and file the expected record.
TEST(RegisterSky, RefusalsAndRecords) {
  LuaVm vm = make_vm();
  load(vm, "m", HELPERS);
  // A domain id of 128 bytes is accepted and one of 129 refused, so these two strings sit either
  // side of that length bound.
  const std::string d128(128, 'd');
  const std::string d129(129, 'd');
  struct Row {
    const char* why;
    std::string call;
    std::string key;   // where a good call files its record
    std::string want;  // the error text, or the record without its keyframes
  };
  // A day length that is negative, text, absent or past u32 all give the same "missing" message,
  // so any value that does not read as a u32 counts as absent; only 0 gets its own text. A
  // wrong-typed keyframe or grade raises the conversion error, which names no field. In {r = 2,
  // 0.5, 0.5} the positional values sit at 1 and 2, so `b` at position 3 is missing.
  const std::vector<Row> rows = {
      {"a default sky", "game.register_sky(S{})", "m|", R"({day_length_ticks=24000,mod_id="m"})"},
      {"a day of no ticks", "game.register_sky(S{day_length_ticks = 0})", "",
       "register_sky: day_length_ticks must be at least 1; a day of no ticks never advances"},
      {"a negative day", "game.register_sky(S{day_length_ticks = -1})", "",
       "register_sky: missing required field `day_length_ticks`"},
      {"a day of letters", "game.register_sky(S{day_length_ticks = 'long'})", "",
       "register_sky: missing required field `day_length_ticks`"},
      {"no day length", "game.register_sky(S{day_length_ticks = NONE})", "",
       "register_sky: missing required field `day_length_ticks`"},
      {"a day past u32", "game.register_sky(S{day_length_ticks = 4294967296})", "",
       "register_sky: missing required field `day_length_ticks`"},
      {"no keyframes at all", "game.register_sky(S{keyframes = {}})", "",
       "register_sky: `keyframes` is empty; a sky with no colours has nothing to draw"},
      {"keyframes that are a number", "game.register_sky(S{keyframes = 5})", "",
       "register_sky: missing required field `keyframes`"},
      {"a keyframe that is a number", "game.register_sky(S{keyframes = {K(), 5}})", "",
       "error converting Lua integer to table"},
      {"time 1 is the end of the day", "game.register_sky(S{keyframes = {K{time = 1}}, domain = 'one'})", "m|one",
       R"({day_length_ticks=24000,domain="one",mod_id="m"})"},
      {"time past the day", "game.register_sky(S{keyframes = {K{time = 1.0001}}})", "",
       "register_sky: keyframe time must be 0..=1, got 1.0001"},
      {"a NaN time", "game.register_sky(S{keyframes = {K{time = 0/0}}})", "",
       "register_sky: keyframe time must be 0..=1, got NaN"},
      {"no time", "game.register_sky(S{keyframes = {K{time = NONE}}})", "",
       "register_sky: every keyframe needs a `time`"},
      {"no intensity", "game.register_sky(S{keyframes = {K{intensity = NONE}}})", "",
       "register_sky: every keyframe needs an `intensity`"},
      {"intensity below 0", "game.register_sky(S{keyframes = {K{intensity = -0.5}}})", "",
       "register_sky: keyframe intensity must be 0..=1, got -0.5"},
      {"a sky by names only has no length", "game.register_sky(S{keyframes = {K{sky = {r = 1, g = 2, b = 3}}}})", "",
       "register_sky: `sky` must be three numbers, {r, g, b}"},
      {"colour values are not ranged", "game.register_sky(S{keyframes = {K{sky = {1, 2, 3}}}, domain = 'two'})",
       "m|two", R"({day_length_ticks=24000,domain="two",mod_id="m"})"},
      {"no sun", "game.register_sky(S{keyframes = {K{sun = NONE}}})", "",
       "register_sky: every keyframe needs a `sun` colour"},
      {"a gamma of 0", "game.register_sky(S{keyframes = {K{grade = {gamma = 0}}}})", "",
       "register_sky: `grade.gamma` must be 0.1..=4, got 0"},
      {"an offset of 1.5", "game.register_sky(S{keyframes = {K{grade = {offset = {0, 1.5, 0}}}}})", "",
       "register_sky: `grade.offset` must be -1..=1, got 1.5"},
      {"a tint of two", "game.register_sky(S{keyframes = {K{grade = {tint = {1, 1}}}}})", "",
       "register_sky: `grade.tint` must be three numbers, {r, g, b}"},
      {"an infinite exposure", "game.register_sky(S{keyframes = {K{grade = {exposure = math.huge}}}})", "",
       "register_sky: `grade.exposure` must be 0..=4, got inf"},
      {"an exposure of -0 passes the bound 0",
       "game.register_sky(S{keyframes = {K{grade = {exposure = -0.0}}}, domain = 'three'})", "m|three",
       R"({day_length_ticks=24000,domain="three",mod_id="m"})"},
      {"bloom", "game.register_sky(S{keyframes = {K{grade = {bloom = 1}}}})", "",
       "register_sky: unknown `grade` field `bloom`"},
      {"a grade that is a number", "game.register_sky(S{keyframes = {K{grade = 1}}})", "",
       "error converting Lua integer to table"},
      {"stars past 1", "game.register_sky(S{keyframes = {K{stars = 2}}})", "",
       "register_sky: keyframe stars must be 0..=1, got 2"},
      {"a domain with a space", "game.register_sky(S{domain = 'a b'})", "",
       "register_sky: `domain` must be a domain id, got \"a b\""},
      {"a domain with a no-break space", "game.register_sky(S{domain = 'a\\u{a0}b'})", "",
       "register_sky: `domain` must be a domain id, got \"a\\u{a0}b\""},
      {"an empty domain", "game.register_sky(S{domain = ''})", "",
       "register_sky: `domain` must be a domain id, got \"\""},
      {"a domain of 129 bytes", "game.register_sky(S{domain = '" + d129 + "'})", "",
       "register_sky: `domain` must be a domain id, got \"" + d129 + "\""},
      {"a domain of 128 bytes", "game.register_sky(S{domain = '" + d128 + "'})", "m|" + d128,
       R"({day_length_ticks=24000,domain=")" + d128 + R"(",mod_id="m"})"},
      {"a start time past the day is kept", "game.register_sky(S{start_time = 1.5, domain = 'four'})", "m|four",
       R"({day_length_ticks=24000,domain="four",mod_id="m",start_time=1.5})"},
      {"a NaN start time", "game.register_sky(S{start_time = 0/0})", "",
       "register_sky: start_time must be a number, 0..1"},
      {"cave fog: the named r wins over position 1 and is clamped",
       "game.register_sky(S{cave_fog = {0, 0.5, 0.5, r = 2}, domain = 'five'})", "m|five",
       R"({cave_fog={1=1.0,2=0.5,3=0.5},day_length_ticks=24000,domain="five",mod_id="m"})"},
      {"cave fog: a named r leaves g and b at positions 2 and 3, here only one of them",
       "game.register_sky(S{cave_fog = {r = 2, 0.5, 0.5}})", "",
       "register_sky: `cave_fog` must be three numbers, {r, g, b}; `b` is missing or not a number"},
      {"cave fog: an infinite channel", "game.register_sky(S{cave_fog = {0, math.huge, 0}})", "",
       "register_sky: `cave_fog` must be three numbers, {r, g, b}; `g` is missing or not a number"},
      {"cave fog of two numbers", "game.register_sky(S{cave_fog = {0.5, 0.5}})", "",
       "register_sky: `cave_fog` must be three numbers, {r, g, b}; `b` is missing or not a number"},
      {"cave fog that is a string", "game.register_sky(S{cave_fog = 'grey'})", "",
       "register_sky: `cave_fog` must be three numbers, {r, g, b}"},
      {"a key that is not text is ignored", "game.register_sky(S{[1] = true, domain = 'six'})", "m|six",
       R"({day_length_ticks=24000,domain="six",mod_id="m"})"},
      {"an unknown field", "game.register_sky(S{colours = 1})", "", "register_sky: unknown field `colours`"},
      {"not a table", "game.register_sky(5)", "",
       "bad argument #1 to `register_sky`: error converting Lua integer to table"},
  };
  // The rows run in order in one VM, so every good call adds to the skies table that the count
  // below checks.
  for (const Row& r : rows) {
    const std::string got = error_of(vm, "m", r.call);
    // An empty key marks a row that must be refused with exactly `want`.
    if (r.key.empty()) {
      EXPECT_EQ(got, r.want) << r.why;
    } else {
      // error_of gives "no error: nil" when the call returns without raising, which is what every
      // good call must do before its record is compared.
      EXPECT_EQ(got, "no error: nil") << r.why;
      EXPECT_EQ(record(vm, r.key), r.want) << r.why;
    }
  }
  // Of the refusals, nothing was filed: only the records of the good calls are there.
  std::size_t records = 0;
  // Counts every entry in the skies table, to show that no refusal filed anything, even partly,
  // before its failure.
  ASSERT_TRUE(binding::protect(vm.lua(), [&](lua_State* L) {
    binding::push_named(L, "vossik.skies");
    lua_pushnil(L);
    while (lua_next(L, -2) != 0) {
      ++records;
      lua_pop(L, 1);
    }
  }));
  // Eight rows carry a key, and every key differs: "m|" and the domains one to six plus the
  // 128-byte one.
  EXPECT_EQ(records, 8U);
}

// Filing is keyed by mod and domain, so a second call with the same pair replaces the first, and
// other pairs stay as they were.
TEST(RegisterSky, ReplacesPerModAndDomainAndClosesAtTheFreeze) {
  LuaVm vm = make_vm();
  // Mod a files two default skies, and only the second, 200, is kept; its `cave` sky sits under a
  // different key.
  load(vm, "a", std::string(HELPERS) + R"(
    game.register_sky(S{day_length_ticks = 100})
    game.register_sky(S{day_length_ticks = 200})
    game.register_sky(S{day_length_ticks = 300, domain = 'cave'})
  )");
  load(vm, "b", std::string(HELPERS) + "game.register_sky(S{day_length_ticks = 400})");
  // The first record of a, with a day length of 100, is gone.
  EXPECT_EQ(record(vm, "a|"), R"({day_length_ticks=200,mod_id="a"})");
  EXPECT_EQ(record(vm, "a|cave"), R"({day_length_ticks=300,domain="cave",mod_id="a"})");
  EXPECT_EQ(record(vm, "b|"), R"({day_length_ticks=400,mod_id="b"})");
  // After the freeze, register_sky raises for every mod.
  ASSERT_TRUE(vm.freeze());
  // The refusal names the mod that made the call.
  EXPECT_EQ(error_of(vm, "a", "game.register_sky(S{})"), "mod `a`: registration is closed");
  // The refused call leaves a's filed record as it was.
  EXPECT_EQ(record(vm, "a|"), R"({day_length_ticks=200,mod_id="a"})");
}

// A list of a million keyframes is walked without one Lua instruction; the walk itself pays,
// so the call ends at its budget rather than running on.
TEST(RegisterSky, TheKeyframeWalkChargesTheCall) {
  // The load's own loop of a million steps fills `big` in an earlier call, so only the
  // register_sky call below is charged for walking it.
  LuaVm vm = make_vm();
  load(vm, "m", std::string(HELPERS) + "local k = K() big = {} for i = 1, 1000000 do big[i] = k end");
  // eval returns the call's outcome as text, so the budget error is searched for within it rather
  // than matched exactly.
  const std::string out = eval(vm, "m", "game.register_sky(S{keyframes = big})");
  EXPECT_NE(out.find("instruction budget exceeded"), std::string::npos) << out;
  // The call ended before filing, so no partial record is left under the mod's default key.
  EXPECT_EQ(record(vm, "m|"), "absent");
}

// What the reader hands back for one keyframe's fields, in a line.
std::string frames_of(const vm::Sky& sky) {
  // Lists each keyframe in order, so one string comparison checks the sort and every default at
  // once.
  std::string out;
  for (const auto& k : sky.keyframes) {
    // Field order: time, intensity, sky rgb, exposure, tint rgb, offset rgb, contrast, saturation,
    // gamma, stars.
    out += fmt::format("[{} i{} sky{},{},{} e{} t{},{},{} o{},{},{} c{} s{} g{} st{}]", k.time, k.intensity, k.sky[0],
                       k.sky[1], k.sky[2], k.exposure, k.tint[0], k.tint[1], k.tint[2], k.offset[0], k.offset[1],
                       k.offset[2], k.contrast, k.saturation, k.gamma, k.stars);
  }
  return out;
}

// Each row gets a fresh VM, so a row's winner depends only on its own mods and reference set.
TEST(SkyFor, TheWinnerOfEachDomain) {
  struct Row {
    const char* why;
    std::vector<std::pair<std::string, std::string>> mods;  // id, source after the helpers
    std::vector<std::string> reference;
    std::optional<std::string> domain;
    std::string want;  // "mod day_length" of the winner, or "none"
  };
  // The rows fix the rule for picking a winner. An ordinary mod beats a reference mod, and within
  // the same kind the lower mod id wins. A domain is only given a sky filed under its exact id,
  // never the default one. If the chosen winner does not read back, the domain gets no sky and the
  // next mod is not tried.
  const std::vector<Row> rows = {
      {"the lower mod id",
       {{"b", "game.register_sky(S{day_length_ticks = 2})"}, {"a", "game.register_sky(S{day_length_ticks = 1})"}},
       {},
       std::nullopt,
       "a 1"},
      {"a reference mod loses to an ordinary one",
       {{"a", "game.register_sky(S{day_length_ticks = 1})"}, {"b", "game.register_sky(S{day_length_ticks = 2})"}},
       {"a"},
       std::nullopt,
       "b 2"},
      {"only reference mods: the lower id",
       {{"b", "game.register_sky(S{day_length_ticks = 2})"}, {"a", "game.register_sky(S{day_length_ticks = 1})"}},
       {"a", "b"},
       std::nullopt,
       "a 1"},
      {"a domain asks for its exact id",
       {{"a", "game.register_sky(S{day_length_ticks = 1, domain = 'cave'})"},
        {"b", "game.register_sky(S{day_length_ticks = 2, domain = 'caves'})"},
        {"c", "game.register_sky(S{day_length_ticks = 3})"}},
       {},
       "caves",
       "b 2"},
      {"the default sky is not a domain's", {{"a", "game.register_sky(S{})"}}, {}, "cave", "none"},
      {"an unreadable winner leaves the domain without a sky, the next is not tried",
       {{"a", "k = K() game.register_sky(S{keyframes = {k}}) k.time = 'late'"},
        {"b", "game.register_sky(S{day_length_ticks = 2})"}},
       {},
       std::nullopt,
       "none"},
      {"a colour whose reads loop cannot be read",
       {{"a",
         "game.register_sky(S{keyframes = {K{sky = setmetatable({}, {__len = function() return 3 end, "
         "__index = function() while true do end end})}}})"},
        {"b", "game.register_sky(S{day_length_ticks = 2})"}},
       {},
       std::nullopt,
       "none"},
  };
  for (const Row& r : rows) {
    // The looping __index row only ends because reading back is bounded, so its expected result is
    // "none" rather than a hang.
    LuaVm vm = make_vm(2'000'000);
    // Reference mods are marked before loading, although the winner is only picked when sky_for
    // reads.
    for (const auto& id : r.reference) vm.reference_mods().insert(id);
    for (const auto& [id, source] : r.mods) load(vm, id, std::string(HELPERS) + source);
    // std::nullopt asks for the default sky, and a string asks for that domain's own sky.
    const auto sky = vm.sky_for(r.domain);
    EXPECT_EQ(sky ? fmt::format("{} {}", sky->mod_id, sky->day_length_ticks) : "none", r.want) << r.why;
    // Whatever is returned carries the domain that was asked for, not one taken from another
    // record.
    if (sky) {
      EXPECT_EQ(sky->domain, r.domain) << r.why;
    }
  }
}

// Each row registers one default sky and checks the keyframes, the start time and the cave fog
// that sky_for reads back.
TEST(SkyFor, ReadingBack) {
  struct Row {
    const char* why;
    std::string spec;  // the extra fields of S{...}
    std::string frames;
    float start_time;
    std::array<float, 3> fog;
  };
  // The rows show the values an absent field reads back as: exposure, tint, contrast, saturation
  // and gamma of 1, offset and stars of 0, a start time of 0.35 and fog of {0.05, 0.05, 0.06}. The
  // sort keeps equal times in list order, here the 0.1 keyframe before the 0.2 one. A start time
  // is wrapped into the day: -0.25 becomes 0.75 and 1.25 becomes 0.25, even though registration
  // files 1.5 unchanged.
  const std::vector<Row> rows = {
      {"sorted by time, equal times in their order",
       "keyframes = {K{time = 0.75}, K{time = 0.25, intensity = 0.1}, K{time = 0.5}, K{time = 0.25, intensity = 0.2}}",
       "[0.25 i0.1 sky0,0,0 e1 t1,1,1 o0,0,0 c1 s1 g1 st0][0.25 i0.2 sky0,0,0 e1 t1,1,1 o0,0,0 c1 s1 g1 st0]"
       "[0.5 i0 sky0,0,0 e1 t1,1,1 o0,0,0 c1 s1 g1 st0][0.75 i0 sky0,0,0 e1 t1,1,1 o0,0,0 c1 s1 g1 st0]",
       0.35F,
       {0.05F, 0.05F, 0.06F}},
      {"a start time below 0 wraps up",
       "start_time = -0.25",
       "[0 i0 sky0,0,0 e1 t1,1,1 o0,0,0 c1 s1 g1 st0]",
       0.75F,
       {0.05F, 0.05F, 0.06F}},
      {"a start time past the day wraps down",
       "start_time = 1.25",
       "[0 i0 sky0,0,0 e1 t1,1,1 o0,0,0 c1 s1 g1 st0]",
       0.25F,
       {0.05F, 0.05F, 0.06F}},
      {"a grade, its missing parts at their defaults, and the fog",
       "cave_fog = {0.1, 0.2, 0.3}, keyframes = {K{sky = {1, 2, 3}, grade = {exposure = 2, gamma = 0.5, tint = {0, 1, "
       "2}}, stars = 0.5}}",
       "[0 i0 sky1,2,3 e2 t0,1,2 o0,0,0 c1 s1 g0.5 st0.5]",
       0.35F,
       {0.1F, 0.2F, 0.3F}},
  };
  // A fresh VM per row, so each row reads back only its own sky.
  for (const Row& r : rows) {
    LuaVm vm = make_vm();
    load(vm, "m", std::string(HELPERS) + "game.register_sky(S{" + r.spec + "})");
    const auto sky = vm.sky_for(std::nullopt);
    ASSERT_TRUE(sky) << r.why;
    EXPECT_EQ(frames_of(*sky), r.frames) << r.why;
    // Exact float equality is intended: the wrapped values 0.75 and 0.25 are exact in binary.
    EXPECT_EQ(sky->start_time, r.start_time) << r.why;
    EXPECT_EQ(sky->cave_fog, r.fog) << r.why;
  }
}

// The record keeps the mod's own keyframe list, so changes made to it after registration are what
// gets read back, with no check run on them.
TEST(SkyFor, TheFiledListIsTheModsOwnSoLaterChangesAreRead) {
  LuaVm vm = make_vm();
  // Of the four entries added after registering, one is kept as it is, one is kept but clamped,
  // and two are dropped.
  load(vm, "m", std::string(HELPERS) + R"(
    local list = {K{time = 0.5}}
    game.register_sky(S{keyframes = list})
    list[2] = K{time = 0.25}
    list[3] = 'not a keyframe'
    list[4] = K{time = 0.75, sun = {1, 'two', 3}}
    list[5] = K{time = 0.9, stars = 5}
  )");
  const auto sky = vm.sky_for(std::nullopt);
  ASSERT_TRUE(sky);
  // The string entry and the keyframe whose `sun` holds 'two' are dropped, which leaves 0.5, 0.25
  // and 0.9.
  ASSERT_EQ(sky->keyframes.size(), 3U) << "what is not a keyframe, or no longer reads as one, is dropped";
  EXPECT_EQ(sky->keyframes[0].time, 0.25F);
  EXPECT_EQ(sky->keyframes[1].time, 0.5F);
  EXPECT_EQ(sky->keyframes[2].time, 0.9F);
  // Registration would refuse stars of 5, but reading back clamps it to 1 instead of dropping the
  // keyframe.
  EXPECT_EQ(sky->keyframes[2].stars, 1.0F) << "stars are clamped when read back";
}

// Returns the default sky first, then one sky per domain, sorted by the bytes of the domain id.
TEST(RegisteredSkies, DefaultFirstThenDomainsInByteOrder) {
  LuaVm vm = make_vm(2'000'000);
  // 'broken' has a colour whose reads never end, so it cannot be read back and must be left out
  // without stopping the others.
  load(vm, "a", std::string(HELPERS) + R"(
    game.register_sky(S{day_length_ticks = 10, domain = 'zeta'})
    game.register_sky(S{day_length_ticks = 11, domain = 'Zeta'})
    game.register_sky(S{day_length_ticks = 12, domain = 'broken', keyframes = {K{sky = setmetatable({}, {
      __len = function() return 3 end, __index = function() while true do end end})}}})
  )");
  load(vm, "b", std::string(HELPERS) + R"(
    game.register_sky(S{day_length_ticks = 20})
    game.register_sky(S{day_length_ticks = 21, domain = 'zeta'})
  )");
  // Mod a becomes a reference mod only after both loads, so registered_skies picks winners when it
  // is called, not when skies are filed.
  vm.reference_mods().insert("a");
  std::string got;
  for (const auto& sky : vm.registered_skies()) {
    got += fmt::format("{}:{}:{} ", sky.domain.value_or("-"), sky.mod_id, sky.day_length_ticks);
  }
  // 'Z' sorts before 'z' byte by byte, so "Zeta" comes first. For zeta, the ordinary mod b beats
  // the reference mod a, and a keeps "Zeta" because no other mod filed one.
  EXPECT_EQ(got, "-:b:20 Zeta:a:11 zeta:b:21 ") << "the unreadable sky is left out, the rest still read";
}

// domain_sky_of over the table `source` evaluates to, under the VM's budget.
std::string domain_sky(LuaVm& vm, const std::string& source, std::string_view function,
                       domain::DomainSky* out = nullptr) {
  // Holds "ok" or domain_sky_of's failure text. A raise inside the read instead surfaces through
  // read_armed's failure.
  std::string result;
  // read_armed runs the body with the VM's budget armed, so the table built by `source` and the
  // checks that walk it are both charged.
  auto read = vm.read_armed([&](lua_State* L) {
    // The helpers come first so that K and NONE exist when the `return` expression is evaluated.
    auto loaded = binding::load_text(L, std::string(HELPERS) + "return " + source, "=sky");
    if (!loaded) binding::raise(L, loaded.error());
    // Calls the loaded chunk with no arguments and keeps one result, the sky table, on top for
    // domain_sky_of to read.
    lua_call(L, 0, 1);
    // The function name is passed through only to prefix the messages, as the rows below show with
    // the two names.
    auto sky = domain_sky_of(L, -1, function);
    if (!sky) {
      result = sky.error();
      return;
    }
    result = "ok";
    // `out` is optional, so rows that only compare text pass nothing.
    if (out) *out = std::move(*sky);
  });
  // A raise, such as a budget or conversion error, shows up as "error: " and its text, which no
  // row expects.
  return read ? result : "error: " + read.error().text();
}

// The same rules as registration apply, but messages start with the caller's name. `domain` is
// refused here, and a keyframe that is not a table gets a message instead of raising.
TEST(DomainSkyOf, ChecksNamingTheFunction) {
  LuaVm vm = make_vm();
  struct Row {
    const char* why;
    std::string table;
    const char* function;
    std::string want;
  };
  // The last row passes because domain_sky_of never reads the day length or start time, so any
  // value in those fields is accepted.
  const std::vector<Row> rows = {
      {"no keyframes", "{keyframes = {}}", "set_domain_sky",
       "set_domain_sky: `keyframes` is empty; a sky with no colours has nothing to draw"},
      {"a domain key, all else valid", "{keyframes = {K()}, domain = 'x'}", "set_domain_sky",
       "set_domain_sky: a sky table here has no `domain`; the domain is the call's own argument"},
      {"a bad time, renamed", "{keyframes = {K{time = 2}}}", "set_domain_sky",
       "set_domain_sky: keyframe time must be 0..=1, got 2"},
      {"a grade, renamed", "{keyframes = {K{grade = {saturation = 5}}}}", "create_domain",
       "create_domain: `grade.saturation` must be 0..=4, got 5"},
      {"an unknown field", "{keyframes = {K()}, colour = 1}", "create_domain", "create_domain: unknown field `colour`"},
      {"no keyframes field", "{}", "create_domain", "create_domain: missing required field `keyframes`"},
      {"a keyframe that is no table", "{keyframes = {K(), 'dawn'}}", "set_domain_sky",
       "set_domain_sky: `keyframes` is a list of keyframe tables"},
      {"a bad cave fog, renamed", "{keyframes = {K()}, cave_fog = {1, 1}}", "set_domain_sky",
       "set_domain_sky: `cave_fog` must be three numbers, {r, g, b}; `b` is missing or not a number"},
      {"day length and start time are never read", "{keyframes = {K()}, day_length_ticks = 'x', start_time = {}}",
       "set_domain_sky", "ok"},
  };
  for (const Row& r : rows) EXPECT_EQ(domain_sky(vm, r.table, r.function), r.want) << r.why;

  // One DomainSky is reused by both calls below, which shows that the second call replaces the fog
  // rather than keeping it.
  domain::DomainSky sky;
  // The keyframes come back sorted by time. In the fog, the named r of 0.5 wins over position 1's
  // 0.
  ASSERT_EQ(domain_sky(vm, "{keyframes = {K{time = 0.75}, K{time = 0.25}}, cave_fog = {0, 0, 0, r = 0.5}}",
                       "set_domain_sky", &sky),
            "ok");
  ASSERT_EQ(sky.keyframes.size(), 2U);
  EXPECT_EQ(sky.keyframes[0].time, 0.25F);
  EXPECT_EQ(sky.keyframes[1].time, 0.75F);
  // The named channel is already within 0..1, so clamping leaves it at 0.5.
  EXPECT_EQ(sky.cave_fog, (std::array<float, 3>{0.5F, 0, 0}));
  // The fog from the previous call does not carry over: a sky given no fog gets the default.
  ASSERT_EQ(domain_sky(vm, "{keyframes = {K()}}", "set_domain_sky", &sky), "ok");
  EXPECT_EQ(sky.cave_fog, (std::array<float, 3>{0.05F, 0.05F, 0.06F})) << "a sky without fog gets the default";
}

// A sky no client could receive is refused: its table message would pass the frame limit.
TEST(DomainSkyOf, AtMostTheFramesOneTableMessageCarries) {
  // The budget also covers building a list of 13,797 keyframes in Lua.
  LuaVm vm = make_vm();
  // In the format string, doubled braces produce literal Lua braces, so n is the only value
  // inserted.
  const auto many = [](std::size_t n) {
    return fmt::format("(function() local t = {{}} for i = 1, {} do t[i] = K() end return {{keyframes = t}} end)()", n);
  };
  domain::DomainSky sky;
  // Exactly MAX_SKY_FRAMES is accepted and every keyframe is kept.
  EXPECT_EQ(domain_sky(vm, many(MAX_SKY_FRAMES), "set_domain_sky", &sky), "ok");
  EXPECT_EQ(sky.keyframes.size(), 13'796U);
  // One frame more is refused, and the message gives both the count and the limit.
  EXPECT_EQ(domain_sky(vm, many(MAX_SKY_FRAMES + 1), "set_domain_sky"),
            "set_domain_sky: `keyframes` holds 13797 keyframes; a sky table carries at most 13796");

  // The largest table of that many frames: every field at its longest encoding.
  proto::server::SkyTable table;
  // This half checks the limit against the wire format, not against the check itself.
  table.day_length = std::numeric_limits<std::uint32_t>::max();
  table.frames.resize(MAX_SKY_FRAMES);
  table.universal_position = {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min(),
                              std::numeric_limits<std::int64_t>::min()};
  // 13,796 frames at 76 bytes each is 1,048,496 bytes, which with the other fields still fits in
  // the message limit.
  EXPECT_LE(proto::encoded_size(proto::ServerMessage{table}), proto::MAX_MESSAGE);
  table.frames.resize(MAX_SKY_FRAMES + 1);
  // 13,797 frames is 1,048,572 bytes, so the other fields at their longest push the message past
  // the limit; MAX_SKY_FRAMES is therefore the largest count that fits.
  EXPECT_GT(proto::encoded_size(proto::ServerMessage{table}), proto::MAX_MESSAGE);
}

}  // namespace
}  // namespace vossik_core::script::lua_vm
