// `game.transfer_entity` and the domain functions over recording objects: which check
// speaks first, an instance made twice, and skies set only where they may be.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/domain.hpp"
#include "core/ent/access.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/test_support.hpp"

namespace vossik_core::script::lua_vm {
namespace {

using testing::error_of;
using testing::eval;
using testing::load;

// A sky table with a single keyframe at time 0, which create_domain accepts and passes on as a set
// sky.
constexpr const char* SKY = "{keyframes = {{time = 0, intensity = 0, sky = {0, 0, 0}, sun = {0, 0, 0}}}}";

// An entity Access double: every method but transfer refuses or answers nothing, so only transfer
// calls are observable.
struct Movers final : ent::access::Access {
  // One entry per transfer call that reached the Access: "id domain x", with x printed by
  // std::to_string, so 1.5 becomes "1.500000".
  std::vector<std::string> asked;
  std::optional<ent::EntityId> spawn(ent::Entity) override { return std::nullopt; }
  bool despawn(ent::EntityId) override { return false; }
  std::optional<ent::Entity> get(ent::EntityId) override { return std::nullopt; }
  bool patch(ent::EntityId, const ent::access::Patch&) override { return false; }
  std::optional<ent::EntityId> player(const identity::PlayerUuid&) override { return std::nullopt; }
  Nearby within(std::array<double, 3>, double, std::optional<std::string>) override { return {}; }
  bool move_player(const identity::PlayerUuid&, std::array<double, 3>) override { return false; }
  bool select_slot(const identity::PlayerUuid&, std::uint16_t) override { return false; }
  bool shove_player(const identity::PlayerUuid&, std::array<float, 3>) override { return false; }
  bool transfer(ent::EntityId id, std::string domain, std::array<double, 3> pos) override {
    asked.push_back(std::to_string(id.value) + " " + domain + " " + std::to_string(pos[0]));
    // Only "overworld" succeeds, which makes the Lua result tell accepted from refused
    // destinations.
    return domain == "overworld";
  }
  bool set_abilities(const identity::PlayerUuid&, const std::optional<ent::access::PlayerAbilities>&) override {
    return false;
  }
  std::uint8_t mount(const identity::PlayerUuid&, ent::EntityId, const ent::mount::SeatOptions&) override { return 0; }
  bool dismount(const identity::PlayerUuid&) override { return false; }
  std::optional<ent::EntityId> mounted(const identity::PlayerUuid&) override { return std::nullopt; }
};

// "overworld" and the template "m:cave", whose instances are made on request.
struct Domains final : domain::Access {
  // "overworld" is live from the start but is never in `made`, so it has no position.
  std::set<std::string> live{"overworld"};
  // Positions of first creations only: a repeat create fails the insert and leaves the first entry
  // in place.
  std::map<std::string, std::optional<domain::UniversalPos>> made;
  // One record per accepted set_sky, " set" or " cleared" after the id.
  std::vector<std::string> skies;
  std::optional<std::string> create(std::string_view t, std::string_view k) override { return create_at(t, k, {}); }
  std::optional<std::string> create_at(std::string_view t, std::string_view key,
                                       std::optional<domain::UniversalPos> position) override {
    // Any template but "m:cave", an empty key, or a key holding '-' is refused, so 'bad-key' and
    // 'm:plain' answer nil.
    if (t != "m:cave" || key.empty() || key.find('-') != std::string_view::npos) return std::nullopt;
    const std::string id = std::string(t) + "/" + std::string(key);
    // A repeat create still answers the id, as a real instance lookup would, while leaving live
    // and made unchanged.
    if (live.insert(id).second) made[id] = position;
    return id;
  }
  std::optional<domain::UniversalPos> position_of(std::string_view id) override {
    const auto it = made.find(std::string(id));
    return it == made.end() ? std::nullopt : it->second;
  }
  // Only live ids take a sky, so a template name such as "m:cave" answers false.
  bool set_sky(std::string_view id, std::optional<domain::DomainSky> sky) override {
    if (!live.contains(std::string(id))) return false;
    skies.push_back(std::string(id) + (sky ? " set" : " cleared"));
    return true;
  }
  // Reports success for any live id except "overworld" without removing it from `live`.
  bool destroy(std::string_view id) override { return id != "overworld" && live.contains(std::string(id)); }
  bool exists(std::string_view id) override { return live.contains(std::string(id)); }
};

// A vm with mod "a" loaded; with `filled` false neither access is set, so both slots stay empty.
struct Host {
  LuaVm vm = testing::make_vm();
  std::shared_ptr<Movers> movers = std::make_shared<Movers>();
  std::shared_ptr<Domains> domains = std::make_shared<Domains>();
  explicit Host(bool filled = true) {
    // Loaded with no source so that run and error have a mod to run in.
    load(vm, "a", "");
    if (!filled) return;
    vm.set_entity_access(movers);
    vm.set_domain_access(domains);
  }
  std::string run(const std::string& source) { return eval(vm, "a", source); }
  std::string error(const std::string& call) { return error_of(vm, "a", call); }
};

TEST(Transfers, ThePositionIsCheckedBeforeTheDomainName) {
  Host h;
  struct Case {
    const char* name;
    const char* call;
    const char* message;
  } cases[] = {
      {"no domain", "game.transfer_entity(5, '', {x = 0, y = 0, z = 0})",
       "game.transfer_entity was given no domain to move into"},
      {"NaN and no domain: the NaN is told", "game.transfer_entity(5, '', {x = 0, y = 0/0, z = 0})",
       "game.transfer_entity was given a position that is not a number"},
  };
  // Matched as substrings of the error text, since the raised message may carry more around it.
  for (const auto& c : cases) EXPECT_NE(h.error(c.call).find(c.message), std::string::npos) << c.name;
  // Both refused calls stopped before the Access, so nothing was recorded.
  EXPECT_TRUE(h.movers->asked.empty());
  EXPECT_EQ(h.run("return game.transfer_entity(5, 'overworld', {x = 1.5, y = 0, z = 0})"), "true");
  EXPECT_EQ(h.run("return game.transfer_entity(5, 'nowhere', {x = 0, y = 0, z = 0})"), "false");
  // The front entry is the first accepted transfer; the refused 'nowhere' call comes after it.
  EXPECT_EQ(h.movers->asked.front(), "5 overworld 1.500000");
}

TEST(Domains, AnInstanceIsMadeOnceWithItsFirstPositionAndSky) {
  Host h;
  EXPECT_EQ(
      h.run(std::string("return game.create_domain('m:cave', 'a1', {position = {x = 7.9, y = 0, z = -2}, sky = ") +
            SKY + "})"),
      "\"m:cave/a1\"");
  // Same key with a different position and sky: the existing id comes back unchanged.
  EXPECT_EQ(h.run(std::string("return game.create_domain('m:cave', 'a1', {position = {x = 1, y = 1, z = 1}, sky = ") +
                  SKY + "})"),
            "\"m:cave/a1\"");
  // The first call's {x = 7.9, y = 0, z = -2} arrives as {7, 0, -2}, and the second position never
  // replaces it.
  EXPECT_EQ(h.domains->made.at("m:cave/a1"), (domain::UniversalPos{7, 0, -2}));
  // Only one record, because `existed` was true on the second call and set_sky was skipped.
  EXPECT_EQ(h.domains->skies, std::vector<std::string>{"m:cave/a1 set"}) << "the second sky is not set";
  EXPECT_EQ(h.run("return game.create_domain('m:cave', 'bad-key')"), "nil");
  EXPECT_EQ(h.run("return game.create_domain('m:plain', 'a1')"), "nil");

  EXPECT_NE(h.error("game.create_domain('m:cave', 'b', {sky = 5})").find("create_domain: `sky` must be a sky table"),
            std::string::npos);
  // 1e19 is refused by the position reader, before the slot is consulted.
  const std::string far = h.error("game.create_domain('m:cave', 'b', {position = {x = 1e19, y = 0, z = 0}})");
  EXPECT_NE(far.find("create_domain: `position.x` must be a finite number within"), std::string::npos) << far;
  // Neither refused call reached create_at, so "m:cave/b" was never made live.
  EXPECT_FALSE(h.domains->live.contains("m:cave/b")) << "a refused call makes nothing";

  // "m:cave" names a template, not a live instance, so set_sky refuses it.
  EXPECT_EQ(h.run("return game.set_domain_sky('m:cave', nil)"), "false") << "a template";
  EXPECT_EQ(h.run("return game.set_domain_sky('overworld', nil)"), "true");
  EXPECT_EQ(h.domains->skies.back(), "overworld cleared");
  // The double refuses to destroy "overworld"; the instance made above is live and can go.
  EXPECT_EQ(h.run("return game.destroy_domain('overworld')"), "false");
  EXPECT_EQ(h.run("return game.destroy_domain('m:cave/a1')"), "true");
}

TEST(Domains, AnEmptySlotAnswersForNothingDone) {
  // No access is installed, so every function falls to its empty-slot answer.
  Host h(false);
  EXPECT_EQ(h.run("return game.transfer_entity(5, 'overworld', {x = 0, y = 0, z = 0})"), "false");
  EXPECT_EQ(h.run("return game.create_domain('m:cave', 'a')"), "nil");
  EXPECT_EQ(h.run("return game.destroy_domain('m:cave/a')"), "false");
  // The sky argument is absent here, which reads as nil, so only the empty slot makes the answer
  // false.
  EXPECT_EQ(h.run("return game.set_domain_sky('overworld')"), "false");
}

}  // namespace
}  // namespace vossik_core::script::lua_vm
