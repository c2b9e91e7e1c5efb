#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "core/persist/facts.hpp"
#include "server/handle/domain_tick.hpp"
#include "server/world/test_support.hpp"

namespace vossik_server::handle {
namespace {

using vossik_core::coords::ChunkPos;
using vossik_core::domain::DomainError;
using vossik_core::domain::Spec;
using vossik_core::domain::UniversalPos;
using world::testing::LogCapture;

// A world beside a registry with the template "dungeon", its instances "dungeon/a" and
// "dungeon/b", and the orphan "crypt/old" restored with a position.
class DomainTick : public world::testing::WorldFixture {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    auto& r = registry_->registry;
    Spec tmpl;
    tmpl.instanced = true;
    ASSERT_TRUE(r.register_domain("dungeon", tmpl));
    r.restore({{"dungeon/a", "dungeon"}, {"dungeon/b", "dungeon"}, {"crypt/old", "crypt"}});
    r.restore_positions({{"crypt/old", UniversalPos{7, 8, 9}}});
    r.set_frozen(true);
  }

  Destroyed destroy() {
    return destroy_doomed(*world, domains, [&](std::string_view id) {
      auto it = inside.find(std::string(id));
      return it == inside.end() ? Occupants{} : it->second;
    });
  }
  void refuse_meta(const std::string& key) {
    exec("CREATE TRIGGER refuse_meta BEFORE INSERT ON meta WHEN NEW.key = '" + key +
         "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  void allow_meta() { exec("DROP TRIGGER refuse_meta"); }

  std::shared_ptr<domains::SharedDomains> registry_ = std::make_shared<domains::SharedDomains>();
  domains::Shared domains{registry_};
  std::map<std::string, Occupants> inside;
};

// A destroyed instance leaves memory at once and the file with the next save: until that save
// deletes its rows, its id cannot be made again.
TEST_F(DomainTick, DestroysEmptyInstancesAndTheSaveForgetsTheirRows) {
  ASSERT_TRUE(world->chunk("dungeon/a", ChunkPos{0, 0, 0}, source));
  world->save_dirty_within(std::chrono::milliseconds(8));
  ASSERT_EQ(count("SELECT COUNT(*) FROM chunks WHERE domain = 'dungeon/a'"), 1);

  ASSERT_TRUE(domains.destroy("dungeon/a"));
  const Destroyed done = destroy();
  EXPECT_EQ(done.removed, (std::vector<std::string>{"dungeon/a"}));
  EXPECT_TRUE(done.refused.empty());
  EXPECT_FALSE(registry_->registry.is_instance("dungeon/a"));
  EXPECT_EQ(world->resident("dungeon/a", ChunkPos{0, 0, 0}), nullptr);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE domain = 'dungeon/a'"), 1) << "the rows wait for the save";
  EXPECT_EQ(domains.awaiting_removal(), (std::vector<std::string>{"dungeon/a"}));
  EXPECT_FALSE(domains.create("dungeon", "a"));

  auto deleted = delete_destroyed_rows(*world, domains);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, (std::vector<std::string>{"dungeon/a"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE domain = 'dungeon/a'"), 0);
  EXPECT_EQ(labelled("remove domain"), 1u);
  domains.rows_removed(*deleted);
  EXPECT_TRUE(domains.awaiting_removal().empty());
  EXPECT_EQ(domains.create("dungeon", "a"), "dungeon/a");
}

// The second request of one tick finds nothing left to destroy; it is logged like any refusal
// and not queued again.
TEST_F(DomainTick, ASecondDestroyOfOneTickIsRefused) {
  ASSERT_TRUE(domains.destroy("dungeon/a"));
  ASSERT_TRUE(domains.destroy("dungeon/a"));
  LogCapture logs;
  const Destroyed done = destroy();
  EXPECT_EQ(done.removed, (std::vector<std::string>{"dungeon/a"}));
  ASSERT_EQ(done.refused.size(), 1u);
  EXPECT_EQ(done.refused[0].second.kind, DomainError::Kind::NoSuchDomain);
  EXPECT_EQ(logs.count("WARN vossik_server::handle: a domain was not destroyed; something is still in it "
                       "domain=dungeon/a bodies=0 players=0"),
            1u);
  EXPECT_TRUE(domains.take_doomed().empty());
}

TEST_F(DomainTick, AnOccupiedInstanceStays) {
  inside["dungeon/a"] = {2, 1};
  ASSERT_TRUE(domains.destroy("dungeon/a"));
  ASSERT_TRUE(domains.destroy("dungeon/b"));
  LogCapture logs;
  const Destroyed done = destroy();
  EXPECT_EQ(done.removed, (std::vector<std::string>{"dungeon/b"}));
  ASSERT_EQ(done.refused.size(), 1u);
  EXPECT_EQ(done.refused[0].second.kind, DomainError::Kind::StillHolds);
  EXPECT_EQ(done.refused[0].second.count, 3u);
  EXPECT_EQ(logs.count("domain=dungeon/a bodies=2 players=1"), 1u);
  EXPECT_TRUE(registry_->registry.is_instance("dungeon/a"));
}

TEST_F(DomainTick, ListsAreWrittenOnlyAfterAChangeAndKeepOrphans) {
  EXPECT_EQ(persist_domain_lists(*world, domains), false);
  EXPECT_EQ(labelled("domain instances"), 0u);

  ASSERT_EQ(domains.create_at("dungeon", "c", UniversalPos{1, -2, 3}), "dungeon/c");
  ASSERT_TRUE(domains.set_sky("crypt/old", vossik_core::domain::DomainSky{{}, {0.5F, 0.5F, 0.5F}}));
  EXPECT_EQ(persist_domain_lists(*world, domains), true);
  EXPECT_EQ(labelled("domain instances"), 1u);
  EXPECT_FALSE(domains.changed());

  // The orphan is stored with its template and position, as the world had it.
  using Pairs = vossik_core::persist::facts::Pairs;
  EXPECT_EQ(
      world->db().domain_instances(),
      (Pairs{{"crypt/old", "crypt"}, {"dungeon/a", "dungeon"}, {"dungeon/b", "dungeon"}, {"dungeon/c", "dungeon"}}));
  using Positions = std::vector<vossik_core::persist::facts::DomainPosition>;
  EXPECT_EQ(world->db().domain_positions(), (Positions{{"crypt/old", 7, 8, 9}, {"dungeon/c", 1, -2, 3}}));
  auto skies = world->db().domain_skies();
  ASSERT_TRUE(skies);
  ASSERT_EQ(skies->size(), 1u);
  EXPECT_EQ(skies->front().first, "crypt/old");

  EXPECT_EQ(persist_domain_lists(*world, domains), false);  // nothing changed since
}

// A failed write answers its error and keeps the lists changed for the next save; a run of
// failures is said once.
TEST_F(DomainTick, AFailedListWriteIsKeptForTheNextSave) {
  ASSERT_TRUE(domains.create("dungeon", "c"));
  refuse_meta("domain_positions");
  LogCapture logs;
  EXPECT_FALSE(persist_domain_lists(*world, domains));
  EXPECT_TRUE(domains.changed());
  EXPECT_EQ(labelled("domain instances"), 1u);  // one record for the failed attempt too
  EXPECT_EQ(logs.count("ERROR vossik_server::handle: could not write the world's domain instances: "), 1u);
  EXPECT_FALSE(persist_domain_lists(*world, domains));  // fails again quietly
  EXPECT_EQ(logs.count("could not write the world's domain instances"), 1u);

  allow_meta();
  EXPECT_EQ(persist_domain_lists(*world, domains), true);
  EXPECT_FALSE(domains.changed());
  auto stored = world->db().domain_instances();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 4u);  // dungeon/c survived the failures

  ASSERT_TRUE(domains.create("dungeon", "d"));
  refuse_meta("domain_instances");
  EXPECT_FALSE(persist_domain_lists(*world, domains));
  EXPECT_EQ(logs.count("could not write the world's domain instances"), 2u) << "a new run of failures";
}

}  // namespace
}  // namespace vossik_server::handle
