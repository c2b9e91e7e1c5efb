#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/test_support/log_capture.hpp"
#include "server/domains.hpp"

namespace vossik_server::domains {
namespace {

using vossik_core::domain::Spec;
using vossik_core::test_support::LogCapture;

// "moon" registered, "dungeon" a template with the instance "dungeon/a", and "crypt/old" an
// orphan: an instance the world stored whose template no mod registers now.
class DomainService : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& r = registry->registry;
    ASSERT_TRUE(r.register_domain("moon", Spec{}));
    Spec tmpl;
    tmpl.instanced = true;
    ASSERT_TRUE(r.register_domain("dungeon", tmpl));
    r.restore({{"dungeon/a", "dungeon"}, {"crypt/old", "crypt"}});
    r.set_frozen(true);
  }

  std::shared_ptr<SharedDomains> registry = std::make_shared<SharedDomains>();
  Shared shared{registry};
};

TEST_F(DomainService, CreatingAnswersTheInstanceAndMarksTheListsChanged) {
  EXPECT_FALSE(shared.changed());
  EXPECT_EQ(shared.create("dungeon", "b"), "dungeon/b");
  EXPECT_TRUE(shared.take_changed());
  EXPECT_FALSE(shared.changed());

  // An instance that already exists keeps its place, and the lists are written again all
  // the same.
  EXPECT_EQ(shared.create_at("dungeon", "a", UniversalPos{1, 2, 3}), "dungeon/a");
  EXPECT_TRUE(shared.take_changed());
  EXPECT_EQ(shared.position_of("dungeon/a"), std::nullopt);

  EXPECT_EQ(shared.create_at("dungeon", "c", UniversalPos{1, 2, 3}), "dungeon/c");
  EXPECT_EQ(shared.position_of("dungeon/c"), (UniversalPos{1, 2, 3}));
}

TEST_F(DomainService, RefusedCreationsAnswerNoneAndSayWhy) {
  struct Case {
    const char* name;
    const char* tpl;
    const char* key;
    const char* reason;
  };
  const Case cases[] = {
      {"bad key", "dungeon", "a b", "`a b` is not a usable domain id: an instance key is ASCII letters"},
      {"not a template", "moon", "x", "`moon` is not an instanced template"},
      {"unknown template", "nowhere", "x", "there is no domain `nowhere`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    EXPECT_EQ(shared.create(c.tpl, c.key), std::nullopt);
    EXPECT_EQ(logs.count("WARN vossik_server::domains: a mod could not make a domain err="), 1u);
    EXPECT_EQ(logs.count(c.reason), 1u);
    EXPECT_FALSE(shared.changed());
  }
}

// A mod asking again and again within a minute is told nothing new: its first refusal is
// logged, then the count of those since goes out at most once a minute. Another mod has a
// minute of its own.
TEST_F(DomainService, AModsRefusedCreationsAreLoggedOnceAMinute) {
  LogCapture logs;
  const struct {
    const char* mod;
    std::size_t lines;  // warnings naming this mod after its refusal
  } refused[] = {{"a", 1}, {"a", 1}, {"b", 1}, {"a", 1}};
  for (const auto& r : refused) {
    EXPECT_EQ(shared.create_for(r.mod, "nowhere", "x", std::nullopt), std::nullopt) << r.mod;
    EXPECT_EQ(logs.count(std::string("mod_id=") + r.mod + " "), r.lines) << "one warning a minute for " << r.mod;
  }
  EXPECT_EQ(logs.count("a mod could not make a domain"), 2U);
  EXPECT_EQ(logs.count("there is no domain `nowhere`"), 2U);
  EXPECT_EQ(shared.create_for("a", "dungeon", "y", std::nullopt), "dungeon/y") << "a creation that can be made is";
}

TEST_F(DomainService, OnlyLiveInstancesMayBeDestroyed) {
  struct Case {
    const char* id;
    bool accepted;
  };
  const Case cases[] = {
      {"overworld", false}, {"moon", false},     {"dungeon", false}, {"crypt/old", false},  // an orphan
      {"nowhere", false},   {"dungeon/a", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(shared.destroy(c.id), c.accepted);
    EXPECT_EQ(shared.take_changed(), c.accepted);
  }
  // Accepting checks nothing of what is inside; the queue keeps every request.
  EXPECT_TRUE(shared.destroy("dungeon/a"));
  EXPECT_EQ(shared.take_doomed(), (std::vector<std::string>{"dungeon/a", "dungeon/a"}));
  EXPECT_TRUE(shared.take_doomed().empty());
  EXPECT_TRUE(registry->registry.is_instance("dungeon/a"));
}

TEST_F(DomainService, TheQueueOfOneTickIsBounded) {
  for (std::size_t i = 0; i < Shared::MAX_DOOMED; ++i) ASSERT_TRUE(shared.destroy("dungeon/a"));
  EXPECT_FALSE(shared.destroy("dungeon/a"));
  EXPECT_EQ(shared.take_doomed().size(), Shared::MAX_DOOMED);
  EXPECT_TRUE(shared.destroy("dungeon/a"));
}

TEST_F(DomainService, ExistsCountsOrphansButNotTemplates) {
  struct Case {
    const char* id;
    bool exists;
  };
  const Case cases[] = {
      {"overworld", true}, {"moon", true},   {"dungeon/a", true}, {"crypt/old", true},
      {"dungeon", false},  {"crypt", false}, {"nowhere", false},  {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(shared.exists(c.id), c.exists) << c.id;
}

TEST_F(DomainService, SkiesChangeOnlyLiveDomains) {
  const DomainSky sky{{}, {0.5F, 0.25F, 0.0F}};
  EXPECT_FALSE(shared.set_sky("nowhere", sky));
  EXPECT_FALSE(shared.set_sky("dungeon", sky));
  EXPECT_FALSE(shared.changed());

  EXPECT_TRUE(shared.set_sky("dungeon/a", sky));
  EXPECT_TRUE(shared.take_changed());
  ASSERT_NE(registry->registry.sky_of("dungeon/a"), nullptr);
  EXPECT_EQ(*registry->registry.sky_of("dungeon/a"), sky);
  EXPECT_TRUE(shared.set_sky("dungeon/a", std::nullopt));
  EXPECT_EQ(registry->registry.sky_of("dungeon/a"), nullptr);
}

}  // namespace
}  // namespace vossik_server::domains
