// Containers across a restart: made and filled by a mod, written by the periodic save,
// closed into the table when their holder leaves, and put back by the next set-up. A held
// container is written as itself from its holder's view, never into the holder's record, and
// a record that holds such a view gives it back to its container when it is loaded.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/containers/containers.hpp"
#include "server/handle/tick/test_support.hpp"

namespace vossik_server::handle {
namespace {

using vossik_core::identity::PlayerUuid;
using vossik_core::inventory::Stack;
using vossik_core::inventory::slots::Slots;
using vossik_core::inventory::slots::View;
namespace endpoint = transport::endpoint;

constexpr std::uint16_t STONE_ID = 2;

PlayerUuid player(std::uint8_t n) {
  PlayerUuid p;
  p.bytes[0] = n;
  return p;
}

class ContainersSaved : public testing::SimFixture {
 protected:
  // The set-up with the terrain mod's host over the world in `dir`.
  void set_up_with_mods() {
    testing::TerrainMods mods(dir);
    shared = testing::shared_state(control, 24'000);
    SimulationInputs in(std::move(*mods.db), shared, control);
    in.seed = 3;
    in.fluids = mods.spec.fluids;
    in.host = std::move(mods.host);
    in.clock = &clock;
    env = set_up(in);
    ASSERT_TRUE(env);
  }
  std::int64_t rows(const std::string& sql) {
    auto s = world().db().connection().prepare(sql);
    EXPECT_TRUE(s);
    EXPECT_TRUE(*s->step());
    return **s->column_i64(0);
  }
};

TEST_F(ContainersSaved, MadeFilledSavedClosedAtALeaveAndRestored) {
  const PlayerUuid a = player(1);
  set_up_with_mods();
  {
    containers::Shared access(env->containers, shared);
    shared->ensure_inventory(a);
    ASSERT_TRUE(access.ensure("chest", 4));
    ASSERT_EQ(access.give("chest", 0, Stack{STONE_ID, 100, {}, {}, {}}).units, 100u);
    ASSERT_TRUE(access.ensure("again", 2));
    ASSERT_TRUE(access.ensure("gone", 2));
    save_step(*env, world());
    EXPECT_EQ(rows("SELECT count(*) FROM containers"), 3);

    // Removed and made again before one flush: the new one is written, not deleted.
    EXPECT_TRUE(access.remove("again").empty());
    ASSERT_TRUE(access.ensure("again", 2));
    ASSERT_EQ(access.give("again", 1, Stack{STONE_ID, 5, {}, {}, {}}).units, 5u);
    EXPECT_TRUE(access.remove("gone").empty());

    // The holder moves the stack within the chest and leaves with it open.
    ASSERT_TRUE(access.open("chest", a));
    ASSERT_TRUE(shared->click_slot(a, "chest", 0, transport::endpoint::CLICK_LEFT, std::nullopt));
    ASSERT_TRUE(shared->click_slot(a, "chest", 3, transport::endpoint::CLICK_LEFT, std::nullopt));
    save_step(*env, world());  // held: not written yet
    close_containers_of(*env, a);
    EXPECT_EQ(shared->slots_of(a)->views.size(), 1u);
    save_step(*env, world());
    EXPECT_EQ(rows("SELECT count(*) FROM containers"), 2);
  }
  ASSERT_TRUE(shut_down(*env));
  env.reset();

  set_up_with_mods();
  std::lock_guard lock(env->containers->mutex);
  const auto& table = env->containers->table;
  EXPECT_EQ(table.names(""), (std::vector<std::string>{"again", "chest"}));
  const auto* chest = table.find("chest");
  ASSERT_NE(chest, nullptr);
  EXPECT_FALSE(chest->slots[0].has_value());
  ASSERT_TRUE(chest->slots[3].has_value());
  EXPECT_EQ(chest->slots[3]->units, 100u);
  const auto* again = table.find("again");
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(again->slots[1].has_value());
  EXPECT_EQ(again->slots[1]->units, 5u);
}

// What a mod's containers count against its quota is kept across a restart, each container
// back at its own size; a world stored with more than the quota loads every container and
// refuses the mod new ones until it breaks enough of them.
TEST_F(ContainersSaved, TheQuotaCountIsKeptAcrossARestartAndAWorldHoldingMoreRefusesNewOnes) {
  using vossik_core::inventory::quota_bytes;
  set_up_with_mods();
  {
    containers::Shared access(env->containers, shared);
    ASSERT_EQ(access.ensure("m", "kiln:1", 4), true);
    ASSERT_EQ(access.ensure("m", "kiln:2", 2), true);
    ASSERT_EQ(access.ensure("m", "kiln:3", 9), true);
    ASSERT_EQ(access.ensure("n", "chest", 1), true);
    EXPECT_EQ(access.ensure("m", "chest", 5), false) << "taken by another mod: nothing counted";
    EXPECT_TRUE(access.remove("kiln:3").empty());
    save_step(*env, world());
  }
  const containers::Usage m{quota_bytes(6, 4) + quota_bytes(6, 2), 2};
  {
    std::lock_guard lock(env->containers->mutex);
    EXPECT_EQ(env->containers->table.usage("m"), m);
    EXPECT_EQ(env->containers->table.usage("n"), (containers::Usage{quota_bytes(5, 1), 1}));
  }
  ASSERT_TRUE(shut_down(*env));
  env.reset();

  set_up_with_mods();
  {
    std::lock_guard lock(env->containers->mutex);
    const auto& table = env->containers->table;
    EXPECT_EQ(table.usage("m"), m) << "counted again as it loads";
    ASSERT_NE(table.find("kiln:1"), nullptr);
    EXPECT_EQ(table.find("kiln:1")->slots.size(), 4U) << "back at its own size, not 256";
    EXPECT_EQ(table.mod_of("chest"), "n");
  }
  // Stored by hand past the quota: 700 containers of 256 slots each.
  const std::uint64_t stored = 700;
  ASSERT_GT(stored * quota_bytes(8, 256), vossik_core::inventory::QUOTA_BYTES);
  {
    auto& conn = world().db().connection();
    ASSERT_TRUE(conn.execute_batch("BEGIN"));
    for (std::uint64_t i = 0; i < stored; ++i) {
      ASSERT_TRUE(conn.execute_batch(
          fmt::format("INSERT INTO containers (name, version, data, mod_id, slots) VALUES ('hoard{:03}', 2, x'0200', "
                      "'m', 256)",
                      i)
              .c_str()));
    }
    ASSERT_TRUE(conn.execute_batch("COMMIT"));
  }
  ASSERT_TRUE(shut_down(*env));
  env.reset();

  set_up_with_mods();
  containers::Shared access(env->containers, shared);
  {
    std::lock_guard lock(env->containers->mutex);
    EXPECT_EQ(env->containers->table.names("hoard").size(), stored) << "every one loads";
    EXPECT_EQ(env->containers->table.usage("m").count, stored + 2);
  }
  const auto refused = access.ensure("m", "one:more", 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, vossik_core::inventory::QuotaRefusal::Kind::Bytes);
  EXPECT_EQ(access.ensure("n", "theirs", 1), true) << "another mod has a quota of its own";
  for (std::uint64_t i = 0; i < 20; ++i) EXPECT_TRUE(access.remove(fmt::format("hoard{:03}", i)).empty());
  EXPECT_EQ(access.ensure("m", "one:more", 1), true) << "room again";
}

// Without mods nothing is loaded, and the stamp queue still exists for the tick to pump.
TEST_F(ContainersSaved, WithoutModsTheTableStartsEmpty) {
  set_up_env();
  std::lock_guard lock(env->containers->mutex);
  EXPECT_TRUE(env->containers->table.names("").empty());
  ASSERT_TRUE(env->stamps);
  EXPECT_EQ(env->stamps->waiting(), 0u);
}

// Units of every stack of the views, with the one on the cursor.
std::uint32_t units(const std::vector<std::optional<Stack>>& row) {
  std::uint32_t n = 0;
  for (const auto& slot : row) n += slot ? slot->units : 0;
  return n;
}
std::uint32_t units(const View& view) { return units(view.slots); }
std::uint32_t units(const Slots& slots) {
  std::uint32_t n = slots.held ? slots.held->units : 0;
  for (const View& view : slots.views) n += units(view);
  return n;
}
std::vector<std::string> view_names(const Slots& slots) {
  std::vector<std::string> out;
  for (const View& view : slots.views) out.push_back(view.name);
  return out;
}

// The terrain mod's world, whose set-up loads the stored containers, with players who connect
// and are set up by the tick.
class HeldContainers : public ContainersSaved {
 protected:
  void SetUp() override {
    ContainersSaved::SetUp();
    set_up_with_mods();
  }
  void TearDown() override { slots.clear(); }
  void connect(const PlayerUuid& p) {
    testing::seat(shared, slots, p, "Ann");
    sync_joins_and_leaves(*env, world());
  }
  // Ends the run as a kill would: nothing more is written. The next set-up reads the file.
  void crash_and_restart() {
    slots.clear();
    env.reset();
    set_up_with_mods();
  }
  containers::Shared access() { return containers::Shared(env->containers, shared); }
  std::map<std::string, View> stored_containers() {
    auto loaded = world().load_containers({});
    EXPECT_TRUE(loaded);
    std::map<std::string, View> out;
    if (loaded) {
      for (auto& [name, view] : loaded->views) out.emplace(name, std::move(view));
    }
    return out;
  }
  Slots stored_record(const PlayerUuid& p) {
    auto loaded = world().load_player_slots(p, shared->fresh_slots());
    EXPECT_TRUE(loaded && *loaded);
    return loaded && *loaded ? (*loaded)->slots : Slots{};
  }
  std::size_t labelled(std::string_view label) {
    std::size_t n = 0;
    for (const auto& call : world().calls().take()) n += call.label == label ? 1 : 0;
    return n;
  }

  std::map<PlayerUuid, endpoint::PlayerSlot> slots;
};

// A container made, filled and opened in one tick, before any save, is written by the next
// save from its holder's view; the holder's record holds only the holder's own views, so a
// stack moved between the two is kept once whenever the run ends.
TEST_F(HeldContainers, AHeldContainerIsSavedAsItselfAndKeptOnceAcrossACrash) {
  const PlayerUuid p = testing::uuid(1);
  connect(p);
  const std::vector<std::string> own = view_names(shared->fresh_slots());
  ASSERT_TRUE(access().ensure("chest", 4));
  ASSERT_EQ(access().give("chest", 0, Stack{STONE_ID, 54, {}, {}, {}}).units, 54u);
  ASSERT_EQ(access().give("chest", 1, Stack{STONE_ID, 27, {}, {}, {}}).units, 27u);
  ASSERT_TRUE(access().open("chest", p));
  ASSERT_TRUE(shared->click_slot(p, "chest", 1, endpoint::CLICK_LEFT, std::nullopt));
  ASSERT_TRUE(shared->click_slot(p, vossik_core::inventory::slots::MAIN, 5, endpoint::CLICK_LEFT, std::nullopt));
  save_step(*env, world());

  auto stored = stored_containers();
  ASSERT_TRUE(stored.contains("chest")) << "the container made in the tick it was opened is written";
  EXPECT_EQ(units(stored.at("chest")), 54u);
  Slots record = stored_record(p);
  EXPECT_EQ(view_names(record), own) << "the lent view is not in the holder's record";
  EXPECT_EQ(units(record), 27u);

  // Nothing changed since: neither is written again.
  static_cast<void>(world().calls().take());
  save_step(*env, world());
  EXPECT_EQ(labelled("save container"), 0u);

  // A stack moved after the save, then a kill: the file holds the save's moment, once.
  ASSERT_TRUE(shared->click_slot(p, "chest", 0, endpoint::CLICK_LEFT, std::nullopt));
  ASSERT_TRUE(shared->click_slot(p, vossik_core::inventory::slots::MAIN, 6, endpoint::CLICK_LEFT, std::nullopt));
  crash_and_restart();
  connect(p);
  {
    std::lock_guard lock(env->containers->mutex);
    const View* chest = env->containers->table.find("chest");
    ASSERT_NE(chest, nullptr);
    EXPECT_EQ(units(*chest), 54u);
  }
  const auto restored = shared->slots_of(p);
  ASSERT_TRUE(restored);
  EXPECT_EQ(view_names(*restored), own);
  EXPECT_EQ(units(*restored), 27u);
}

// A record written by an earlier build while its player held a container open holds the
// container's view, newer than the container's row, which that build did not write while the
// container was held. Only such a row that nothing changed since takes the view back, keeping
// its maker and quota count, also while another player holds it unchanged, whose view then
// takes it; every other view stays in the record, so that each stack is kept exactly once,
// and a view no container is named like is the record's own.
TEST_F(HeldContainers, AStoredRecordsLentViewGoesBackOnlyToTheRowItIsNewerThan) {
  struct Case {
    const char* why;
    std::optional<std::uint32_t> stored;  // the container's stored stone, none without a row
    bool earlier_row;                     // its row was written by the earlier build
    std::uint32_t added;                  // given to the container in this run before the join
    bool held_by_other;                   // another player holds it open when the record loads,
                                          // opened before anything is given
    std::uint32_t in_container;           // what the container holds after the join
    bool view_stays;                      // the view stays in the record
    const char* warning;                  // the WARN of the join, if any
  };
  const Case cases[] = {
      {"an earlier build's row takes the view, newer than it", 30, true, 0, false, 54, false,
       "its contents went back to the container"},
      {"a row changed since keeps its contents and the view stays", 30, true, 14, false, 44, true,
       "a container that changed since; the view stays in the inventory"},
      {"a row this build wrote is never older than a record", 30, false, 0, false, 30, true,
       "a container that changed since; the view stays in the inventory"},
      {"a container another player holds unchanged takes the view into that player's", 30, true, 0, true, 54, false,
       "its contents went back to the container"},
      {"a view no container is named like is the record's own", std::nullopt, false, 0, false, 0, true, nullptr},
      {"a container another player holds and changed keeps what that player sees", 30, true, 14, true, 44, true,
       "another player holds open and changed; the view stays in the inventory under a name of its own"},
  };
  const PlayerUuid other = testing::uuid(9);
  const auto name_of = [](std::size_t i) { return "chest" + std::to_string(i); };
  const auto player_of = [](std::size_t i) { return testing::uuid(static_cast<std::uint8_t>(i + 1)); };
  const auto record = [&](std::size_t i) {
    Slots old = shared->fresh_slots();
    View lent = View::empty(name_of(i), 3);
    lent.slots[0] = Stack{STONE_ID, 54, {}, {}, {}};
    old.views.push_back(std::move(lent));
    return old;
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].stored) {
      View chest = View::empty(name_of(i), 3);
      chest.slots[0] = Stack{STONE_ID, *cases[i].stored, {}, {}, {}};
      ASSERT_TRUE(world().save_container(name_of(i), chest, "m"));
      if (cases[i].earlier_row) {
        auto stmt = world().db().connection().prepare("UPDATE containers SET slots = NULL WHERE name = ?1");
        ASSERT_TRUE(stmt && stmt->bind(1, name_of(i)) && stmt->execute());
      }
    }
    ASSERT_TRUE(world().save_player_slots(player_of(i), record(i)));
  }
  crash_and_restart();
  connect(other);
  const std::vector<std::string> own = view_names(shared->fresh_slots());
  std::vector<std::string> with_view = own;
  with_view.push_back("?");

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.why);
    const std::string name = name_of(i);
    if (c.held_by_other) {
      ASSERT_TRUE(access().open(name, other));
    }
    if (c.added != 0) {
      ASSERT_EQ(access().give(name, 1, Stack{STONE_ID, c.added, {}, {}, {}}).units, c.added);
    }
    {
      testing::LogCapture logs;
      connect(player_of(i));
      if (c.warning != nullptr) {
        EXPECT_EQ(logs.count("WARN vossik_server::handle: a stored inventory held the view of a container"), 1u);
        EXPECT_EQ(logs.count(c.warning), 1u);
        EXPECT_EQ(logs.count("container=" + name), 1u);
      } else {
        EXPECT_EQ(logs.count("WARN"), 0u);
      }
    }
    const auto joined = shared->slots_of(player_of(i));
    ASSERT_TRUE(joined);
    // A view that could go back but does not is kept under a name of its own.
    with_view.back() = c.warning != nullptr && c.view_stays ? name + " (kept)" : name;
    EXPECT_EQ(view_names(*joined), c.view_stays ? with_view : own);
    EXPECT_EQ(units(*joined), c.view_stays ? 54u : 0u);
    EXPECT_EQ(units(access().slots(name)), c.in_container);
    if (c.stored) {
      std::lock_guard lock(env->containers->mutex);
      EXPECT_EQ(env->containers->table.mod_of(name), "m") << "the maker survives";
    }
  }
  {
    // The maker's quota counts each of its containers once, at the size it has now: a row
    // written without its slot count loads with 256, and the view taken back has 3.
    std::lock_guard lock(env->containers->mutex);
    EXPECT_EQ(env->containers->table.usage("m").count, 5u);
    // chest0 and chest3 took their view back (3), chest1 and chest5 are an earlier build's rows
    // (256), chest2 is this build's (3).
    EXPECT_EQ(env->containers->table.usage("m").bytes,
              3 * vossik_core::inventory::quota_bytes(6, 3) + 2 * vossik_core::inventory::quota_bytes(6, 256));
  }
  // The view kept does not keep the container from its player.
  EXPECT_TRUE(access().open(name_of(1), player_of(1)));
  EXPECT_TRUE(access().close(name_of(1), player_of(1)));

  save_step(*env, world());
  const auto stored = stored_containers();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.why);
    EXPECT_EQ(stored.contains(name_of(i)), c.stored.has_value()) << "no container is made of a view";
    if (c.stored) {
      EXPECT_EQ(units(stored.at(name_of(i))), c.in_container);
    }
    const Slots saved = stored_record(player_of(i));
    EXPECT_EQ(units(saved), c.view_stays ? 54u : 0u) << "the record is written again as the player holds it";
  }
}

// A record's view of a container that another player holds open at the join, unchanged since
// the earlier build wrote the container's row, goes back into the container as when nobody
// holds it: into that player's view of it, which is marked to be sent again. Every unit exists
// once, 54 in all, through a save and a restart. (Kept beside the container, the view made 84:
// the container still gave its older 30.)
TEST_F(HeldContainers, AViewMeetingAContainerAnotherHoldsGoesBackIntoItAndNothingExistsTwice) {
  const PlayerUuid p = testing::uuid(1);
  const PlayerUuid other = testing::uuid(9);
  View chest = View::empty("chest", 3);
  chest.slots[0] = Stack{STONE_ID, 30, {}, {}, {}};
  ASSERT_TRUE(world().save_container("chest", chest, "m"));
  exec("UPDATE containers SET slots = NULL WHERE name = 'chest'");  // an earlier build's row
  Slots old = shared->fresh_slots();
  View lent = View::empty("chest", 3);
  lent.slots[0] = Stack{STONE_ID, 54, {}, {}, {}};
  old.views.push_back(std::move(lent));
  ASSERT_TRUE(world().save_player_slots(p, old));
  crash_and_restart();

  connect(other);
  ASSERT_TRUE(access().open("chest", other));
  static_cast<void>(shared->take_inventory_dirty(other));
  {
    testing::LogCapture logs;
    connect(p);
    EXPECT_EQ(logs.count("its contents went back to the container"), 1u);
  }
  EXPECT_EQ(units(access().slots("chest")), 54u) << "the holder's view holds the newer contents";
  EXPECT_EQ(units(*shared->slots_of(other)), 54u);
  EXPECT_EQ(units(*shared->slots_of(p)), 0u);
  EXPECT_TRUE(shared->take_inventory_dirty(other)) << "the holder is sent its view again";
  ASSERT_TRUE(access().close("chest", other));
  const auto all_units = [&] {
    std::uint32_t n = units(stored_containers().at("chest"));
    for (const PlayerUuid& who : {p, other}) {
      auto record = world().load_player_slots(who, shared->fresh_slots());
      EXPECT_TRUE(record);
      if (record && *record) n += units((*record)->slots);
    }
    return n;
  };
  slots.erase(p);
  sync_joins_and_leaves(*env, world());
  save_step(*env, world());
  connect(p);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "the next join" : "after a restart");
    EXPECT_TRUE(access().open("chest", p)) << "the player may open the container";
    const auto held = shared->slots_of(p);
    ASSERT_TRUE(held);
    EXPECT_EQ(units(*held), 54u) << "the container's, once";
    ASSERT_TRUE(access().close("chest", p));
    EXPECT_EQ(units(access().slots("chest")), 54u);
    save_step(*env, world());
    EXPECT_EQ(all_units(), 54u) << "in the file, in all";
    crash_and_restart();
    connect(p);
    connect(other);
  }
}

// A container row the set-up cannot read (a version this build does not know, as after a
// downgrade, a damaged record, an empty blob) is kept byte for byte through a run and a clean
// stop, and its name cannot be used: making or opening it is refused naming the row, and it is
// neither listed nor filled nor broken. Control: a readable row loads and is written again.
// (The name used to be free: a mod's make of it and the next save wrote `0203000000` over
// `7F0102030405`.)
TEST_F(HeldContainers, ARowThatCannotBeReadIsKeptByteForByteAndItsNameIsNotUsed) {
  struct Case {
    const char* name;
    const char* data;  // hex
    const char* why;   // none: readable
  };
  const Case cases[] = {
      {"fine", "02030001023600000000", nullptr},
      {"newer", "7F0102030405", "container data is version 127; this build writes 2"},
      {"damaged", "0203FF", "container data version 2 did not decode"},
      {"empty", "", "the row is empty"},
  };
  for (const Case& c : cases) {
    exec(fmt::format("INSERT INTO containers (name, version, data, mod_id, slots) VALUES ('{}', 2, X'{}', 'm', 3)",
                     c.name, c.data));
  }
  const auto stored_hex = [&](const char* name) {
    auto s = world().db().connection().prepare("SELECT hex(data) FROM containers WHERE name = ?1");
    EXPECT_TRUE(s && s->bind(1, std::string_view(name)) && *s->step());
    auto text = s->column_text(0);
    return text && *text ? **text : std::string("(no row)");
  };
  crash_and_restart();
  const PlayerUuid p = testing::uuid(1);
  connect(p);
  EXPECT_EQ(access().names(""), std::vector<std::string>{"fine"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto made = access().ensure("m", c.name, 3);
    const auto opened = access().open_or_refusal(c.name, p);
    if (c.why == nullptr) {
      EXPECT_EQ(made, false) << "it exists";
      EXPECT_EQ(opened, true);
      ASSERT_TRUE(access().close(c.name, p));
      continue;
    }
    ASSERT_FALSE(made) << "the name cannot be made";
    EXPECT_EQ(made.error().kind, vossik_core::inventory::QuotaRefusal::Kind::Unreadable);
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().find(c.why), std::string::npos) << opened.error();
    EXPECT_EQ(access().give(c.name, std::nullopt, Stack{STONE_ID, 27, {}, {}, {}}).units, 0u);
    EXPECT_TRUE(access().remove(c.name).empty());
  }
  save_step(*env, world());
  ASSERT_TRUE(shut_down(*env));
  crash_and_restart();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stored_hex(c.name), c.data);
  }
}

// The mark of a row an earlier build wrote lasts through every write of the row by this build
// until the record that may hold a newer view of the container is offered back: a clean stop,
// another player opening and closing it unchanged, or holding it unchanged at a periodic save
// before a kill. When the record's player joins a run later, each unit exists once, 54. (The
// mark lived only while the row had no slot count, which any write gave it: the record's view
// was kept beside the container's older 30, 84 units where 54 exist.)
TEST_F(HeldContainers, AnEarlierBuildsMarkLastsThroughEveryWriteUntilTheRecordIsOfferedBack) {
  enum class Then { Kill, CleanStop };
  struct Case {
    const char* why;
    bool opened_by_other;
    bool closed_by_other;      // else still held when the run ends
    bool saved;                // a periodic save before the run ends
    std::optional<Then> then;  // none: the record's player joins in the same run
  };
  const Case cases[] = {
      {"control: untouched, then a kill", false, false, false, Then::Kill},
      {"control: opened and closed by another player, the record's player joining in that run", true, true, false,
       std::nullopt},
      {"a clean stop", false, false, false, Then::CleanStop},
      {"opened and closed unchanged by another player, saved, then a kill", true, true, true, Then::Kill},
      {"held unchanged by another player at a periodic save, then a kill", true, false, true, Then::Kill},
      {"held unchanged by another player through a clean stop", true, false, false, Then::CleanStop},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.why);
    const std::string name = "chest" + std::to_string(i);
    const PlayerUuid p = testing::uuid(static_cast<std::uint8_t>(i + 1));
    const PlayerUuid other = testing::uuid(static_cast<std::uint8_t>(i + 100));
    View chest = View::empty(name, 3);
    chest.slots[0] = Stack{STONE_ID, 30, {}, {}, {}};
    ASSERT_TRUE(world().save_container(name, chest, "m", true));  // as an earlier build wrote it
    Slots old = shared->fresh_slots();
    View lent = View::empty(name, 3);
    lent.slots[0] = Stack{STONE_ID, 54, {}, {}, {}};
    old.views.push_back(std::move(lent));
    ASSERT_TRUE(world().save_player_slots(p, old));
    crash_and_restart();

    if (c.opened_by_other) {
      connect(other);
      ASSERT_TRUE(access().open(name, other));
      if (c.closed_by_other) {
        ASSERT_TRUE(access().close(name, other));
      }
    }
    if (c.saved) save_step(*env, world());
    if (c.then == Then::CleanStop) {
      ASSERT_TRUE(shut_down(*env));
    }
    if (c.then) crash_and_restart();
    connect(p);
    const auto joined = shared->slots_of(p);
    ASSERT_TRUE(joined);
    EXPECT_EQ(units(access().slots(name)) + units(*joined), 54u) << "every unit once, in the run";
    save_step(*env, world());
    const Slots record = stored_record(p);
    EXPECT_EQ(units(stored_containers().at(name)) + units(record), 54u) << "every unit once, in the file";
    EXPECT_EQ(rows(fmt::format("SELECT count(*) FROM containers WHERE name = '{}' AND slots IS NULL", name)), 0)
        << "once offered back, the row has its slot count";
    crash_and_restart();
  }
}

}  // namespace
}  // namespace vossik_server::handle
