/*
 * Tests `Population`'s bookkeeping: table-driven edge cases of domain changes, loads, freezes and
 * saves; player body sync and respawn; a transfer's marks; grouping by source and domain; the
 * limits of `Shared`'s queues; and a seeded random walk that checks every mob stays in exactly one
 * place. Test mobs carry a numeric tag in their data, so one can be recognised after being frozen,
 * stored and loaded again. The random walk keeps its own model of loaded chunks, frozen records
 * and stored rows beside the population and compares them after each step.
 */
#include "server/ent/population.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/test_support/log_capture.hpp"
#include "server/ent/shared.hpp"

namespace vossik_server::ent {
namespace {

using vossik_core::ent::component::Hands;
using vossik_core::ent::component::Transform;

// Ids differ only in their first byte, which is enough to tell up to 256 test players apart.
PlayerUuid uuid(std::uint8_t n) {
  PlayerUuid u;
  u.bytes[0] = n;
  return u;
}

// The tag's low 24 bits are packed little-endian into three data bytes, and `tag_of` reads them
// back: tag 0x010203 is stored as {3, 2, 1}.
Entity mob(ChunkPos chunk, std::uint32_t tag = 0) {
  Entity e;
  e.transform.chunk = chunk;
  e.transform.local = {24, 0, 24};
  e.collider = vossik_core::phys::Shape{1.8F, 1.8F};
  e.source = "m:mob";
  e.data = std::vector<std::uint8_t>{static_cast<std::uint8_t>(tag), static_cast<std::uint8_t>(tag >> 8),
                                     static_cast<std::uint8_t>(tag >> 16)};
  return e;
}

// Stands at the same local point as `mob`, so a body and a mob can share a chunk.
Transform at(ChunkPos chunk) {
  Transform t;
  t.chunk = chunk;
  t.local = {24, 0, 24};
  return t;
}

// Builds the expected `dirty` or `loaded` maps for direct comparison.
DomainChunks marks(std::initializer_list<std::pair<const std::string, std::set<ChunkPos>>> m) {
  return DomainChunks(m);
}

// A named case run against a fresh population of its own.
struct EdgeCase {
  const char* name;
  std::function<void(Population&)> run;
};

TEST(Population, EdgeCases) {
  const ChunkPos c{2, 0, 2};
  const std::vector<EdgeCase> cases = {
      {"set_domain_to_the_domain_it_is_in_marks_nothing",
       [&](Population& p) {
         const EntityId id = p.entities.spawn(mob(c));
         // The old and new domains are equal, so `set_domain` returns before it marks anything.
         p.set_domain(id, "overworld");
         EXPECT_TRUE(p.dirty.empty());
         EXPECT_TRUE(p.domains.empty());
       }},
      {"overworld_to_caves_marks_the_chunk_in_both",
       [&](Population& p) {
         const EntityId id = p.entities.spawn(mob(c));
         p.set_domain(id, "caves");
         EXPECT_EQ(p.dirty, marks({{"caves", {c}}, {"overworld", {c}}}));
         EXPECT_EQ(p.domain_of(id), "caves");
         p.dirty.clear();
         // Moving back marks both domains again and erases the entry instead of storing
         // "overworld".
         p.set_domain(id, "overworld");
         EXPECT_FALSE(p.domains.contains(id)) << "overworld is never an entry";
         EXPECT_EQ(p.dirty, marks({{"caves", {c}}, {"overworld", {c}}}));
       }},
      {"stored_entities_of_a_chunk_load_once",
       [&](Population& p) {
         p.chunk_loaded("overworld", c, {mob(c, 1), mob(c, 2)});
         // The chunk is already loaded, so this batch is dropped whole.
         p.chunk_loaded("overworld", c, {mob(c, 3)});
         EXPECT_EQ(p.entities.live(), 2U);
         EXPECT_TRUE(p.dirty.empty()) << "an overworld load marks nothing";
       }},
      {"a_caves_load_marks_caves_only",
       [&](Population& p) {
         // Unlike an overworld load, a load into another domain marks its chunk.
         p.chunk_loaded("caves", c, {mob(c)});
         EXPECT_EQ(p.dirty, marks({{"caves", {c}}}));
         EXPECT_EQ(p.occupants("caves"), 1U);
         EXPECT_EQ(p.occupants("overworld"), 0U);
       }},
      {"freeze_under_a_connected_body_is_refused_and_keeps_every_mark",
       [&](Population& p) {
         p.chunk_loaded("overworld", c, {mob(c)});
         p.dirty_chunk("overworld", c);
         // The body stands in the same chunk as the loaded mob.
         p.sync_player(uuid(1), at(c), {}, 0, {});
         const DomainChunks dirty = p.dirty, loaded = p.loaded;
         // The body makes `freeze` answer none; the two live entities are the mob and the body.
         EXPECT_FALSE(p.freeze("overworld", c));
         EXPECT_EQ(p.dirty, dirty);
         EXPECT_EQ(p.loaded, loaded);
         EXPECT_EQ(p.entities.live(), 2U);
       }},
      {"freeze_of_a_never_loaded_empty_chunk_answers_none",
       [&](Population& p) { EXPECT_FALSE(p.freeze("overworld", c)); }},
      {"freeze_of_a_loaded_empty_chunk_answers_an_empty_list",
       [&](Population& p) {
         // Loaded with no records, so `freeze` answers an empty list instead of none.
         p.chunk_loaded("overworld", c, {});
         p.dirty_chunk("overworld", c);
         const auto frozen = p.freeze("overworld", c);
         ASSERT_TRUE(frozen);
         EXPECT_TRUE(frozen->empty());
         EXPECT_TRUE(p.dirty.empty());
         EXPECT_TRUE(p.loaded.empty());
       }},
      {"take_dirty_of_an_emptied_chunk_is_an_empty_list_then_nothing",
       [&](Population& p) {
         // Spawning straight into the store marks nothing; only the despawn marks c.
         const EntityId id = p.entities.spawn(mob(c));
         ASSERT_TRUE(p.despawn(id));
         const auto taken = p.take_dirty();
         ASSERT_EQ(taken.size(), 1U);
         EXPECT_EQ(taken[0].domain, "overworld");
         EXPECT_EQ(taken[0].pos, c);
         EXPECT_TRUE(taken[0].entities.empty());
         // The first take cleared every mark, so nothing is left to take.
         EXPECT_TRUE(p.take_dirty().empty());
       }},
      {"take_dirty_never_lists_a_body",
       [&](Population& p) {
         p.sync_player(uuid(1), at(c), {}, 0, {});
         p.entities.spawn(mob(c, 7));
         // Body and mob share the marked chunk, but only the mob is listed.
         p.dirty_chunk("overworld", c);
         const auto taken = p.take_dirty();
         ASSERT_EQ(taken.size(), 1U);
         ASSERT_EQ(taken[0].entities.size(), 1U);
         EXPECT_EQ(taken[0].entities[0].source, "m:mob");
       }},
      {"occupied_domains_of_nothing_is_overworld",
       [&](Population& p) { EXPECT_EQ(p.occupied_domains(), std::vector<std::string>{"overworld"}); }},
      {"a_left_players_body_is_despawned",
       [&](Population& p) {
         const EntityId stays = p.sync_player(uuid(1), at(c), {}, 0, {});
         const EntityId goes = p.sync_player(uuid(2), at(c), {}, 0, {});
         // Player 2's body is despawned and forgotten in `players` and `bodies`.
         p.retain_players({uuid(1)});
         EXPECT_FALSE(p.players.contains(uuid(2)));
         EXPECT_FALSE(p.bodies.contains(goes));
         EXPECT_EQ(p.entities.get(goes), nullptr);
         EXPECT_NE(p.entities.get(stays), nullptr);
         EXPECT_TRUE(p.dirty.empty()) << "bodies are never stored";
       }},
  };
  // The trace names a failing case, and each case gets its own population.
  for (const EdgeCase& ec : cases) {
    SCOPED_TRACE(ec.name);
    Population p;
    ec.run(p);
  }
}

TEST(Population, SyncPlayerRewritesTheBodyAndRespawnsOneAScriptDespawned) {
  Population p;
  // Motion is velocity {1, 2, 3}, submerged 0.5, fell 2 and on the ground, with animation 4.
  const EntityId first = p.sync_player(uuid(1), at({0, 0, 0}), {{1, 2, 3}, 0.5F, 2.0F, true}, 4, {});
  const Entity& body = *p.entities.get(first);
  EXPECT_EQ(body.source, "engine:player");
  EXPECT_EQ(body.model, "engine:humanoid");
  EXPECT_EQ(body.collider, vossik_core::phys::PLAYER_SHAPE);
  EXPECT_EQ(body.owner->player, uuid(1));
  EXPECT_EQ(body.nametag, vossik_core::ent::component::Nametag::player(uuid(1)));

  Hands hands;
  hands.main = vossik_core::inventory::Stack{};
  // The same player again rewrites the existing body and answers its id.
  EXPECT_EQ(p.sync_player(uuid(1), at({1, 0, 0}), {}, 9, hands), first);
  EXPECT_EQ(p.entities.get(first)->transform.chunk, (ChunkPos{1, 0, 0}));
  EXPECT_EQ(p.entities.get(first)->anim, 9);
  EXPECT_EQ(p.entities.get(first)->hands, hands);
  // Neither the spawn nor the rewrite of a body marks a chunk.
  EXPECT_TRUE(p.dirty.empty());

  // `despawn` leaves `players` pointing at the dead id, so the next sync must spawn again.
  ASSERT_TRUE(p.despawn(first));
  const EntityId second = p.sync_player(uuid(1), at({0, 0, 0}), {}, 0, {});
  EXPECT_NE(second, first);
  EXPECT_EQ(p.players.at(uuid(1)), second);
  // The stale id was dropped from `bodies` when the new body was spawned.
  EXPECT_EQ(p.bodies, std::set<EntityId>{second});
}

TEST(Population, ATransferMarksItsArrivalInTheNewDomain) {
  Population p;
  const ChunkPos from{1, 0, 1}, to{-5, 2, 7};
  const EntityId id = p.entities.spawn(mob(from));
  p.move_to_domain(id, "caves", to, {1, 2, 3});
  // `set_domain` marks `from` in both domains, `get_mut` marks `from` in caves again, and the
  // arrival marks `to` in caves.
  EXPECT_EQ(p.dirty, marks({{"caves", {from, to}}, {"overworld", {from}}}));
  const Entity& e = *p.entities.get(id);
  EXPECT_EQ(e.transform.chunk, to);
  EXPECT_EQ(p.domain_of(id), "caves");

  // The arrival is what the next save writes for the new domain.
  const auto taken = p.take_dirty();
  bool arrival_listed = false;
  for (const DirtyEntities& d : taken) {
    if (d.domain == "caves" && d.pos == to) arrival_listed = d.entities.size() == 1;
    // The overworld chunk it left is listed with no entities, so its stored row is removed.
    if (d.domain == "overworld") {
      EXPECT_TRUE(d.entities.empty());
    }
  }
  EXPECT_TRUE(arrival_listed);
}

TEST(Population, OwnedByModAndOccupiedDomains) {
  Population p;
  const EntityId a = p.entities.spawn(mob({0, 0, 0}));
  const EntityId body = p.sync_player(uuid(1), at({0, 0, 0}), {}, 0, {});
  const EntityId b = p.entities.spawn(mob({0, 0, 0}));
  p.set_domain(b, "zeta");
  // Domains are assigned in reverse spawn order, but `owned_by_mod` lists by slot, so a still
  // comes before b.
  p.set_domain(a, "alpha");
  const auto owned = p.owned_by_mod();
  EXPECT_EQ(owned.at("m:mob"), (std::vector<EntityId>{a, b}));
  EXPECT_EQ(owned.at("engine:player"), std::vector<EntityId>{body});
  // String order puts "alpha" before "overworld" before "zeta".
  EXPECT_EQ(p.occupied_domains(), (std::vector<std::string>{"alpha", "overworld", "zeta"}));
}

// ---- the queues

TEST(SharedQueues, HandOverInArrivalOrderAndRefusePastTheirLimit) {
  Shared shared(std::make_shared<Locked>());
  // Fills both queues exactly to their limit; selection indices cycle through 0 to 27.
  for (std::size_t i = 0; i < QUEUE_CAPACITY; ++i) {
    ASSERT_TRUE(shared.queue_selection(uuid(1), static_cast<std::uint16_t>(i % 28)));
    ASSERT_TRUE(shared.queue_transfer({"caves", EntityId{i}, {0, 0, 0}}));
  }
  EXPECT_FALSE(shared.queue_selection(uuid(2), 0)) << "the 4,097th selection";
  EXPECT_FALSE(shared.queue_transfer({"caves", EntityId{9999}, {0, 0, 0}}));

  const auto selections = shared.take_selections();
  ASSERT_EQ(selections.size(), QUEUE_CAPACITY);
  // Arrival order: the second selection queued was index 1.
  EXPECT_EQ(selections[1], (std::pair{uuid(1), std::uint16_t{1}}));
  EXPECT_TRUE(shared.take_selections().empty());
  // Taking empties the queue, so it accepts again.
  EXPECT_TRUE(shared.queue_selection(uuid(2), 3)) << "room again once taken";

  const auto transfers = shared.take_transfers();
  ASSERT_EQ(transfers.size(), QUEUE_CAPACITY);
  // Transfers also come out in arrival order, the last queued id last.
  EXPECT_EQ(transfers.back().entity, EntityId{QUEUE_CAPACITY - 1});
}

TEST(SharedQueues, DismountNoticesPastTheLimitAreDroppedWithOneWarningPerTick) {
  vossik_core::test_support::LogCapture logs;
  Shared shared(std::make_shared<Locked>());
  const auto notice = [](std::uint64_t n) { return DismountEvent{uuid(1), EntityId{n}, 1, "overworld", {0, 0, 0}}; };
  // Two ticks, each overfilling the queue by three notices.
  for (std::size_t tick = 0; tick < 2; ++tick) {
    for (std::size_t i = 0; i < QUEUE_CAPACITY + 3; ++i) shared.heard_later(notice(i));
    const auto taken = shared.take_dismounts();
    ASSERT_EQ(taken.size(), QUEUE_CAPACITY);
    // The earliest notices are kept; those past the limit are the ones dropped.
    EXPECT_EQ(taken.front(), notice(0));
  }
  // One warning per tick, although each tick dropped three notices.
  EXPECT_EQ(logs.count("dropped dismount notices past the queue's limit"), 2U);
}

// ---- every mob in exactly one place

// The tag a test mob carries in its data.
std::uint32_t tag_of(const Entity& e) {
  const auto& d = *e.data;
  // Inverse of the packing in `mob`.
  return std::uint32_t{d[0]} | std::uint32_t{d[1]} << 8 | std::uint32_t{d[2]} << 16;
}

TEST(Population, RandomChangesKeepEveryMobInExactlyOnePlace) {
  const std::vector<std::string> names{"overworld", "caves"};
  // Forty fixed seeds make each failing run reproducible under its seed trace.
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    // Chunks come from a 3×3 grid at height 0, so loads, freezes and moves often hit the same
    // chunk.
    const auto any_chunk = [&] { return ChunkPos{pick(3), 0, pick(3)}; };

    Population p;
    // The body stands at {1, 0, 1} in overworld, where `freeze` must refuse.
    p.sync_player(uuid(1), at({1, 0, 1}), {}, 0, {});
    std::uint32_t next_tag = 1;
    // Records held outside the population: what freeze handed out, by domain and chunk.
    std::map<std::pair<std::string, ChunkPos>, std::vector<Entity>> frozen;
    // The stored rows as the saves left them.
    std::map<std::pair<std::string, ChunkPos>, std::vector<Entity>> stored;
    // Mirrors `p.loaded`, kept by the test from what each call accepted.
    std::map<std::string, std::set<ChunkPos>> loaded_model;
    // Mobs are spawned and moved into loaded chunks only, as stepping moves them: the stored
    // rows of a chunk that is not loaded are not known here.
    const auto loaded_chunk = [&](const std::string& d) -> std::optional<ChunkPos> {
      // `operator[]` adds an empty set for a domain not seen yet.
      const auto& set = loaded_model[d];
      if (set.empty()) return std::nullopt;
      auto it = set.begin();
      std::advance(it, pick(static_cast<int>(set.size())));
      return *it;
    };

    const auto live_mobs = [&] {
      std::map<std::uint32_t, EntityId> out;
      for (EntityId id : p.entities.ids()) {
        if (p.bodies.contains(id)) continue;
        // Tags are unique per mob, so a repeated tag means one mob is live twice.
        EXPECT_TRUE(out.emplace(tag_of(*p.entities.get(id)), id).second) << "a mob is live twice";
      }
      return out;
    };
    const auto random_mob = [&]() -> std::optional<EntityId> {
      const auto live = live_mobs();
      if (live.empty()) return std::nullopt;
      auto it = live.begin();
      std::advance(it, pick(static_cast<int>(live.size())));
      return it->second;
    };

    for (int step = 0; step < 300; ++step) {
      const std::string& domain = names[static_cast<std::size_t>(pick(2))];
      // Six numbered cases plus the default: pick 6 is a despawn.
      switch (pick(7)) {
        case 0: {  // a script spawns a mob
          const auto where = loaded_chunk(domain);
          if (!where) break;
          const ChunkPos c = *where;
          const EntityId id = p.entities.spawn(mob(c, next_tag++));
          p.set_domain(id, domain);
          // The explicit mark also covers the overworld case, where `set_domain` returns without
          // marking.
          p.dirty_chunk(domain, c);
          break;
        }
        case 1: {  // a patch within the chunk
          // `get_mut` marks the chunk before the local position changes.
          if (auto id = random_mob()) p.get_mut(*id)->transform.local[0] = static_cast<float>(pick(48));
          break;
        }
        case 2: {  // a crossing into another chunk
          if (auto id = random_mob()) {
            const auto where = loaded_chunk(std::string(p.domain_of(*id)));
            if (!where) break;
            const ChunkPos to = *where;
            // `get_mut` marks only the chunk it leaves; the destination is marked next.
            p.get_mut(*id)->transform.chunk = to;
            p.dirty_chunk(p.domain_of(*id), to);
          }
          break;
        }
        case 3: {  // a chunk arrives with what froze in it, or with fresh rows
          const ChunkPos c = any_chunk();
          const std::pair key{domain, c};
          std::vector<Entity> records;
          // A chunk that froze comes back with the same records and tags; otherwise it brings a
          // fresh tagged mob.
          const bool was_frozen = frozen.contains(key);
          if (was_frozen) {
            records = frozen.at(key);
          } else {
            records = {mob(c, next_tag++)};
          }
          // False when the chunk is already loaded; then the population drops the batch and the
          // live count must stay the same.
          const bool takes = loaded_model[domain].insert(c).second;
          // Frozen records were already put into `stored` when they froze.
          if (takes && !was_frozen) stored[key] = records;
          const std::size_t before = p.entities.live();
          p.chunk_loaded(domain, c, records);
          EXPECT_EQ(p.entities.live(), before + (takes ? records.size() : 0));
          if (takes) frozen.erase(key);
          break;
        }
        case 4: {  // the chunk unloads
          const ChunkPos c = any_chunk();
          const std::pair key{domain, c};
          if (auto records = p.freeze(domain, c)) {
            // Any answer means the chunk was unloaded, even when the list is empty.
            loaded_model[domain].erase(c);
            for (const Entity& e : *records) EXPECT_EQ(e.transform.chunk, c);
            stored[key] = *records;
            // A chunk cannot freeze twice without being loaded in between.
            EXPECT_FALSE(frozen.contains(key));
            frozen[key] = *records;
          } else {
            // None is allowed only under the body or for a chunk that is not loaded.
            EXPECT_TRUE((c == ChunkPos{1, 0, 1} && domain == "overworld") || !loaded_model[domain].contains(c));
          }
          break;
        }
        case 5: {  // a save: chunks never brought in get their stored rows first
          // Marked chunks that were never loaded get their stored rows first, so a save does not
          // replace rows it never read; none of them stays frozen.
          for (const auto& [d, c] : p.dirty_not_loaded()) {
            const std::pair key{d, c};
            p.chunk_loaded(d, c, stored[key]);
            loaded_model[d].insert(c);
            frozen.erase(key);
          }
          // Live mobs are captured before `take_dirty` clears the marks.
          const auto live = live_mobs();
          for (DirtyEntities& d : p.take_dirty()) {
            std::vector<std::uint32_t> listed, expected;
            for (const Entity& e : d.entities) listed.push_back(tag_of(e));
            for (EntityId id : p.entities.ids()) {
              const Entity& e = *p.entities.get(id);
              if (!p.bodies.contains(id) && e.transform.chunk == d.pos && p.domain_of(id) == d.domain)
                expected.push_back(tag_of(e));
            }
            EXPECT_EQ(listed, expected) << "a chunk's list is exactly its live mobs";
            // The listed entities become the chunk's stored rows, as a save would write them.
            stored[{d.domain, d.pos}] = std::move(d.entities);
          }
          // Every live mob is stored as it stands now.
          for (const auto& [tag, id] : live) {
            const Entity& e = *p.entities.get(id);
            const auto& rows = stored[{std::string(p.domain_of(id)), e.transform.chunk}];
            EXPECT_NE(std::find(rows.begin(), rows.end(), e), rows.end()) << "mob " << tag << " not saved";
          }
          break;
        }
        default: {  // a despawn
          if (auto id = random_mob()) {
            // `despawn` marks the chunk, so the next save drops the mob's row.
            ASSERT_TRUE(p.despawn(*id));
          }
          break;
        }
      }
      // No mob is both live and held frozen.
      const auto live = live_mobs();
      for (const auto& [key, records] : frozen)
        for (const Entity& e : records) EXPECT_FALSE(live.contains(tag_of(e))) << "mob " << tag_of(e) << " twice";
    }
  }
}

}  // namespace
}  // namespace vossik_server::ent
