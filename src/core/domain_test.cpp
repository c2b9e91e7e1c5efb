/*
 * Tests the domain `Registry`: its fresh state, the checks `register_domain` and `create_at` make
 * and the order they make them in, and destroying instances. It also covers how sky overrides move
 * `sky_revision`, and how stored instance, position and sky lists are restored and written back,
 * orphans included. Every test builds its own `Registry`, so no state passes between tests. The
 * helpers `templ` and `sky` build an instanced `Spec` and a `DomainSky` that differ only by the
 * first cave fog value.
 */
#include "core/domain.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vossik_core::domain {
namespace {

using Kind_ = DomainError::Kind;

// An instanced spec. Its optional position is where instances created without one of their own
// sit, as `InstanceLifecycle` shows.
Spec templ(std::optional<UniversalPos> pos = std::nullopt) {
  Spec s;
  s.instanced = true;
  s.position = pos;
  return s;
}

// Two keyframes, with `fog` in the first cave fog component, so `sky(1)` and `sky(2)` compare
// unequal and a NaN fog compares unequal even to itself.
DomainSky sky(float fog) {
  DomainSky s;
  s.keyframes.resize(2);
  s.cave_fog = {fog, 0, 0};
  return s;
}

// A default-constructed registry already holds `overworld` with a default spec, scale 1, voxel
// kind, no position and sky revision 0.
TEST(DomainRegistry, FreshHoldsOnlyTheOverworld) {
  Registry r;
  EXPECT_EQ(r.live(), std::vector<std::string>{"overworld"});
  ASSERT_TRUE(r.spec("overworld").has_value());
  EXPECT_EQ(*r.spec("overworld"), Spec{});
  EXPECT_EQ(r.spec("overworld")->scale, 1.0);
  EXPECT_EQ(r.spec("overworld")->kind, Kind::voxel);
  EXPECT_FALSE(r.position_of("overworld").has_value());
  EXPECT_EQ(r.sky_revision(), 0u);
}

// Each case gets a fresh registry, so only `overworld_twice` meets an id that is already taken.
// The `a/b c` case gets the slash message, not the character message, so the slash check runs
// first.
TEST(DomainRegistry, RegisterChecksInOrderWithExactTexts) {
  struct Case {
    const char* name;
    std::string id;
    std::optional<std::string> message;  // none: accepted
  };
  // These lengths straddle the bound on a registered id: 64 bytes are accepted and 65 refused.
  const std::string at64(64, 'a');
  const std::string at65(65, 'a');
  const std::vector<Case> cases = {
      {"overworld_twice", "overworld",
       "domain `overworld` is already registered; a second registration would silently replace the first"},
      {"empty", "", "`` is not a usable domain id: a domain needs a name"},
      {"64_bytes_accepted", at64, std::nullopt},
      {"65_bytes_refused", at65, "`" + at65 + "` is not a usable domain id: longer than a domain id may be"},
      {"letters_digits_underscore_colon", "my_mod:Cave2", std::nullopt},
      {"space", "a b", "`a b` is not a usable domain id: a domain id is ASCII letters, digits, `_` and `:`"},
      {"slash_before_characters", "a/b c",
       "`a/b c` is not a usable domain id: a registered id may not contain `/`, which marks an instance"},
      {"non_ascii", "h\xc3\xb6hle",
       "`h\xc3\xb6hle` is not a usable domain id: a domain id is ASCII letters, digits, `_` and `:`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry r;
    auto got = r.register_domain(c.id, Spec{});
    // An accepted id must also be found by `spec`.
    if (!c.message) {
      EXPECT_TRUE(got.has_value());
      EXPECT_TRUE(r.spec(c.id).has_value());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), *c.message);
    }
  }
}

// The freeze is checked before the id: the empty id, otherwise refused as unusable, is refused
// here as `AfterFreeze`.
TEST(DomainRegistry, FrozenRefusesBeforeLookingAtTheId) {
  Registry r;
  r.set_frozen(true);
  auto got = r.register_domain("", Spec{});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, Kind_::AfterFreeze);
  EXPECT_EQ(got.error().message(), "domain `` was registered after the registries froze (charter rule 9)");
}

// `create_at` checks the template exists before looking at the key, so an empty key with an
// unknown template reports `NoSuchDomain`. It then checks the template is instanced, and only
// after that the key. A key, unlike a registered id, may not hold `:`, and the message quotes the
// key alone.
TEST(DomainRegistry, CreateAtRefusals) {
  struct Case {
    const char* name;
    std::string tpl, key;
    Kind_ kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unknown_template_before_key", "nope", "", Kind_::NoSuchDomain, "there is no domain `nope`"},
      {"not_instanced", "overworld", "k", Kind_::NotInstanced,
       "`overworld` is not an instanced template, so it has no instances to create"},
      {"empty_key_names_empty_id", "tpl", "", Kind_::UnusableId,
       "`` is not a usable domain id: an instance needs a key"},
      {"colon_in_key", "tpl", "a:b", Kind_::UnusableId,
       "`a:b` is not a usable domain id: an instance key is ASCII letters, digits and `_`"},
      {"key_of_65_bytes", "tpl", std::string(65, 'k'), Kind_::UnusableId,
       "`" + std::string(65, 'k') + "` is not a usable domain id: longer than an instance key may be"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry r;
    ASSERT_TRUE(r.register_domain("tpl", templ()));
    auto got = r.create_at(c.tpl, c.key, std::nullopt);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().message(), c.message);
    // A refused creation leaves no instance behind.
    EXPECT_TRUE(r.instances().empty());
  }
}

TEST(DomainRegistry, InstanceLifecycle) {
  Registry r;
  ASSERT_TRUE(r.register_domain("tpl", templ(UniversalPos{7, 8, 9})));
  // A template is not live, has no spec of its own, and `set_sky` refuses it.
  EXPECT_EQ(r.live(), std::vector<std::string>{"overworld"});  // templates are never live
  EXPECT_FALSE(r.spec("tpl").has_value());
  EXPECT_FALSE(r.set_sky("tpl", sky(1)));

  // An instance id is the template id, a slash, then the key.
  auto id = r.create_at("tpl", "k", UniversalPos{1, 2, 3});
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, "tpl/k");
  // A second creation keeps the first position.
  EXPECT_EQ(r.create_at("tpl", "k", UniversalPos{4, 5, 6}).value(), "tpl/k");
  EXPECT_EQ(r.position_of("tpl/k"), (UniversalPos{1, 2, 3}));
  // Without a position of its own an instance sits where its template does.
  ASSERT_TRUE(r.create_at("tpl", "other", std::nullopt));
  EXPECT_EQ(r.position_of("tpl/other"), (UniversalPos{7, 8, 9}));
  EXPECT_TRUE(r.spec("tpl/k")->instanced);
  EXPECT_EQ(r.live(), (std::vector<std::string>{"overworld", "tpl/k", "tpl/other"}));

  ASSERT_TRUE(r.set_sky("tpl/k", sky(1)));
  // The revision is kept so the test can check that a destruction bumps it by exactly one.
  const auto rev = r.sky_revision();

  // The second argument is how much the domain still holds. A nonzero count refuses, quotes the
  // count, and leaves both instances in place.
  auto held = r.destroy("tpl/k", 2);
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().message(),
            "domain `tpl/k` still holds 2 thing(s); taking a room out from under somebody is the same defect as "
            "breaking a container they have open");
  EXPECT_EQ(r.instances().size(), 2u);

  // With nothing held, destruction removes the instance, its sky override and its position, and
  // bumps the sky revision once.
  ASSERT_TRUE(r.destroy("tpl/k", 0));
  EXPECT_EQ(r.sky_revision(), rev + 1);
  EXPECT_TRUE(r.sky_overrides().empty());
  EXPECT_EQ(r.instance_positions().size(), 0u);
  EXPECT_EQ(r.destroy("tpl/k", 0).error().kind, Kind_::NoSuchDomain);
  // A registered domain and a template both refuse destruction, each with its own kind and
  // message.
  EXPECT_EQ(r.destroy("overworld", 0).error().message(),
            "`overworld` was registered rather than created, so it cannot be destroyed");
  EXPECT_EQ(r.destroy("tpl", 0).error().kind, Kind_::NotCreated);
}

// The revision counts only real changes. Trace: 0, clear an absent override stays 0, `sky(1)`
// gives 1, the same again stays 1, `sky(2)` gives 2, each NaN sky counts, giving 3 then 4,
// clearing gives 5, an unknown domain is refused, and `restore_skies` of an empty list still gives
// 6.
TEST(DomainRegistry, SkyRevisions) {
  Registry r;
  EXPECT_TRUE(r.set_sky("overworld", std::nullopt));  // nothing to clear
  EXPECT_EQ(r.sky_revision(), 0u);
  EXPECT_TRUE(r.set_sky("overworld", sky(1)));
  EXPECT_TRUE(r.set_sky("overworld", sky(1)));  // the same override again
  EXPECT_EQ(r.sky_revision(), 1u);
  EXPECT_TRUE(r.set_sky("overworld", sky(2)));
  EXPECT_EQ(r.sky_revision(), 2u);
  // A NaN never equals itself, so setting it twice counts twice.
  EXPECT_TRUE(r.set_sky("overworld", sky(std::numeric_limits<float>::quiet_NaN())));
  EXPECT_TRUE(r.set_sky("overworld", sky(std::numeric_limits<float>::quiet_NaN())));
  EXPECT_EQ(r.sky_revision(), 4u);
  EXPECT_TRUE(r.set_sky("overworld", std::nullopt));
  EXPECT_EQ(r.sky_revision(), 5u);
  EXPECT_FALSE(r.set_sky("nowhere", sky(1)));
  r.restore_skies({});
  EXPECT_EQ(r.sky_revision(), 6u);
}

TEST(DomainRegistry, RestoreSortsInstancesFromOrphans) {
  Registry r;
  ASSERT_TRUE(r.register_domain("tpl", templ()));
  ASSERT_TRUE(r.register_domain("plain", Spec{}));
  // Only `tpl/a` hangs under a registered instanced template. `gone/b`, whose template is unknown,
  // and `plain/c`, under a non-instanced domain, are live but not among `instances()`.
  r.restore({{"tpl/a", "tpl"}, {"gone/b", "gone"}, {"plain/c", "plain"}});
  // Only `tpl/a`'s position shows in `instance_positions`; the orphan's and the unknown `nobody`'s
  // do not.
  r.restore_positions({{"tpl/a", {1, 1, 1}}, {"gone/b", {2, 2, 2}}, {"nobody", {3, 3, 3}}});
  // `sky_overrides` afterwards holds only `plain` and `tpl/a`, sorted. The orphan's sky and the
  // template's sky do not show there.
  r.restore_skies({{"tpl/a", sky(1)}, {"gone/b", sky(2)}, {"tpl", sky(3)}, {"plain", sky(4)}});

  EXPECT_EQ(r.instances(), (std::vector<std::pair<std::string, std::string>>{{"tpl/a", "tpl"}}));
  EXPECT_EQ(r.live(), (std::vector<std::string>{"gone/b", "overworld", "plain", "plain/c", "tpl/a"}));
  // An orphan is live but has no spec, no position and cannot be destroyed.
  EXPECT_FALSE(r.spec("gone/b").has_value());
  EXPECT_FALSE(r.position_of("gone/b").has_value());
  EXPECT_EQ(r.destroy("gone/b", 0).error().kind, Kind_::NoSuchDomain);
  EXPECT_EQ(r.instance_positions().size(), 1u);
  EXPECT_EQ(r.sky_overrides(), (std::vector<std::pair<std::string, DomainSky>>{{"plain", sky(4)}, {"tpl/a", sky(1)}}));
  // An orphan's id is still accepted by `set_sky`.
  EXPECT_TRUE(r.set_sky("gone/b", sky(5)));
}

// The world holds at most MAX_INSTANCES live instances, orphans among them: a new one past that
// is refused naming the bound, one already made is still found, and a destruction makes room;
// a world restored with more keeps them all and makes no new one.
TEST(DomainRegistry, LiveInstancesAreBounded) {
  Registry r;
  ASSERT_TRUE(r.register_domain("tpl", templ()));
  // The orphan counts toward the bound, so the loop stops one short and the world then holds
  // exactly `MAX_INSTANCES`.
  r.restore({{"gone/orphan", "gone"}});
  for (std::size_t i = 0; i + 1 < MAX_INSTANCES; ++i) ASSERT_TRUE(r.create_at("tpl", "k" + std::to_string(i), {}));
  const auto refused = r.create_at("tpl", "one_more", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind_::TooManyInstances);
  EXPECT_EQ(refused.error().message(),
            "`tpl/one_more` was not made: the world holds 1024 instances, the most it may (1024); destroy instances "
            "no longer used to make room");
  // A key that already exists is returned even when the world is full.
  EXPECT_EQ(r.create_at("tpl", "k7", std::nullopt), "tpl/k7") << "an existing instance is found";
  ASSERT_TRUE(r.destroy("tpl/k7", 0));
  EXPECT_EQ(r.create_at("tpl", "one_more", std::nullopt), "tpl/one_more");

  Registry over;
  ASSERT_TRUE(over.register_domain("tpl", templ()));
  std::vector<std::pair<std::string, std::string>> stored;
  // This stores five more instances than the bound allows, to show `restore` keeps every one while
  // `create_at` still refuses a new key and finds an existing one.
  for (std::size_t i = 0; i < MAX_INSTANCES + 5; ++i) stored.emplace_back("tpl/s" + std::to_string(i), "tpl");
  over.restore(stored);
  EXPECT_EQ(over.instances().size(), MAX_INSTANCES + 5) << "every stored instance is kept";
  EXPECT_EQ(over.create_at("tpl", "new", std::nullopt).error().kind, Kind_::TooManyInstances);
  EXPECT_EQ(over.create_at("tpl", "s3", std::nullopt), "tpl/s3");
}

// Writing the lists back after a domain change, then opening again, keeps what the world
// knew of instances whose mod is away for a while.
TEST(DomainRegistry, OrphansSurviveAChangeAndARestart) {
  Registry first;  // the mod providing "gone" is absent
  ASSERT_TRUE(first.register_domain("tpl", templ()));
  first.restore({{"gone/b", "gone"}, {"gone/c", "gone"}});
  first.restore_positions({{"gone/b", {2, 2, 2}}});
  first.restore_skies({{"gone/b", sky(2)}, {"gone/c", sky(3)}, {"away", sky(4)}});

  // A domain change, then the run-time clear of an orphan's sky.
  ASSERT_TRUE(first.create_at("tpl", "n", std::nullopt));
  ASSERT_TRUE(first.set_sky("gone/c", std::nullopt));
  EXPECT_EQ(first.instances().size(), 1u);

  // The stored lists merge orphans with live data, sorted by id. They keep the orphan's position
  // and the sky of the unregistered `away`, and drop the cleared `gone/c` sky.
  EXPECT_EQ(first.stored_instances(), (std::vector<std::pair<std::string, std::string>>{
                                          {"gone/b", "gone"}, {"gone/c", "gone"}, {"tpl/n", "tpl"}}));
  EXPECT_EQ(first.stored_positions(), (std::vector<std::pair<std::string, UniversalPos>>{{"gone/b", {2, 2, 2}}}));
  EXPECT_EQ(first.stored_skies(),
            (std::vector<std::pair<std::string, DomainSky>>{{"away", sky(4)}, {"gone/b", sky(2)}}));

  // The mod is back.
  Registry second;
  ASSERT_TRUE(second.register_domain("tpl", templ()));
  // With `gone` registered as an instanced template, restoring the written lists turns both
  // orphans back into instances, giving 3 in all.
  ASSERT_TRUE(second.register_domain("gone", templ()));
  ASSERT_TRUE(second.register_domain("away", Spec{}));
  second.restore(first.stored_instances());
  second.restore_positions(first.stored_positions());
  second.restore_skies(first.stored_skies());
  EXPECT_EQ(second.instances().size(), 3u);
  EXPECT_EQ(second.position_of("gone/b"), (UniversalPos{2, 2, 2}));
  EXPECT_EQ(second.sky_overrides(),
            (std::vector<std::pair<std::string, DomainSky>>{{"away", sky(4)}, {"gone/b", sky(2)}}));
}

}  // namespace
}  // namespace vossik_core::domain
