/*
 * Drives run_player_hooks against a simulation whose mod hooks a RecordingSource answers. Each
 * test queues punches, actions, setting answers, chat lines or dialog events on the shared
 * endpoint state and runs the phase once. It then reads what the source heard, what was broadcast,
 * what was sent to one player, and what the player table, cursor and inventory hold. The fixture
 * builds the shared state and world, swaps the recording source into the environment, seats A and
 * B at the spawn and subscribes a broadcast receiver, in that order. Cases share one fixture, so
 * table-driven tests reset what they touched at the start or end of every case.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/script/dialog_event.hpp"
#include "server/handle/tick/hooks_test_support.hpp"
#include "server/handle/tick/mods_turn.hpp"
#include "server/handle/tick/test_support.hpp"

namespace vossik_server::handle {
namespace {

using testing::LogCapture;
using testing::RecordingSource;
using testing::uuid;
using vossik_core::coords::ChunkPos;
using vossik_core::identity::PlayerUuid;
using vossik_core::inventory::Stack;
namespace endpoint = transport::endpoint;
namespace proto = vossik_core::proto;
namespace de = proto::dialog_event;

const PlayerUuid A = uuid(1);
const PlayerUuid B = uuid(2);
constexpr std::string_view FORM = "m:chest";
// ITEM is listed among the item materials in SetUp; hold() puts stacks of it on A's cursor for the
// dialog tests.
constexpr vossik_core::material::MaterialId ITEM = 5;

TEST(PunchReach, SquaredCellsUpTo182Point25) {
  struct Case {
    const char* why;
    ChunkPos attacker_chunk;
    std::array<float, 3> attacker;
    ChunkPos target_chunk;
    std::array<float, 3> target;
    bool reaches;
  };
  const std::vector<Case> cases = {
      {"13.5 cells reach", {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {13.5F, 0, 0}, true},
      {"a hair more does not", {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {13.501F, 0, 0}, false},
      {"across a chunk border", {1, 0, 0}, {0, 0, 0}, {0, 0, 0}, {34.5F, 0, 0}, true},
      {"on the diagonal", {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {7.79F, 7.79F, 7.79F}, true},
      {"further on the diagonal", {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {7.8F, 7.8F, 7.8F}, false},
      {"far chunks", {3749, 0, 0}, {0, 0, 0}, {-3750, 0, 0}, {0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    // The check is "not greater than", so a distance of exactly the reach still lands.
    EXPECT_EQ(punch_reaches(c.attacker_chunk, c.attacker, c.target_chunk, c.target), c.reaches) << c.why;
  }
}

// The Chat messages broadcast since the last drain. (g++ 12 takes the message variant inside
// the received item for uninitialised here; it is not.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::vector<proto::server::Chat> chat_sent(sync::Broadcast<endpoint::Broadcast>::Receiver& receiver) {
  std::vector<proto::server::Chat> out;
  // The loop ends once try_recv yields nothing; broadcasts of other kinds are read and dropped, so
  // only chat lines are compared.
  while (auto got = receiver.try_recv()) {
    if (const auto* chat = std::get_if<proto::server::Chat>(&got->message)) out.push_back(*chat);
  }
  return out;
}
#pragma GCC diagnostic pop

// A simulation without mods whose hooks a RecordingSource answers; A and B are in the world
// at the spawn.
class PlayerHooks : public testing::SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    endpoint::Startup st;
    st.control = control;
    st.max_players = 8;
    // World ids 0..7 are runtime ids 0..7 but world id 6, which this run cannot name.
    std::vector<std::uint16_t> to_world = {0, 1, 2, 3, 4, 5, vossik_core::persist::MaterialMap::UNMAPPED, 7};
    // The pairs for the way back leave 6 out as well, so id 6 has no mapping in either direction.
    const std::vector<std::pair<std::uint16_t, vossik_core::material::MaterialId>> back = {
        {0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {7, 7}};
    st.material_map = vossik_core::persist::MaterialMap::from_pairs(to_world, back, {});
    st.day_length = 24'000;
    // m:jump is the one declared action; the action test queues presses of it, and queue_action
    // accepts them.
    st.action_defs = {proto::ActionDef{"m:jump", "", "m", ""}};
    st.item_materials = {ITEM};
    // 27 units make one whole item here: the drop test's right click hands 27 of 81 units.
    st.slot_grain = 27;
    shared = endpoint::Shared::create(std::move(st));
    SimulationInputs in(testing::world_db(dir), shared, control);
    in.seed = 7;
    in.clock = &clock;
    env = set_up(in);
    ASSERT_TRUE(env);
    // env owns the recording source; `source` is a plain pointer to it, good while env->source
    // still holds it.
    auto recording = std::make_unique<RecordingSource>();
    source = recording.get();
    env->source = std::move(recording);
    shared->add_player(A, shared->spawn());
    shared->add_player(B, shared->spawn());
    // The receiver sees only what is broadcast after this point; tests drain it through
    // broadcast_chat.
    broadcasts.emplace(shared->subscribe_broadcasts());
  }
  // n is the tick number; a punch that reaches stamps its attacker with it, so the punch cases
  // expect 30.
  void run(std::uint64_t n = 30) { run_player_hooks(*env, world(), n); }

  // An entity standing `cells` from A's feet along x.
  vossik_core::ent::EntityId target_at(float cells) {
    std::array<float, 3> feet{};
    {
      // A's feet are read under the player table's lock, the same lock the phase takes for its
      // reach check.
      std::lock_guard lock(shared->player_table()->mutex);
      feet = shared->player_table()->records.at(A).position;
    }
    vossik_core::ent::Entity e;
    e.source = "m";
    // Only the local x offset moves, and the transform's chunk is left at its default; the owner B
    // travels into the punch event.
    e.transform.local = {feet[0] + cells, feet[1], feet[2]};
    e.owner = vossik_core::ent::component::Owner{B};
    return env->population->write()->entities.spawn(std::move(e));
  }
  std::uint64_t stamp_of(const PlayerUuid& p) {
    std::lock_guard lock(shared->player_table()->mutex);
    // The stamp is read under the table lock, since the phase writes it under that lock.
    return shared->player_table()->records.at(p).punch_stamp;
  }
  std::vector<proto::server::Chat> broadcast_chat() { return chat_sent(*broadcasts); }
  template <class M>
  std::vector<M> sent_to(const PlayerUuid& p) {
    std::vector<M> out;
    // take_entity_messages empties the player's queue, so one call consumes every kind of message;
    // a later call for another type sees only what arrived since.
    for (auto& m : shared->take_entity_messages(p)) {
      if (auto* hit = std::get_if<M>(&m)) out.push_back(std::move(*hit));
    }
    return out;
  }

  RecordingSource* source = nullptr;
  // Optional because the receiver can only be made once SetUp has created `shared`.
  std::optional<sync::Broadcast<endpoint::Broadcast>::Receiver> broadcasts;
};

// ---- punches

TEST_F(PlayerHooks, PunchesWithinReachStampAndAskTheMods) {
  // heard says whether the mods got a punch event; stamp is A's punch stamp afterwards, 0 when the
  // punch stopped before stamping.
  struct Case {
    const char* why;
    float cells;
    bool stale;  // the target's slot holds a newer generation
    bool gone;   // the attacker left
    bool veto;
    bool heard;
    std::uint64_t stamp;
  };
  const std::vector<Case> cases = {
      {"13.5 cells reach", 13.5F, false, false, false, true, 30},
      {"a vetoed punch keeps its stamp", 13.5F, false, false, true, true, 30},
      {"a hair further is refused", 13.51F, false, false, false, false, 0},
      {"a stale target is dropped", 1, true, false, false, false, 0},
      {"a departed attacker is dropped", 1, false, true, false, false, 0},
  };
  for (const Case& c : cases) {
    shared->add_player(A, shared->spawn());  // a fresh record, stamp 0
    source->heard.clear();
    source->answers["punch"].proceed = !c.veto;
    auto id = target_at(c.cells);
    // Bumping the generation names the same slot as a newer entity, so the population lookup finds
    // nothing and the punch returns before any stamp or hook.
    if (c.stale) id = vossik_core::ent::EntityId::of(id.slot(), id.generation() + 1);
    // With A's record removed, the table lookup fails and the punch ends there.
    if (c.gone) shared->remove_player(A);
    ASSERT_TRUE(shared->queue_punch(A, id.value));
    // The reach refusal logs at debug level, so the filter is lowered for the run to capture it,
    // then put back.
    vossik_core::log::set_filter("debug");
    LogCapture logs;
    run();
    vossik_core::log::set_filter("info");
    EXPECT_EQ(source->heard.size(), c.heard ? 1U : 0U) << c.why;
    if (!c.gone) {
      // The veto case still expects 30: the stamp is written before the hook runs, and the veto
      // does not undo it.
      EXPECT_EQ(stamp_of(A), c.stamp) << c.why;
    }
    const auto far = logs.with("a punch was thrown from further away than an arm reaches");
    // Only a punch that passed both lookups yet was not heard failed the reach check, the one path
    // that logs.
    const bool too_far = !c.heard && !c.stale && !c.gone;
    ASSERT_EQ(far.size(), too_far ? 1U : 0U) << c.why;
    if (too_far) {
      EXPECT_NE(far[0].find("actor=" + A.short_hex()), std::string::npos) << far[0];
    }
  }
}

// ---- actions and setting answers

TEST_F(PlayerHooks, ActionsAndSettingAnswersReachTheModsInArrivalOrder) {
  // The phase drains all actions before any setting answers, so actions come first whatever the
  // queue order; within a kind, queue order holds.
  ASSERT_TRUE(shared->queue_action(A, "m:jump", true));
  ASSERT_TRUE(shared->queue_action(A, "m:jump", false));
  ASSERT_TRUE(shared->queue_setting(B, "m:music", 2));
  run();
  EXPECT_EQ(source->heard, (std::vector<std::string>{"action m:jump pressed", "action m:jump released",
                                                     "setting " + B.short_hex() + " m:music 2"}));
}

// ---- chat

TEST_F(PlayerHooks, ChatIsBroadcastOrRefusedToItsSpeakerAlone) {
  struct Case {
    const char* why;
    bool proceed;
    std::optional<std::string> reason;
    bool failed;
    std::optional<std::string> told;  // what the speaker alone hears; none: broadcast
  };
  // The empty reason is present, so it is used as is rather than the fixed refusal line.
  const std::vector<Case> cases = {
      {"allowed: broadcast unchanged", true, std::nullopt, false, std::nullopt},
      {"refused without a reason", false, std::nullopt, false, "a mod refused that message"},
      {"refused with a reason", false, "not here", false, "not here"},
      {"refused with the empty reason: an empty line, never silence", false, "", false, ""},
      {"a failing hook that refused nothing: broadcast", true, std::nullopt, true, std::nullopt},
  };
  for (const Case& c : cases) {
    vossik_core::script::vm::HookOutcome answer;
    answer.proceed = c.proceed;
    answer.reason = c.reason;
    // A failure is logged once per failing mod, and with proceed true the line is still broadcast.
    if (c.failed) answer.failures = testing::failed("bad");
    source->answers["chat"] = answer;
    // Drains broadcasts left from SetUp or the previous case, so only this case's chat is counted.
    static_cast<void>(broadcast_chat());
    // The surrounding spaces check that the text is passed on untrimmed.
    ASSERT_TRUE(shared->queue_chat(A, " hello  "));
    LogCapture logs;
    run();
    const auto everyone = broadcast_chat();
    const auto alone = sent_to<proto::server::Chat>(A);
    EXPECT_EQ(logs.count("mod disabled after an on_chat failure: "), c.failed ? 1U : 0U) << c.why;
    if (!c.told) {
      ASSERT_EQ(everyone.size(), 1U) << c.why;
      EXPECT_EQ(everyone[0].from, A) << c.why;
      EXPECT_EQ(everyone[0].text, " hello  ") << c.why;
      EXPECT_TRUE(alone.empty()) << c.why;
    } else {
      EXPECT_TRUE(everyone.empty()) << c.why;
      ASSERT_EQ(alone.size(), 1U) << c.why;
      // A refusal is sent without a speaker, to A alone.
      EXPECT_EQ(alone[0].from, std::nullopt) << c.why;
      EXPECT_EQ(alone[0].text, *c.told) << c.why;
      EXPECT_TRUE(sent_to<proto::server::Chat>(B).empty()) << c.why;
    }
  }
}

TEST_F(PlayerHooks, WithoutModsChatIsBroadcastUnchanged) {
  // A Generator takes the place of the recording source, and the line goes out as sent.
  env->source = std::make_unique<world::Generator>();
  ASSERT_TRUE(shared->queue_chat(A, "hi"));
  run();
  const auto everyone = broadcast_chat();
  ASSERT_EQ(everyone.size(), 1U);
  EXPECT_EQ(everyone[0].text, "hi");
}

// ---- dialog events

class DialogEvents : public PlayerHooks {
 protected:
  void SetUp() override {
    PlayerHooks::SetUp();
    // The dialog tests need a Screens; A gets an inventory and the FORM dialog is shown. The
    // messages that showing queued are then drained, so each test sees only what its events send.
    env->screens = std::make_shared<Screens>(shared);
    shared->ensure_inventory(A);
    vossik_core::ui::host::ShowRequest show;
    show.player = A.to_hex();
    show.form = std::string(FORM);
    ASSERT_TRUE(env->screens->show(std::move(show)));
    static_cast<void>(shared->take_entity_messages(A));
  }
  void event(proto::DialogEvent e, std::string_view form = FORM) {
    ASSERT_TRUE(shared->queue_dialog_event(A, std::string(form), std::move(e)));
  }
  void hold(std::uint32_t units) {
    ASSERT_TRUE(shared->with_slots(A, [&](vossik_core::inventory::slots::Slots& s) {
      Stack st;
      st.material = ITEM;
      st.units = units;
      s.held = st;
    }));
  }
  std::optional<Stack> held() {
    std::optional<Stack> out;
    static_cast<void>(shared->with_slots(A, [&](vossik_core::inventory::slots::Slots& s) { out = s.held; }));
    return out;
  }
};

// Events for a form A does not have open are dropped: no hook runs, the 27 held units stay on the
// cursor and nothing is sent.
TEST_F(DialogEvents, AnEventOfAnUnknownDialogDoesNothing) {
  hold(27);
  event(de::Clicked{"player:main", 0, proto::SlotClick::Left}, "m:gone");
  event(de::Dropped{proto::SlotClick::Left}, "m:gone");
  run();
  EXPECT_TRUE(source->heard.empty());
  EXPECT_EQ(held()->units, 27U);
  EXPECT_TRUE(shared->take_entity_messages(A).empty());
}

TEST_F(DialogEvents, ADropWithAnEmptyCursorRunsNoHook) {
  event(de::Dropped{proto::SlotClick::Left});
  run();
  EXPECT_TRUE(source->heard.empty());
}

// A holds 81 units, three whole items. Left and shift-left hand all 81, leaving the cursor empty
// during the hook; right hands 27, leaving 54. An untaken stack comes back, so cursor and
// inventory total 81 again; a taken one leaves 54.
TEST_F(DialogEvents, ADropHandsItsShareAndComesBackUnlessTaken) {
  struct Case {
    const char* why;
    proto::SlotClick click;
    bool taken;
    std::uint32_t handed;
    std::uint32_t after;
  };
  const std::vector<Case> cases = {
      {"a left drop hands the whole stack, which comes back", proto::SlotClick::Left, false, 81, 81},
      {"a shift-left drop is like a left one", proto::SlotClick::ShiftLeft, false, 81, 81},
      {"a right drop hands one whole item", proto::SlotClick::Right, false, 27, 81},
      {"a stack the mod took is gone", proto::SlotClick::Right, true, 27, 54},
  };
  for (const Case& c : cases) {
    hold(81);
    source->dialogs.clear();
    source->answers["dialog"].taken = c.taken;
    std::optional<Stack> during;
    // Reads the cursor while the hook runs, showing what stayed behind.
    source->during["dialog"] = [&] { during = held(); };
    event(de::Dropped{c.click});
    run();
    ASSERT_EQ(source->dialogs.size(), 1U) << c.why;
    const auto& got = source->dialogs[0];
    EXPECT_EQ(got.owner, "m") << c.why;
    EXPECT_EQ(got.form, FORM) << c.why;
    ASSERT_TRUE(got.stack) << c.why;
    EXPECT_EQ(got.stack->units, c.handed) << c.why;
    EXPECT_EQ(during ? during->units : 0U, 81U - c.handed) << c.why << ": the rest stays on the cursor";
    const auto now = held();
    std::uint32_t total = now ? now->units : 0;
    // The returned units may land on the cursor or in the slots, so both are summed.
    for (const auto& stack : shared->inventory_of(A)) total += stack.units;
    EXPECT_EQ(total, c.after) << c.why;
    EXPECT_FALSE(sent_to<proto::server::ViewContents>(A).empty()) << c.why << ": the views are sent";
    // Empties the cursor and every view so the next case starts from nothing.
    ASSERT_TRUE(shared->with_slots(A, [](vossik_core::inventory::slots::Slots& s) {
      s.held.reset();
      for (auto& view : s.views) {
        for (auto& slot : view.slots) slot.reset();
      }
    }));
  }
}

TEST_F(DialogEvents, ClosingReleasesContainersReturnsTheCursorThenClosesTheDialog) {
  struct Case {
    const char* why;
    bool container;
    bool cursor;
  };
  const std::vector<Case> cases = {
      {"an open container is released and marks the inventory", true, false},
      {"nothing open, nothing held: the inventory is not marked", false, false},
      {"the cursor stack goes back into the slots", false, true},
  };
  for (const Case& c : cases) {
    if (c.container) {
      // m:box with 3 slots is opened into A's views, so A holds it when the dialog closes.
      std::lock_guard lock(env->containers->mutex);
      ASSERT_TRUE(env->containers->table.ensure("m:box", 3));
      ASSERT_TRUE(shared->with_slots(A, [&](vossik_core::inventory::slots::Slots& s) {
        ASSERT_TRUE(env->containers->table.open("m:box", A, s.views));
      }));
    }
    if (c.cursor) hold(27);
    // Clears the dirty flag so only the close can set it.
    static_cast<void>(shared->take_inventory_dirty(A));
    bool open_during_hook = false;
    // Records whether the dialog still has an owner while the hook runs.
    source->during["dialog"] = [&] { open_during_hook = env->screens->owner_of(A, FORM).has_value(); };
    event(de::Closed{});
    run();
    EXPECT_TRUE(open_during_hook) << c.why << ": the hook runs before the dialog is forgotten";
    EXPECT_FALSE(env->screens->owner_of(A, FORM)) << c.why;
    EXPECT_EQ(sent_to<proto::server::CloseDialog>(A).size(), 1U) << c.why;
    EXPECT_FALSE(held()) << c.why;
    {
      std::lock_guard lock(env->containers->mutex);
      EXPECT_TRUE(env->containers->table.held_by(A).empty()) << c.why;
    }
    // Returning the cursor marks the inventory on its own account.
    EXPECT_EQ(shared->take_inventory_dirty(A), c.container || c.cursor) << c.why;
    // Shows the dialog again and drains its messages, restoring the state SetUp left for the next
    // case.
    vossik_core::ui::host::ShowRequest show;
    show.player = A.to_hex();
    show.form = std::string(FORM);
    ASSERT_TRUE(env->screens->show(std::move(show)));
    static_cast<void>(shared->take_entity_messages(A));
  }
}

TEST_F(DialogEvents, ChiselledCellsReachTheModAsRuntimeIds) {
  // 27 cells of world id 2, except the first three.
  std::vector<std::uint16_t> cells(27, 2);
  cells[0] = 0;
  cells[1] = 6;   // a world id this run cannot name
  cells[2] = 60;  // past the table
  event(de::Chiselled{"editor", 0x7FFFFFF, cells});
  run();
  ASSERT_EQ(source->dialogs.size(), 1U);
  const auto* got = std::get_if<de::Chiselled>(&source->dialogs[0].kind);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->cells[0], 0);
  // Both ids the run cannot name, 6 and 60, reach the mod as runtime id 1.
  EXPECT_EQ(got->cells[1], 1);
  EXPECT_EQ(got->cells[2], 1);
  EXPECT_EQ(got->cells[3], 2);
}

}  // namespace
}  // namespace vossik_server::handle
