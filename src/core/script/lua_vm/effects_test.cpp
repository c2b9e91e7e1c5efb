// The effect and sound functions of the `game` table, each through a recording access
// object: what they read, the defaults and clamps they apply, the texts they raise, and
// their answers with and without an object in the slot.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/atmosphere/access.hpp"
#include "core/particle/access.hpp"
#include "core/script/lua_vm/test_support.hpp"
#include "core/sound.hpp"

namespace vossik_core::script::lua_vm {
namespace {

using testing::eval;
using testing::load;
using testing::make_vm;

// Sixty-four hex characters with "01" in front. The cases expect this text to parse to
// EFFECTS_PLAYER, and they expect a 63-character string to be refused, so the length matters.
const std::string UUID = std::string("01") + std::string(62, '0');
// The one player the recording Atmosphere answers true for. Each of its setters compares against
// this value, so a well-formed UUID of all zeros comes back false in the Lua call.
const identity::PlayerUuid EFFECTS_PLAYER{{1}};

// Records every burst and badge request in arrival order and answers `answer`. The Lua functions
// hand that number back as their result, which is why the cases expect "3".
class Particles final : public particle::Access {
 public:
  std::uint32_t emit(const particle::ParticleRequest& r) override {
    // The request is copied into the vector, so a case can read the request after the call has
    // returned.
    bursts.push_back(r);
    return answer;
  }
  std::uint32_t show_over(const particle::BadgeRequest& r) override {
    badges.push_back(r);
    return answer;
  }
  std::vector<particle::ParticleRequest> bursts;
  std::vector<particle::BadgeRequest> badges;
  // The count both emit and show_over report. Cases compare the text "3" against it.
  std::uint32_t answer = 3;
};

// Keeps the last value each setter got and the order of the setter calls. `calls` lets a case
// check that the cloud grid is sent before the cloud state. A nil from Lua arrives as nullopt and
// overwrites whatever was stored before.
class Atmosphere final : public atmosphere::Access {
 public:
  bool set_sky_modifier(const identity::PlayerUuid& p, const std::optional<atmosphere::SkyModifier>& v) override {
    calls.push_back("sky");
    modifier = v;
    // The boolean that game.set_sky_modifier returns. It is true only when the player equals
    // EFFECTS_PLAYER.
    return p == EFFECTS_PLAYER;
  }
  // Flash and lightning both answer `told`, so either call returns "2" in Lua.
  std::uint32_t flash(const atmosphere::FlashRequest& r) override {
    flashes.push_back(r);
    return told;
  }
  std::uint32_t lightning(const lightning::LightningRequest& r) override {
    bolts.push_back(r);
    return told;
  }
  bool set_precipitation(const identity::PlayerUuid& p, const std::optional<atmosphere::Precipitation>& v) override {
    calls.push_back("precipitation");
    precipitation = v;
    return p == EFFECTS_PLAYER;
  }
  bool set_rainbow(const identity::PlayerUuid& p, const std::optional<atmosphere::Rainbow>& v) override {
    calls.push_back("rainbow");
    rainbow = v;
    return p == EFFECTS_PLAYER;
  }
  bool set_clouds(const identity::PlayerUuid& p, const std::optional<atmosphere::Clouds>& v) override {
    calls.push_back("clouds");
    clouds = v;
    return p == EFFECTS_PLAYER;
  }
  // The grid is taken by value and moved into `map`. A nullopt here is how set_clouds clears the
  // grid.
  bool set_cloud_map(const identity::PlayerUuid& p, std::optional<atmosphere::CloudMap> v) override {
    calls.push_back("map");
    map = std::move(v);
    return p == EFFECTS_PLAYER;
  }
  // Setter names in call order, such as "map" before "clouds". A case clears this vector before a
  // call whose order it checks.
  std::vector<std::string> calls;
  std::optional<atmosphere::SkyModifier> modifier;
  std::optional<atmosphere::Precipitation> precipitation;
  std::optional<atmosphere::Rainbow> rainbow;
  std::optional<atmosphere::Clouds> clouds;
  std::optional<atmosphere::CloudMap> map;
  std::vector<atmosphere::FlashRequest> flashes;
  std::vector<lightning::LightningRequest> bolts;
  // The count that flash and lightning report.
  std::uint32_t told = 2;
};

// Each sound request answers its own number: play 4, start_loop 5 and stop_loop 6. The Lua result
// therefore shows which method was reached. The clock counts `tick` within a day of `day_length`
// ticks.
class Sounds final : public sound::Access {
 public:
  std::uint32_t play(const sound::PlayRequest& r) override {
    plays.push_back(r);
    return 4;
  }
  std::uint32_t start_loop(const sound::LoopRequest& r) override {
    loops.push_back(r);
    return 5;
  }
  float time_of_day() override {
    // The fraction of the day elapsed. For example, tick 6000 of 24000 reads 0.25. A day length of
    // zero reads 0.0 and avoids dividing by zero.
    return day_length == 0 ? 0.0F : static_cast<float>(tick) / static_cast<float>(day_length);
  }
  std::optional<std::uint32_t> set_time_of_day(float fraction) override {
    // With no day there is no clock to set. The nullopt reaches Lua as false.
    if (day_length == 0) return std::nullopt;
    // fmod keeps the sign of `fraction`, so -0.25 stays -0.25 here. The next line shifts it to
    // 0.75, which becomes tick 18000. Likewise 1.25 becomes 0.25 and then tick 6000.
    double part = std::fmod(static_cast<double>(fraction), 1.0);
    if (part < 0) part += 1.0;
    // `part` is below 1, but adding 1.0 to a tiny negative can round to exactly 1.0. The modulo
    // folds that product of 24000 back to tick 0.
    tick = static_cast<std::uint64_t>(part * day_length) % day_length;
    // Any value here makes the Lua call return true.
    return 3;
  }
  std::uint32_t stop_loop(const sound::StopRequest& r) override {
    stops.push_back(r);
    return 6;
  }
  std::vector<sound::PlayRequest> plays;
  std::vector<sound::LoopRequest> loops;
  std::vector<sound::StopRequest> stops;
  // With 24000 ticks a day, fraction 0.5 lands on tick 12000.
  std::uint32_t day_length = 24000;
  std::uint64_t tick = 0;
};

// A host with mod `m` loaded (its entry script `source`) and the three recording objects.
struct EffectsHost {
  // The mod's entry script runs in `load` before any access object is installed. Registrations
  // made at load are kept in the VM, as registered_sounds shows later.
  explicit EffectsHost(const std::string& source = "") : vm(make_vm()) {
    load(vm, "m", source);
    vm.set_particle_access(particles);
    vm.set_atmosphere_access(atmosphere);
    vm.set_sound_access(sounds);
  }
  // Returns the Lua value as text. Numbers come back as "3" or "0.0", booleans as "true", and
  // strings inside double quotes.
  std::string run(const std::string& lua) { return eval(vm, "m", lua); }
  // The error a call raises, caught by pcall, or "no error".
  std::string error_of(const std::string& call) {
    // The call runs inside a pcall, so a raised error comes back as a value instead of failing the
    // case. Its message therefore comes back quoted.
    return run("local ok, e = pcall(function() " + call + " end) if ok then return 'no error' end return e");
  }
  LuaVm vm;
  // The host and the VM share each recording object. The case reads what the VM's calls recorded
  // through these pointers.
  std::shared_ptr<Particles> particles = std::make_shared<Particles>();
  std::shared_ptr<Atmosphere> atmosphere = std::make_shared<Atmosphere>();
  std::shared_ptr<Sounds> sounds = std::make_shared<Sounds>();
};

// Only call texts go through this function, never the expected messages, because those contain the
// word "UUID" themselves. The search resumes at the replacement, which holds only quotes and
// digits, so the loop ends.
std::string with_uuid(std::string text) {
  for (std::size_t at = text.find("UUID"); at != std::string::npos; at = text.find("UUID", at)) {
    text.replace(at, 4, "'" + UUID + "'");
  }
  return text;
}

// Every call below must be refused before its access object is reached. The checks after the loop
// confirm that no setter, burst, badge, flash, bolt or sound was recorded.
TEST(EffectFunctions, EveryRefusalRaisesItsText) {
  EffectsHost host;
  struct Case {
    std::string call;
    std::string text;
  };
  // One character short of the 64 a UUID takes, so it is refused and echoed back in the message.
  const std::string p63 = std::string(63, 'a');
  // The loop id limit counts the qualified id. 127 'r' become "m:" plus 127, which is 129 bytes,
  // and the 4096-byte stop id becomes 4098. A map size of 1000 or -3 raises the same range text as
  // 0 or 17, not a conversion error.
  const Case cases[] = {
      {"game.set_sky_modifier(UUID, { light_floor = 1.5 })",
       "game.set_sky_modifier: `light_floor` is a number from 0 to 1, the least the frame is lit at"},
      {"game.set_sky_modifier(UUID, { light_floor = -0.1 })",
       "game.set_sky_modifier: `light_floor` is a number from 0 to 1, the least the frame is lit at"},
      {"game.set_sky_modifier(UUID, { light_floor = 0/0 })",
       "game.set_sky_modifier: `light_floor` is a number from 0 to 1, the least the frame is lit at"},
      {"game.set_sky_modifier(UUID, { stars = 'bright' })",
       "game.set_sky_modifier: `stars` is a number from 0 to 1, the brightness of the stars"},
      {"game.set_sky_modifier('" + std::string(63, 'a') + "', {})",
       "set_sky_modifier takes a player UUID in hex, as a hook event reports one"},
      {"game.set_precipitation('x', nil)", "set_precipitation takes a player UUID in hex, as a hook event reports one"},
      {"game.set_precipitation(UUID, { colour = 'red' })", "set_precipitation: `colour` is a table { r, g, b, a }"},
      {"game.set_rainbow(42, nil)", "set_rainbow takes a player UUID in hex, as a hook event reports one, not integer"},
      {"game.set_rainbow(UUID, true)", "set_rainbow takes { intensity, ease_ticks? }, or nil for none, not boolean"},
      {"game.set_rainbow(UUID, { ease_ticks = 10 })",
       "set_rainbow needs `intensity`, a number from 0 to 1 (nil for no rainbow)"},
      {"game.set_rainbow(UUID, { 0.8 })", "set_rainbow takes named fields, `{ intensity = 0.8 }`, not a list"},
      {"game.set_rainbow(UUID, { intensity = 1, colour = 2 })",
       "set_rainbow: unknown field `colour`. The fields are [\"intensity\", \"ease_ticks\"]."},
      {"game.set_rainbow(UUID, { intensity = '1' })", "set_rainbow: `intensity` must be a number, not string"},
      {"game.set_clouds(UUID, { colour = 1 })",
       "set_clouds: unknown field `colour`. The fields are [\"cover\", \"darkness\", \"base\", \"ease_ticks\", "
       "\"map\", \"stratocumulus\", \"altocumulus\", \"cumulonimbus\"]."},
      {"game.set_clouds(UUID, { map = { origin = {x=0,z=0}, size = 4, cell = 8, cover = {1,1,1,1,1,1,1,1,1,1,1,1,1,1,1}, "
       "darkness = {} } })",
       "set_clouds: `map.cover` holds 15 values for a 4 x 4 grid, which wants 16"},
      {"game.set_clouds(UUID, { map = { origin = {x=0,z=0}, size = 0, cell = 8, cover = {}, darkness = {} } })",
       "set_clouds: `map.size` is 1..=16, got 0"},
      {"game.set_clouds(UUID, { map = { origin = {x=0,z=0}, size = 17, cell = 8, cover = {}, darkness = {} } })",
       "set_clouds: `map.size` is 1..=16, got 17"},
      // Past a byte and below zero: the same text, not the conversion's.
      {"game.set_clouds(UUID, { map = { origin = {x=0,z=0}, size = 1000, cell = 8, cover = {}, darkness = {} } })",
       "set_clouds: `map.size` is 1..=16, got 1000"},
      {"game.set_clouds(UUID, { map = { origin = {x=0,z=0}, size = -3, cell = 8, cover = {}, darkness = {} } })",
       "set_clouds: `map.size` is 1..=16, got -3"},
      {"game.set_clouds(UUID, { map = { origin = {x=0,z=0}, size = 1, cell = 0, cover = {0}, darkness = {0} } })",
       "set_clouds: `map.cell` is how many blocks a cell covers, got 0"},
      {"game.set_clouds(UUID, { map = { origin = {x=0,z=0}, size = 1, cell = 1, cover = {0}, darkness = {0}, "
       "fog = 1 } })",
       "set_clouds: unknown field `fog` in `map`. The fields are [\"origin\", \"cell\", \"size\", \"cover\", "
       "\"darkness\", \"stratocumulus\", \"altocumulus\", \"cumulonimbus\"]."},
      {"game.flash({})", "flash needs a `pos` table"},
      {"game.flash({ pos = { x = 0, y = 0, z = 0 }, player = 'nobody' })",
       "flash: `player` is a player's UUID in hex, not `nobody`"},
      {"game.lightning({ to = { x = 0, y = 0, z = 0 } })", "lightning needs a `from` table"},
      {"game.lightning({ from = { x = 0, y = 0, z = 0 } })", "lightning needs a `to` table"},
      {"game.lightning({ from = { x = 0, y = 0, z = 0, domain = 'a' }, to = { x = 0, y = 0, z = 0, domain = 'b' } })",
       "lightning: `from` is in `a` and `to` in `b`; a bolt is in one domain"},
      {"game.lightning({ from = { x = 0, y = 0, z = 0 }, to = { x = 0, y = 0, z = 0 }, seed = 1.5 })",
       "a seed must be a whole number, not 1.5"},
      {"game.lightning({ from = { x = 0, y = 0, z = 0 }, to = { x = 0, y = 0, z = 0 }, seed = '7' })",
       "a seed must be an integer, not string"},
      {"game.emit_particles({})", "emit_particles needs a `pos` table"},
      {"game.emit_particles({ pos = { x = 0, y = 0, z = 0 }, colour = 'red' })",
       "emit_particles: `colour` is a table { r, g, b, a }"},
      {"game.emit_particles({ pos = { x = 0, y = 0, z = 0 }, velocity = 3 })",
       "emit_particles: `velocity` is a table { x, y, z }"},
      {"game.emit_particles({ pos = { x = 0, y = 0, z = 0 }, player = '" + p63 + "' })",
       "emit_particles: `player` is a player's UUID in hex, not `" + p63 + "`"},
      {"game.show_over(1, { picture = string.rep('0', 64), colour = 5 })",
       "show_over: `colour` is a table { r, g, b, a }"},
      {"game.show_over(1, { picture = string.rep('0', 64), player = 'x' })",
       "show_over: `player` is a player's UUID in hex, not `x`"},
      {"game.play_sound({ sound = 's', pos = { x = 0, y = 0, z = 0 }, entity = 2.5 })",
       "an entity id must be a whole number, not 2.5"},
      {"game.play_sound({ sound = 's', pos = { x = 0, y = 0, z = 0 }, entity = 'e' })",
       "an entity id must be an integer, not string"},
      {"game.play_sound({ sound = 's', pos = { x = 0, y = 0, z = 0 }, player = 'p' })",
       "play_sound: `player` is a player's UUID in hex, not `p`"},
      {"game.cue({ cue = 'engine:jump', pos = { x = 0, y = 0, z = 0 } })",
       "`engine:jump` is the engine's to emit; a mod may bind a sound to it but not raise it"},
      {"game.play_loop({ id = 'other:rain', sound = 's' })",
       "mod `m` may not register into namespace `other`: a mod owns only its own id as a namespace"},
      {"game.stop_loop(42)", "stop_loop takes the loop's id, or a table with `id`, `fade_ticks` and `player`"},
      {"game.stop_loop()", "stop_loop takes the loop's id, or a table with `id`, `fade_ticks` and `player`"},
      {"game.stop_loop({ id = 'rain', player = 'q' })", "stop_loop: `player` is a player's UUID in hex, not `q`"},
      {"game.play_loop({ id = 'rain', sound = 's', player = 'q' })",
       "play_loop: `player` is a player's UUID in hex, not `q`"},
      {"game.play_loop({ id = string.rep('r', 127), sound = 's' })",
       "play_loop: a loop id holds at most 128 bytes, and this one holds 129"},
      {"game.stop_loop(string.rep('r', 4096))", "stop_loop: a loop id holds at most 128 bytes, and this one holds 4098"},
      {"game.set_time_of_day(0/0)", "set_time_of_day: the time is 0..1, midnight to midnight, and not a NaN"},
      {"game.set_time_of_day(math.huge)", "set_time_of_day: the time is 0..1, midnight to midnight, and not a NaN"},
      {"game.register_sound({ id = 'other:ping', file = 'a.ogg' })",
       "mod `m` may not register into namespace `other`: a mod owns only its own id as a namespace"},
  };
  for (const auto& c : cases) {
    // The expected text is wrapped in quotes because error_of returns the Lua string as eval
    // renders strings.
    EXPECT_EQ(host.error_of(with_uuid(c.call)), "\"" + c.text + "\"") << c.call;
  }
  // Nothing reached the object even though many cases named a well-formed player. This shows
  // validation finishes before any setter runs.
  EXPECT_TRUE(host.atmosphere->calls.empty()) << "nothing reached the object";
  EXPECT_TRUE(host.atmosphere->flashes.empty() && host.atmosphere->bolts.empty());
  EXPECT_TRUE(host.particles->bursts.empty() && host.particles->badges.empty());
  EXPECT_TRUE(host.sounds->plays.empty() && host.sounds->loops.empty() && host.sounds->stops.empty());
}

// The VM gets no access objects at all. Each function still checks its arguments, as the last two
// cases show. The answers then fall back to 0 for counts, false for setters and 0.0 for the clock.
TEST(EffectFunctions, WithEmptySlotsArgumentsAreStillCheckedAndTheAnswersAreEmpty) {
  LuaVm vm = make_vm();
  load(vm, "m", "");
  struct Case {
    const char* call;
    const char* answer;
  };
  // 126 'l' plus "m:" make 128 bytes, exactly the loop id limit, so this id is accepted where 127
  // is refused.
  const Case cases[] = {
      {"return game.emit_particles({ pos = { x = 0, y = 0, z = 0 } })", "0"},
      {"return game.show_over(1, { picture = string.rep('0', 64) })", "0"},
      {"return game.set_sky_modifier(UUID, {})", "false"},
      {"return game.set_precipitation(UUID, nil)", "false"},
      {"return game.set_rainbow(UUID, { intensity = 1 })", "false"},
      {"return game.set_clouds(UUID, { cover = 1 })", "false"},
      {"return game.flash({ pos = { x = 0, y = 0, z = 0 } })", "0"},
      {"return game.lightning({ from = { x = 0, y = 0, z = 0 }, to = { x = 1, y = 0, z = 0 } })", "0"},
      {"return game.play_sound({ sound = 's', pos = { x = 0, y = 0, z = 0 } })", "0"},
      {"return game.play_loop({ id = 'l', sound = 's' })", "0"},
      {"return game.stop_loop('l')", "0"},
      {"return game.play_loop({ id = string.rep('l', 126), sound = 's' })", "0"},  // the longest id
      {"return game.time_of_day()", "0.0"},
      {"return game.set_time_of_day(0.5)", "false"},
      {"return select(2, pcall(game.flash, {}))", "\"flash needs a `pos` table\""},
      {"return select(2, pcall(game.set_time_of_day, 0/0))",
       "\"set_time_of_day: the time is 0..1, midnight to midnight, and not a NaN\""},
  };
  // The UUID in the setter calls is well-formed. The false answers come from the empty slot, not
  // from a bad player.
  for (const auto& c : cases) EXPECT_EQ(eval(vm, "m", with_uuid(c.call)), c.answer) << c.call;
}

// A bare position gives count 8, white and opaque colour, size 0.1, lifetime 1 and collide on. The
// domain is "overworld", the radius 32 and there is no player.
TEST(ParticleFunctions, ABurstTakesItsDefaultsAndClampsAndAnswersTheCount) {
  EffectsHost host;
  EXPECT_EQ(host.run("return game.emit_particles({ pos = { x = 0, y = 0, z = 0 } })"), "3");
  ASSERT_EQ(host.particles->bursts.size(), 1u);
  const particle::ParticleRequest& plain = host.particles->bursts[0];
  // Fields not set here keep Burst's own defaults. The recorded burst must equal them, for
  // instance zero velocity and gravity.
  particle::Burst want;
  want.count = 8;
  want.colour = {255, 255, 255, 255};
  want.size = 0.1F;
  want.lifetime = 1;
  want.collide = true;
  EXPECT_EQ(plain.burst, want);
  EXPECT_EQ(plain.domain, "overworld");
  EXPECT_EQ(plain.radius, 32);
  EXPECT_EQ(plain.player, std::nullopt);

  struct Case {
    const char* fields;
    void (*expect)(const particle::ParticleRequest&);
  };
  // Count is clamped to 0..256, whether 1000, 70000 or -5 is given.
  const Case cases[] = {
      {"count = 1000", [](const particle::ParticleRequest& r) { EXPECT_EQ(r.burst.count, 256); }},
      {"count = -5", [](const particle::ParticleRequest& r) { EXPECT_EQ(r.burst.count, 0); }},
      {"count = 70000", [](const particle::ParticleRequest& r) { EXPECT_EQ(r.burst.count, 256); }},
      {"colour = { r = 0.5 }",
       [](const particle::ParticleRequest& r) {
         // A named r of 0.5 becomes byte 127. The channels not named stay at 255.
         EXPECT_EQ(r.burst.colour, (std::array<std::uint8_t, 4>{127, 255, 255, 255}));
       }},
      {"colour = { 0.1, 0.2, 0.3 }",
       [](const particle::ParticleRequest& r) {
         // List entries are ignored for a particle colour because colour_bytes_of reads only the
         // named channels. The burst stays white.
         EXPECT_EQ(r.burst.colour, (std::array<std::uint8_t, 4>{255, 255, 255, 255}));
       }},
      {"colour = { r = 0/0, a = 2 }",
       [](const particle::ParticleRequest& r) {
         // A NaN channel falls back to 255, and an alpha above 1 caps at 255.
         EXPECT_EQ(r.burst.colour, (std::array<std::uint8_t, 4>{255, 255, 255, 255}));
       }},
      {"velocity = { x = 100 }, area = { y = -3 }, gravity = -100",
       [](const particle::ParticleRequest& r) {
         // Velocity components are clamped to ±64, and missing components are 0.
         EXPECT_EQ(r.burst.velocity, (std::array<float, 3>{64, 0, 0}));
         // A negative area extent is raised to 0.
         EXPECT_EQ(r.burst.area, (std::array<float, 3>{0, 0, 0}));
         // Gravity is clamped to ±64.
         EXPECT_EQ(r.burst.gravity, -64);
       }},
      {"size = math.huge, radius = 500",
       [](const particle::ParticleRequest& r) {
         // An infinite size is not clamped to a maximum. It falls back to the 0.1 default.
         EXPECT_EQ(r.burst.size, 0.1F);
         // The radius caps at 128.
         EXPECT_EQ(r.radius, 128);
       }},
      {"collide = false, texture = string.rep('ab', 32), player = UUID",
       [](const particle::ParticleRequest& r) {
         EXPECT_FALSE(r.burst.collide);
         // 64 hex characters ('ab' 32 times) decode to 32 bytes, so index 31 is the last byte.
         ASSERT_TRUE(r.burst.texture);
         EXPECT_EQ((*r.burst.texture)[31], 0xAB);
         EXPECT_EQ(r.player, EFFECTS_PLAYER);
       }},
  };
  // Each case also passes x = 1/0 and an empty domain. The checks after the call expect x read as
  // 0 and the domain defaulted to "overworld".
  for (const auto& c : cases) {
    host.particles->bursts.clear();
    EXPECT_EQ(
        host.run(with_uuid(std::string("return game.emit_particles({ pos = { x = 1/0, y = 2, z = 3, domain = '' }, ") +
                           c.fields + " })")),
        "3")
        << c.fields;
    ASSERT_EQ(host.particles->bursts.size(), 1u) << c.fields;
    const auto& r = host.particles->bursts[0];
    EXPECT_EQ(r.burst.position, (std::array<double, 3>{0, 2, 3})) << c.fields;
    EXPECT_EQ(r.domain, "overworld") << c.fields;
    c.expect(r);
  }
}

// A badge defaults to count 1, 2 seconds, size 0.4, white colour and radius 32. The picture '01'
// repeated 32 times decodes so that its first byte is 1.
TEST(ParticleFunctions, ABadgeTakesItsDefaultsAndCapsItsIcons) {
  EffectsHost host;
  const std::string picture = "picture = string.rep('01', 32)";
  EXPECT_EQ(host.run("return game.show_over(7, { " + picture + " })"), "3");
  ASSERT_EQ(host.particles->badges.size(), 1u);
  const particle::BadgeRequest& b = host.particles->badges[0];
  EXPECT_EQ(b.badge.entity, 7u);
  EXPECT_EQ(b.badge.count, 1);
  EXPECT_EQ(b.badge.seconds, 2);
  EXPECT_EQ(b.badge.size, 0.4F);
  EXPECT_EQ(b.badge.colour, (std::array<std::uint8_t, 4>{255, 255, 255, 255}));
  EXPECT_EQ(b.badge.picture[0], 1);
  EXPECT_EQ(b.radius, 32);
  // The icon count is clamped to 0..16, from 100, 300 or -3. On each pass a NaN `seconds` falls
  // back to 2 and `size` 9 caps at 4. The entity 7.0 is accepted as the whole number 7.
  for (const auto& [given, icons] : {std::pair{"0", 0}, {"100", 16}, {"-3", 0}, {"300", 16}}) {
    host.particles->badges.clear();
    host.run("return game.show_over(7.0, { " + picture + ", count = " + given + ", seconds = 0/0, size = 9 })");
    ASSERT_EQ(host.particles->badges.size(), 1u) << given;
    EXPECT_EQ(host.particles->badges[0].badge.count, icons) << given;
    EXPECT_EQ(host.particles->badges[0].badge.seconds, 2) << given;
    EXPECT_EQ(host.particles->badges[0].badge.size, 4) << given;
  }
}

TEST(AtmosphereFunctions, ASkyModifierIsReadWithItsDefaults) {
  EffectsHost host;
  struct Case {
    const char* table;
    atmosphere::SkyModifier want;
  };
  // Arguments in the field order of SkyModifier: intensity, sky colour, sky mix, fog, saturation,
  // stars, light floor and ease ticks.
  const auto m = [](float intensity, std::array<float, 3> sky, float mix, float fog, float sat,
                    std::optional<float> stars, std::optional<float> floor, std::uint32_t ease) {
    return atmosphere::SkyModifier{intensity, sky, mix, fog, sat, stars, floor, ease};
  };
  // The sky mix defaults to 1 when a `sky` colour is given and to 0 otherwise. grade.saturation
  // wins over the top-level saturation, and a `grade` table without it gives 1. Intensity caps at
  // 2, fog floors at 0.05, ease ticks cap at 2400 and saturation caps at 4. Infinities fall back
  // to the defaults, stars cap at 1, and NaN stars mean none.
  const Case cases[] = {
      {"{}", m(1, {0, 0, 0}, 0, 1, 1, std::nullopt, std::nullopt, 0)},
      {"{ sky = { 0.55, 0.58, 0.62 } }", m(1, {0.55F, 0.58F, 0.62F}, 1, 1, 1, std::nullopt, std::nullopt, 0)},
      {"{ sky = { r = 0.5 } }", m(1, {0.5F, 0, 0}, 1, 1, 1, std::nullopt, std::nullopt, 0)},
      {"{ sky = { r = 0.5 }, sky_mix = 0.3 }", m(1, {0.5F, 0, 0}, 0.3F, 1, 1, std::nullopt, std::nullopt, 0)},
      {"{ grade = { saturation = 2 }, saturation = 3 }", m(1, {0, 0, 0}, 0, 1, 2, std::nullopt, std::nullopt, 0)},
      {"{ grade = {}, saturation = 3 }", m(1, {0, 0, 0}, 0, 1, 1, std::nullopt, std::nullopt, 0)},
      {"{ saturation = 9 }", m(1, {0, 0, 0}, 0, 1, 4, std::nullopt, std::nullopt, 0)},
      {"{ intensity = 5, fog_distance = 0, ease_ticks = 5000 }",
       m(2, {0, 0, 0}, 0, 0.05F, 1, std::nullopt, std::nullopt, 2400)},
      {"{ intensity = math.huge, fog_distance = -math.huge }", m(1, {0, 0, 0}, 0, 1, 1, std::nullopt, std::nullopt, 0)},
      {"{ stars = 3, light_floor = 0 }", m(1, {0, 0, 0}, 0, 1, 1, 1, 0, 0)},
      {"{ stars = 0 }", m(1, {0, 0, 0}, 0, 1, 1, 0, std::nullopt, 0)},
      {"{ stars = 0/0 }", m(1, {0, 0, 0}, 0, 1, 1, std::nullopt, std::nullopt, 0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host.run(with_uuid(std::string("return game.set_sky_modifier(UUID, ") + c.table + ")")), "true")
        << c.table;
    EXPECT_EQ(host.atmosphere->modifier, c.want) << c.table;
  }
  // Nil reaches the object as nullopt, clearing the modifier, and the call still answers the
  // object's true.
  EXPECT_EQ(host.run(with_uuid("return game.set_sky_modifier(UUID, nil)")), "true");
  EXPECT_EQ(host.atmosphere->modifier, std::nullopt) << "nil clears";
  // A valid UUID that is not EFFECTS_PLAYER makes the object answer false.
  EXPECT_EQ(host.run("return game.set_sky_modifier(string.rep('0', 64), {})"), "false") << "an offline player";
}

// An empty precipitation table gives rate 0, 16 above, a fall of {0, -16, 0} and an area of {16,
// 3, 16}. The rest is the particle burst defaults with count 0.
TEST(AtmosphereFunctions, PrecipitationRainbowAndCloudsAreReadAsGiven) {
  EffectsHost host;
  EXPECT_EQ(host.run(with_uuid("return game.set_precipitation(UUID, {})")), "true");
  ASSERT_TRUE(host.atmosphere->precipitation);
  const auto& p = *host.atmosphere->precipitation;
  EXPECT_EQ(p.rate, 0);
  EXPECT_EQ(p.above, 16);
  EXPECT_EQ(p.burst.velocity, (std::array<float, 3>{0, -16, 0}));
  EXPECT_EQ(p.burst.area, (std::array<float, 3>{16, 3, 16}));
  EXPECT_EQ(p.burst.size, 0.1F);
  EXPECT_EQ(p.burst.lifetime, 1);
  EXPECT_EQ(p.burst.colour, (std::array<std::uint8_t, 4>{255, 255, 255, 255}));
  EXPECT_TRUE(p.burst.collide);
  EXPECT_EQ(p.burst.count, 0);
  // A velocity with only x keeps y and z at 0 instead of the default fall. The rate caps at 4000
  // and a NaN `above` returns to 16.
  host.run(
      with_uuid("return game.set_precipitation(UUID, { velocity = { x = 3 }, rate = 10000, above = 0/0, "
                "pos = 5, count = 9 })"));
  EXPECT_EQ(host.atmosphere->precipitation->burst.velocity, (std::array<float, 3>{3, 0, 0}));
  EXPECT_EQ(host.atmosphere->precipitation->rate, 4000);
  EXPECT_EQ(host.atmosphere->precipitation->above, 16);
  EXPECT_EQ(host.atmosphere->precipitation->burst.count, 0) << "`count` and `pos` are not read";

  struct Rain {
    const char* table;
    atmosphere::Rainbow want;
  };
  // The rainbow intensity is clamped to 0..1, with NaN giving 0. Ease ticks are truncated (10.7
  // becomes 10), floored at 0 and capped at 2400, even for math.huge.
  const Rain rains[] = {{"{ intensity = 0.8, ease_ticks = 200 }", {0.8F, 200}},
                        {"{ intensity = 2 }", {1, 0}},
                        {"{ intensity = 0.5, ease_ticks = 10.7 }", {0.5F, 10}},
                        {"{ intensity = 0/0, ease_ticks = -5 }", {0, 0}},
                        {"{ intensity = 1, ease_ticks = math.huge }", {1, 2400}}};
  for (const auto& r : rains) {
    EXPECT_EQ(host.run(with_uuid(std::string("return game.set_rainbow(UUID, ") + r.table + ")")), "true") << r.table;
    EXPECT_EQ(host.atmosphere->rainbow, r.want) << r.table;
  }

  // Cleared so that `calls` shows only this call's order. A numeric key is accepted by set_clouds,
  // unlike set_rainbow, which refuses a list. The NaN base falls back to 0.
  host.atmosphere->calls.clear();
  EXPECT_EQ(host.run(with_uuid("return game.set_clouds(UUID, { cover = 0.55, base = 0/0, [1] = 5 })")), "true");
  EXPECT_EQ(host.atmosphere->calls, (std::vector<std::string>{"map", "clouds"})) << "the grid first";
  EXPECT_EQ(host.atmosphere->clouds, (atmosphere::Clouds{0.55F, 0, std::nullopt, 0, 0, 0, 0}));
  EXPECT_EQ(host.atmosphere->map, std::nullopt) << "no map clears the grid";

  // Cells are converted to bytes with rounding: 0.5 gives 128 and 0.3 gives 77. 1.2 caps at 255,
  // and -1 and NaN both give 0. A list entry inside `map` is ignored, and the cloud kinds not
  // given stay empty.
  host.run(
      with_uuid("return game.set_clouds(UUID, { map = { origin = { x = 1, z = 2 }, size = 2, cell = 8, "
                "cover = { 0.5, 1.2, -1, 0/0 }, darkness = { 0, 0, 0, 0.3 }, [1] = 'list' } })"));
  ASSERT_TRUE(host.atmosphere->map);
  EXPECT_EQ(host.atmosphere->map->cover, (std::vector<std::uint8_t>{128, 255, 0, 0}));
  EXPECT_EQ(host.atmosphere->map->darkness, (std::vector<std::uint8_t>{0, 0, 0, 77}));
  EXPECT_TRUE(host.atmosphere->map->stratocumulus.empty());
  EXPECT_EQ(host.atmosphere->map->origin, (std::array<float, 2>{1, 2}));

  // A non-finite origin drops only the grid. The cloud state, with cover 1, is still set.
  host.run(
      with_uuid("return game.set_clouds(UUID, { cover = 1, map = { origin = { x = 1/0, z = 2 }, size = 1, "
                "cell = 8, cover = { 1 }, darkness = { 1 } } })"));
  EXPECT_EQ(host.atmosphere->map, std::nullopt) << "an infinite origin drops the grid";
  ASSERT_TRUE(host.atmosphere->clouds);
  EXPECT_EQ(host.atmosphere->clouds->cover, 1) << "and keeps the state";

  // A nil table clears the cloud state and the grid together.
  host.run(with_uuid("return game.set_clouds(UUID, nil)"));
  EXPECT_EQ(host.atmosphere->clouds, std::nullopt);
  EXPECT_EQ(host.atmosphere->map, std::nullopt);
}

TEST(AtmosphereFunctions, AFlashAndABoltAreClampedAndTheirCountsAnswered) {
  EffectsHost host;
  // The flash defaults are intensity 1, white, 1 attack tick, 6 decay ticks, radius 256 and the
  // "overworld" domain.
  EXPECT_EQ(host.run("return game.flash({ pos = { x = 0, y = 120, z = 0 } })"), "2");
  ASSERT_EQ(host.atmosphere->flashes.size(), 1u);
  const auto& f = host.atmosphere->flashes[0];
  EXPECT_EQ(f.flash, (atmosphere::Flash{1, {1, 1, 1}, 1, 6}));
  EXPECT_EQ(f.pos, (std::array<double, 3>{0, 120, 0}));
  EXPECT_EQ(f.domain, "overworld");
  EXPECT_EQ(f.radius, 256);
  // The x of 1/0 becomes 0. A two-entry colour list keeps its third channel at 1. Intensity caps
  // at 4, attack at 100 and decay at 400, and a NaN radius returns to 256.
  host.run(
      "return game.flash({ pos = { x = 1/0, y = 0, z = 0, domain = 'm:cave' }, colour = { 0.9, 0.92 }, "
      "intensity = 9, attack_ticks = 500, decay_ticks = 1000, radius = 0/0 })");
  const auto& g = host.atmosphere->flashes[1];
  EXPECT_EQ(g.flash, (atmosphere::Flash{4, {0.9F, 0.92F, 1}, 100, 400}));
  EXPECT_EQ(g.pos[0], 0);
  EXPECT_EQ(g.domain, "m:cave");
  EXPECT_EQ(g.radius, 256);
  host.run(
      "return game.flash({ pos = { x = 0, y = 0, z = 0 }, colour = { r = 3 }, intensity = math.huge, "
      "radius = 5000 })");
  // Colour r = 3 caps at 2, an infinite intensity falls back to 1, and the radius caps at 1024.
  EXPECT_EQ(host.atmosphere->flashes[2].flash, (atmosphere::Flash{1, {2, 1, 1}, 1, 6}));
  EXPECT_EQ(host.atmosphere->flashes[2].radius, 1024);

  // The opening of a bolt call without its closing brace, so each call can append its own fields.
  const std::string strike = "game.lightning({ from = { x = 0, y = 200, z = 0 }, to = { x = 0, y = 64, z = 0 }";
  EXPECT_EQ(host.run("return " + strike + " })"), "2");
  host.run("return " + strike + " })");
  // The same given seed twice gives the same seed twice. Only unseeded bolts draw from the
  // counter.
  host.run("return " + strike + ", seed = 7 })");
  host.run("return " + strike + ", seed = 7 })");
  // A seed of -1 becomes all bits set. Ticks -5 rise to 1, while branches and width cap at 8.
  host.run("return " + strike + ", seed = -1, ticks = -5, branches = 20, width = 20 })");
  // `to` has no domain and takes `from`'s "d". Its x of 10000 caps at 4096, and 0 ticks rise to 1.
  host.run(
      "return game.lightning({ from = { x = 0, y = 64, z = 0, domain = 'd' }, to = { x = 10000, y = 64, z = 0 }, "
      "ticks = 0 })");
  const auto& bolts = host.atmosphere->bolts;
  ASSERT_EQ(bolts.size(), 6u);
  // The first two unseeded bolts take the counter's first two seeds, so they differ. The constants
  // are compared as given.
  EXPECT_EQ(bolts[0].bolt.seed, 0xDAD55B0283133C2DULL) << "the counter starts at 0";
  EXPECT_EQ(bolts[1].bolt.seed, 0xF6A4D044EE24DE76ULL) << "and moves on";
  EXPECT_EQ(bolts[0].bolt.colour, lightning::DEFAULT_COLOUR);
  EXPECT_EQ(bolts[0].bolt.width, 0.4F);
  EXPECT_EQ(bolts[0].bolt.branches, 3);
  EXPECT_EQ(bolts[0].bolt.ticks, 8);
  EXPECT_EQ(bolts[0].radius, 256);
  EXPECT_EQ(bolts[2].bolt.seed, 7u);
  EXPECT_EQ(bolts[3].bolt.seed, 7u);
  EXPECT_EQ(bolts[4].bolt.seed, ~std::uint64_t{0});
  EXPECT_EQ(bolts[4].bolt.ticks, 1);
  EXPECT_EQ(bolts[4].bolt.branches, 8);
  EXPECT_EQ(bolts[4].bolt.width, 8);
  EXPECT_EQ(bolts[5].domain, "d") << "a `to` without a domain is in `from`'s";
  EXPECT_EQ(bolts[5].bolt.to, (std::array<double, 3>{4096, 64, 0}));
  EXPECT_EQ(bolts[5].bolt.ticks, 1);

  // A second VM with its own Atmosphere. Its first unseeded bolt gets the same seed as the first
  // host's first bolt, so the counter belongs to each game table.
  LuaVm other = make_vm();
  load(other, "n", "");
  auto fresh = std::make_shared<Atmosphere>();
  other.set_atmosphere_access(fresh);
  eval(other, "n", "return " + strike + " })");
  ASSERT_EQ(fresh->bolts.size(), 1u);
  EXPECT_EQ(fresh->bolts[0].bolt.seed, 0xDAD55B0283133C2DULL) << "each game table counts from 0";
}

TEST(SoundFunctions, RegisteredSoundsAreReadBackInOrder) {
  // Each registration is appended to one list. The last two share an id, and the second entry is
  // overwritten by hand below.
  EffectsHost host(R"(
    game.register_sound({ id = 'ping', file = 'sounds/ping.wav' })
    game.register_sound({ id = 'm:loud', file = 'a.ogg', gain = -3, pitch_variance = 0.25 })
    game.register_sound({ id = 'm:loud', file = 'b.ogg', gain = 20 })
  )");
  // An entry a host cannot read is skipped: one whose file is a boolean.
  ASSERT_TRUE(binding::protect(host.vm.lua(), [](lua_State* L) {
    // Pushes the registration list. A new entry with id, mod_id and a boolean file is built and
    // then stored at index 2, replacing the second registration.
    binding::push_named(L, "vossik.sounds");
    lua_createtable(L, 0, 3);
    lua_pushstring(L, "m:odd");
    lua_setfield(L, -2, "id");
    lua_pushstring(L, "m");
    lua_setfield(L, -2, "mod_id");
    lua_pushboolean(L, 1);
    lua_setfield(L, -2, "file");
    // Pops the entry into slot 2 of the list with a raw set.
    lua_rawseti(L, -2, 2);
  }));
  const std::vector<vm::Sound> got = host.vm.registered_sounds();
  // The bare 'ping' is qualified to "m:ping", with gain 1 and 0 as defaults. The entry with a
  // boolean file is dropped while the later duplicate "m:loud" stays.
  const std::vector<vm::Sound> want = {{"m:ping", "m", "sounds/ping.wav", 1, 0}, {"m:loud", "m", "b.ogg", 20, 0}};
  EXPECT_EQ(got, want) << "the replaced second entry is skipped; the duplicate id is kept";

  // Two registrations with the same id and file are both kept, in order, with their own gains.
  EffectsHost fresh(R"(
    game.register_sound({ id = 'm:loud', file = 'a.ogg', gain = -3 })
    game.register_sound({ id = 'm:loud', file = 'a.ogg', gain = 20 })
  )");
  EXPECT_EQ(fresh.vm.registered_sounds(),
            (std::vector<vm::Sound>{{"m:loud", "m", "a.ogg", -3, 0}, {"m:loud", "m", "a.ogg", 20, 0}}));
  // After freeze, register_sound and bind_sound both raise "registration is closed" for the
  // calling mod.
  ASSERT_TRUE(fresh.vm.freeze());
  EXPECT_EQ(fresh.error_of("game.register_sound({ id = 'late', file = 'x' })"), "\"mod `m`: registration is closed\"");
  EXPECT_EQ(fresh.error_of("game.bind_sound('c', 's')"), "\"mod `m`: registration is closed\"");
}

TEST(SoundFunctions, PlaySoundQualifiesAndClampsItsRequest) {
  EffectsHost host;
  // The bare 'ping' is qualified to "m:ping" and the NaN x becomes 0. The radius caps at 512, the
  // gain caps at 8, and entity 12 is kept.
  EXPECT_EQ(host.run("return game.play_sound({ sound = 'ping', pos = { x = 0/0, y = 5, z = 1 }, radius = 10000, "
                     "gain = 9, entity = 12 })"),
            "4");
  // A name with a namespace is played as written. A NaN radius returns to 16 and an infinite gain
  // to 1.
  host.run(
      with_uuid("return game.play_sound({ sound = 'other:boom', pos = { x = 0, y = 0, z = 0 }, radius = 0/0, "
                "gain = math.huge, player = UUID })"));
  ASSERT_EQ(host.sounds->plays.size(), 2u);
  const auto& a = host.sounds->plays[0];
  EXPECT_EQ(a.sound, "m:ping");
  EXPECT_EQ((std::array<double, 3>{a.x, a.y, a.z}), (std::array<double, 3>{0, 5, 1}));
  EXPECT_EQ(a.radius, 512);
  EXPECT_EQ(a.gain, 8);
  EXPECT_EQ(a.entity, ent::EntityId{12});
  const auto& b = host.sounds->plays[1];
  EXPECT_EQ(b.sound, "other:boom") << "any namespace may be played";
  EXPECT_EQ(b.radius, 16);
  EXPECT_EQ(b.gain, 1);
  EXPECT_EQ(b.player, EFFECTS_PLAYER);
}

TEST(SoundFunctions, AMessageOverTheFrameLimitIsRefusedBeforeItIsQueued) {
  EffectsHost host;
  struct Case {
    const char* function;
    const char* call;
  };
  const Case cases[] = {
      {"play_sound", "game.play_sound({ sound = big, pos = { x = 0, y = 0, z = 0 } })"},
      {"play_loop", "game.play_loop({ id = 'l', sound = big })"},
      // A stop carries only its id, which is bounded far below the frame.
  };
  for (const auto& c : cases) {
    // A sound name of 1048576 bytes alone reaches the limit. The rest of the message pushes it
    // over, so both play_sound and play_loop raise before any request is recorded.
    const std::string text = host.error_of(std::string("local big = string.rep('x', 1048576) ") + c.call);
    // rfind at position 0 checks that the quoted text starts with the function's prefix. The byte
    // total in between is not fixed by this case.
    EXPECT_EQ(text.rfind(std::string("\"") + c.function + ": the message takes ", 0), 0u) << text;
    EXPECT_NE(text.find("bytes on the wire, over the limit of 1048576"), std::string::npos) << text;
  }
  EXPECT_TRUE(host.sounds->plays.empty() && host.sounds->loops.empty() && host.sounds->stops.empty());
  // A 1000-byte name without ':' is qualified and still fits one frame.
  EXPECT_EQ(host.run("return game.play_sound({ sound = string.rep('x', 1000), pos = { x = 0, y = 0, z = 0 } })"), "4")
      << "a long id that fits is played";
}

TEST(SoundFunctions, CuesPlayTheLastBindingAndLoopsStartAndStop) {
  // Binding 'door_open' twice keeps both bindings. 'creak' is qualified to "m:creak" while
  // 'other:slam' keeps its namespace. The cue 'engine:jump' stays as written, but its sound is
  // qualified to "m:hop".
  EffectsHost host(R"(
    game.bind_sound('door_open', 'creak')
    game.bind_sound('door_open', 'other:slam')
    game.bind_sound('engine:jump', 'hop')
  )");
  LuaVm& vm = host.vm;
  EXPECT_EQ(vm.registered_bindings(),
            (std::vector<vm::SoundBinding>{
                {"m:door_open", "m:creak", "m"}, {"m:door_open", "other:slam", "m"}, {"engine:jump", "m:hop", "m"}}));
  // The cue is qualified to "m:door_open" and plays the later of its two bindings.
  EXPECT_EQ(host.run("return game.cue({ cue = 'door_open', pos = { x = 1, y = 2, z = 3 } })"), "4");
  ASSERT_EQ(host.sounds->plays.size(), 1u);
  EXPECT_EQ(host.sounds->plays[0].sound, "other:slam") << "the last binding wins";
  // The cue has no binding, so the call answers 0 and never reads the missing `pos`.
  EXPECT_EQ(host.run("return game.cue({ cue = 'nothing' })"), "0") << "an unbound cue reads no other field";
  EXPECT_EQ(host.sounds->plays.size(), 1u);

  // The id 'rain' is qualified to "m:rain", and fade ticks of 5000 cap at 1200. An everywhere loop
  // without `pos` sits at 0, 0, 0.
  EXPECT_EQ(host.run("return game.play_loop({ id = 'rain', sound = 'drops', everywhere = true, fade_ticks = 5000 })"),
            "5");
  // An infinite y becomes 0 and a radius of -1 is raised to 0. An id already in the mod's
  // namespace is kept.
  host.run("return game.play_loop({ id = 'm:wind', sound = 'x:gust', pos = { x = 1, y = 1/0, z = 3 }, radius = -1 })");
  ASSERT_EQ(host.sounds->loops.size(), 2u);
  const auto& rain = host.sounds->loops[0];
  EXPECT_EQ(rain.id, "m:rain");
  EXPECT_EQ(rain.sound, "m:drops");
  EXPECT_TRUE(rain.everywhere);
  EXPECT_EQ((std::array<double, 3>{rain.x, rain.y, rain.z}), (std::array<double, 3>{0, 0, 0}));
  EXPECT_EQ(rain.fade_ticks, 1200u);
  const auto& wind = host.sounds->loops[1];
  EXPECT_EQ(wind.id, "m:wind") << "an id in the mod's own namespace stays";
  EXPECT_EQ(wind.sound, "x:gust");
  EXPECT_EQ((std::array<double, 3>{wind.x, wind.y, wind.z}), (std::array<double, 3>{1, 0, 3}));
  EXPECT_EQ(wind.radius, 0);

  // A bare id stops with 0 fade ticks. The table form caps 5000 fade ticks at 1200 and carries the
  // player.
  EXPECT_EQ(host.run("return game.stop_loop('rain')"), "6");
  host.run(with_uuid("return game.stop_loop({ id = 'rain', fade_ticks = 5000, player = UUID })"));
  ASSERT_EQ(host.sounds->stops.size(), 2u);
  EXPECT_EQ(host.sounds->stops[0].id, "m:rain");
  EXPECT_EQ(host.sounds->stops[0].fade_ticks, 0u);
  EXPECT_EQ(host.sounds->stops[1].fade_ticks, 1200u);
  EXPECT_EQ(host.sounds->stops[1].player, EFFECTS_PLAYER);
}

TEST(SoundFunctions, TheClockIsWoundAndReadThroughTheAccessObject) {
  EffectsHost host;
  struct Case {
    const char* time;
    std::uint64_t tick;
    const char* read;
  };
  // Each time goes through the recording clock. 2 and 1 land on tick 0 and read back as "0.0",
  // while -0.25 wraps to 0.75.
  const Case cases[] = {
      {"0.5", 12000, "0.5"}, {"1.25", 6000, "0.25"}, {"-0.25", 18000, "0.75"}, {"2", 0, "0.0"}, {"1", 0, "0.0"}};
  for (const auto& c : cases) {
    EXPECT_EQ(host.run(std::string("return game.set_time_of_day(") + c.time + ")"), "true") << c.time;
    EXPECT_EQ(host.sounds->tick, c.tick) << c.time;
    EXPECT_EQ(host.run("return game.time_of_day()"), c.read) << c.time;
  }
  // With no day length, setting answers false and reading gives 0.0.
  host.sounds->day_length = 0;
  EXPECT_EQ(host.run("return game.set_time_of_day(0.25)"), "false");
  EXPECT_EQ(host.run("return game.time_of_day()"), "0.0");
}

}  // namespace
}  // namespace vossik_core::script::lua_vm
