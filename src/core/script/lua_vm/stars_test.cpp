// The star functions over fakes: nothing before the seed, one shared catalogue per seed, the
// observer's origin chosen by the player's domain, and the clock of the sound object.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/domain.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/stars.hpp"
#include "core/script/lua_vm/test_support.hpp"
#include "core/sight.hpp"
#include "core/sky.hpp"
#include "core/sound.hpp"

namespace vossik_core::script::lua_vm {
namespace {

using testing::eval;
using testing::load;

// HEX_A is the player whom Eyes::gaze answers for. HEX_OTHER is a player it answers none for,
// which look_direction turns into nil.
#define HEX_A "00000000000000000000000000000000000000000000000000000000000000ab"
#define HEX_OTHER "00000000000000000000000000000000000000000000000000000000000000ac"
constexpr std::uint64_t SEED = 0x5eed;

// Player …ab looks along `look` from `domain`; nobody else is connected.
struct Eyes final : sight::Access {
  // The defaults look straight up along y from the overworld. Tests change both fields between
  // calls, and gaze reads them live.
  std::string domain = "overworld";
  std::array<float, 3> look{0, 1, 0};
  // The sight members other than gaze answer nothing useful. The star functions call only gaze.
  sight::LineOfSight line_of_sight(std::string_view, const std::array<double, 3>&,
                                   const std::array<double, 3>&) override {
    return sight::LineOfSight::NoWorld;
  }
  sight::Reading block_at(std::string_view, coords::BlockPos) override { return {}; }
  std::optional<sight::Surface> surface_at(std::string_view, std::int32_t, std::int32_t, std::int32_t, std::uint32_t,
                                           bool, bool) override {
    return std::nullopt;
  }
  sight::Sighting looking_at(const identity::PlayerUuid&) override { return {}; }
  std::optional<std::pair<std::string, std::array<float, 3>>> gaze(const identity::PlayerUuid& p) override {
    if (p.bytes[31] != 0xab) return std::nullopt;
    return std::make_pair(domain, look);
  }
};

// Maps a domain id to its own position. position_of answers none for any id not in `own`, which
// makes star_in_view fall back to the world's position.
struct Places final : domain::Access {
  std::map<std::string, domain::UniversalPos> own;
  std::optional<std::string> create(std::string_view, std::string_view) override { return std::nullopt; }
  std::optional<std::string> create_at(std::string_view, std::string_view,
                                       std::optional<domain::UniversalPos>) override {
    return std::nullopt;
  }
  std::optional<domain::UniversalPos> position_of(std::string_view id) override {
    const auto it = own.find(std::string(id));
    return it == own.end() ? std::nullopt : std::optional(it->second);
  }
  bool set_sky(std::string_view, std::optional<domain::DomainSky>) override { return false; }
  bool destroy(std::string_view) override { return false; }
  bool exists(std::string_view) override { return false; }
};

// time_of_day answers `time`, 0.6 by default, which the observer test expects once the clock is
// set. The other members do nothing.
struct Clock final : sound::Access {
  float time = 0.6F;
  std::uint32_t play(const sound::PlayRequest&) override { return 0; }
  std::uint32_t start_loop(const sound::LoopRequest&) override { return 0; }
  float time_of_day() override { return time; }
  std::optional<std::uint32_t> set_time_of_day(float) override { return std::nullopt; }
  std::uint32_t stop_loop(const sound::StopRequest&) override { return 0; }
};

// Loads two empty mods and sets sight and domain access, but no world seed and no sound object, so
// each test chooses when those appear.
struct Host {
  LuaVm vm = testing::make_vm();
  std::shared_ptr<Eyes> eyes = std::make_shared<Eyes>();
  std::shared_ptr<Places> places = std::make_shared<Places>();
  Host() {
    load(vm, "a", "");
    load(vm, "b", "");
    vm.set_sight_access(eyes);
    vm.set_domain_access(places);
  }
  // Runs in mod `a` unless told otherwise; the answer is eval's text, with strings quoted.
  std::string run(const std::string& source, const std::string& mod = "a") { return eval(vm, mod, source); }
  // The sighting star_in_view answers, as "id alignment" or "nil".
  std::string sighting() {
    // Lua's `and`/`or` turns a nil sighting into the string 'nil', so every answer is a quoted
    // string.
    return run("local s = game.star_in_view('" HEX_A "') return s and (s.id .. ' ' .. s.alignment) or 'nil'");
  }
};

// Computes the sighting natively, then formats it through a fresh VM. The number then goes through
// the same Lua number-to-text conversion as the script's `..`, and the two answers compare as
// equal strings. A nil sighting gives the quoted "nil" that eval returns.
std::string expected_sighting(const sky::UniversalPos& origin, const std::array<float, 3>& look, float time) {
  const auto catalog = sky::star_catalog(SEED);
  const auto seen = sky::star_in_view(catalog, origin, look, time);
  if (!seen) return "\"nil\"";
  LuaVm vm = testing::make_vm();
  load(vm, "x", "");
  return eval(
      vm, "x",
      "return " + std::to_string(seen->id) + " .. ' ' .. " + fmt::format("{}", static_cast<double>(seen->alignment)));
}

TEST(Stars, NothingBeforeTheSeedThenTheWholeCatalogue) {
  Host h;
  // Before set_world_seed, every seed-dependent function answers nil.
  EXPECT_EQ(h.run("return game.stars()"), "nil");
  EXPECT_EQ(h.run("return game.world_position()"), "nil");
  EXPECT_EQ(h.run("return game.star_in_view('" HEX_A "')"), "nil");
  h.vm.set_world_seed(SEED);
  const auto catalog = sky::star_catalog(SEED);
  // The catalogue length is pinned at 2048. Index 2048 is the last entry, compared below with
  // catalog.back().
  EXPECT_EQ(h.run("return #game.stars()"), "2048");
  EXPECT_EQ(h.run("local s = game.stars()[2048] return s.id .. ' ' .. s.x .. ' ' .. s.z"),
            fmt::format("\"{} {} {}\"", catalog.back().id, catalog.back().position.x, catalog.back().position.z));
  const sky::UniversalPos world = sky::world_position(SEED);
  EXPECT_EQ(h.run("local p = game.world_position() return p.x .. ' ' .. p.y .. ' ' .. p.z"),
            fmt::format("\"{} {} {}\"", world.x, world.y, world.z));
}

TEST(Stars, TheCatalogueIsSharedUntilTheSeedChanges) {
  LuaVm vm = testing::make_vm();
  load(vm, "a", "");
  vm.set_world_seed(SEED);
  lua_State* L = vm.lua();
  // The test inspects the cache that the closures share by reading the StarHost straight from the
  // registry under its key.
  lua_getfield(L, LUA_REGISTRYINDEX, "vossik.star_host");
  const StarHost host = binding::object_at<StarHost>(L, -1);
  lua_pop(L, 1);
  ASSERT_EQ(eval(vm, "a", "return #game.stars()"), "2048");
  // `first` keeps the first catalogue alive. Its address therefore cannot be reused by a rebuilt
  // vector, and pointer equality below really means no rebuild happened.
  const Catalog first = host.cache->built->second;
  ASSERT_EQ(eval(vm, "a", "return #game.stars()"), "2048");
  EXPECT_EQ(host.cache->built->second, first) << "the same seed shares the catalogue";
  // After the seed changes, the next call must rebuild. The check compares the first star's x with
  // a natively built catalogue for the new seed.
  vm.set_world_seed(SEED + 1);
  ASSERT_EQ(eval(vm, "a", "return game.stars()[1].x"), std::to_string(sky::star_catalog(SEED + 1)[0].position.x));
  EXPECT_NE(host.cache->built->second, first) << "a new seed builds again";
  EXPECT_EQ(host.cache->built->first, SEED + 1);
}

TEST(Stars, TheObserverStandsWhereItsDomainSitsAtTheSoundClocksTime) {
  Host h;
  h.vm.set_world_seed(SEED);
  // A tilted look direction, so the sighting depends on the origin and the time rather than on
  // looking straight up.
  h.eyes->look = {0.3F, 0.8F, -0.52F};
  // Step one: no sound object, so time 0, and the overworld, which has no own place in Places, so
  // the world's position.
  EXPECT_EQ(h.sighting(), expected_sighting(sky::world_position(SEED), h.eyes->look, 0))
      << "the overworld, and no sound object: time 0";
  auto clock = std::make_shared<Clock>();
  h.vm.set_sound_access(clock);
  // Step two: the clock answers 0.6 and the origin is unchanged.
  EXPECT_EQ(h.sighting(), expected_sighting(sky::world_position(SEED), h.eyes->look, 0.6F));
  h.eyes->domain = "m:moon/1";
  // Step three: a domain with its own place makes that place the origin.
  h.places->own["m:moon/1"] = domain::UniversalPos{900'000'000'000'000, -5, 7};
  EXPECT_EQ(h.sighting(), expected_sighting(sky::UniversalPos{900'000'000'000'000, -5, 7}, h.eyes->look, 0.6F));
  // Step four: a domain that is not in Places falls back to the world's position.
  h.eyes->domain = "m:cave";
  EXPECT_EQ(h.sighting(), expected_sighting(sky::world_position(SEED), h.eyes->look, 0.6F))
      << "a domain without its own place";
}

TEST(Stars, LookDirectionIsTheGazeOfAConnectedPlayer) {
  // No world seed is set here; look_direction needs only the sight slot.
  Host h;
  h.eyes->look = {0, 0.5F, -1};
  h.eyes->domain = "m:cave";
  EXPECT_EQ(
      h.run("local d = game.look_direction('" HEX_A "') return d.x .. ' ' .. d.y .. ' ' .. d.z .. ' ' .. d.domain"),
      "\"0.0 0.5 -1.0 m:cave\"");
  // A player for whom gaze answers none gets nil. Text that is not a player id raises, and the
  // test matches part of its message.
  EXPECT_EQ(h.run("return game.look_direction('" HEX_OTHER "')"), "nil");
  EXPECT_NE(h.run("return game.look_direction('no')").find("look_direction takes a player UUID in hex"),
            std::string::npos);
}

}  // namespace
}  // namespace vossik_core::script::lua_vm
