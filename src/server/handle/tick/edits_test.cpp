#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "server/handle/tick/frame.hpp"
#include "server/handle/tick/test_support.hpp"

namespace vossik_server::handle {
namespace {

using testing::LogCapture;
using testing::uuid;
using vossik_core::coords::BlockPos;
using vossik_core::coords::SubNodePos;
using vossik_core::identity::PlayerUuid;
using vossik_core::material::MaterialId;
namespace edit = world::edit;
namespace endpoint = transport::endpoint;

constexpr MaterialId STONE = 2;
constexpr MaterialId DIRT = 3;
constexpr MaterialId POST = 4;  // whole, the middle layer
constexpr MaterialId SIGN = 5;  // whole, the middle column
constexpr std::uint32_t FULL = endpoint::FULL_BLOCK_MASK;
constexpr std::uint32_t BOTTOM = 0x1FF;       // cells 0 to 8
constexpr std::uint32_t MIDDLE = 0x1FF << 9;  // cells 9 to 17
constexpr std::uint32_t COLUMN = (1U << 4) | (1U << 13) | (1U << 22);
constexpr BlockPos B{5, 2, 7};

SubNodePos cell(BlockPos b, std::uint32_t i) {
  return {3 * b.x + static_cast<std::int32_t>(i % 3), 3 * b.y + static_cast<std::int32_t>(i / 3 % 3),
          3 * b.z + static_cast<std::int32_t>(i / 9)};
}

// One cell edit of `material` per cell of `mask`: a masked edit would empty the rest of the block.
std::vector<world::Edit> cell_edits(MaterialId material, std::uint32_t mask) {
  std::vector<world::Edit> out;
  for (std::uint32_t i = 0; i < 27; ++i) {
    if ((mask >> i & 1U) != 0) out.emplace_back(edit::Cell{cell(B, i), material});
  }
  return out;
}

// One broadcast BlockChanged: the domain it went to (none: everyone) and what it carried.
struct Sent {
  std::optional<std::string> domain;
  world::Edit edit;
  std::optional<PlayerUuid> by;
  friend bool operator==(const Sent&, const Sent&) = default;
};

// The BlockChanged messages broadcast since the last drain. (g++ 12 takes the message variant
// inside the received item for uninitialised here; it is not.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::vector<Sent> drain(sync::Broadcast<endpoint::Broadcast>::Receiver& receiver) {
  std::vector<Sent> out;
  for (;;) {
    const auto got = receiver.try_recv();
    if (!got.has_value()) break;
    if (const auto* changed = std::get_if<vossik_core::proto::server::BlockChanged>(&got.value().message)) {
      out.push_back({got.value().domain, changed->edit, changed->by});
    }
  }
  return out;
}
#pragma GCC diagnostic pop

// A world with stone, dirt and two whole materials, no mods, and a listener on the broadcasts.
class EditsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::step_every_reading(clock);
    endpoint::Startup s;
    s.control = control;
    s.max_players = 8;
    s.material_map = vossik_core::persist::MaterialMap::identity(8);
    s.day_length = 24'000;
    s.whole_materials = {{POST, MIDDLE}, {SIGN, COLUMN}};
    shared = endpoint::Shared::create(std::move(s));
    vossik_core::material::Registry registry;
    for (const char* name : {"m:stone", "m:dirt", "m:post", "m:sign"}) ASSERT_TRUE(registry.register_name(name));
    auto db = vossik_core::persist::open_world_file(dir.path(), registry);
    ASSERT_TRUE(db);
    SimulationInputs in(std::move(*db), shared, control);
    in.clock = &clock;
    env = set_up(in);
    ASSERT_TRUE(env);
    receiver.emplace(shared->subscribe_broadcasts());
    // Someone at the overworld's origin, to be told of the writes there.
    shared->add_player(uuid(200), shared->spawn());
  }
  void TearDown() override { vossik_core::log::set_filter("info"); }

  world::World& world() { return *env->world; }
  // Writes straight into the world, as the block was before the tick.
  void prepare(const std::vector<world::Edit>& edits) {
    for (const auto& e : edits) ASSERT_TRUE(world().apply("overworld", e, *env->source));
  }
  void run() {
    env->phases.reset();
    env->changed_blocks.clear();
    apply_edits(*env, world());
  }
  std::vector<Sent> sent() { return drain(*receiver); }
  vossik_core::block::Cells cells(std::string_view domain = "overworld", BlockPos b = B) {
    auto c = world().block_cells(domain, b, *env->source);
    EXPECT_TRUE(c);
    return c ? *c : vossik_core::block::Cells{};
  }
  bool woken(std::string_view domain, BlockPos b) {
    auto ponds = env->ponds->read();
    const fluid::Fluidics* f = ponds->find(domain);
    return f != nullptr && f->solver().active().contains(b);
  }

  testing::TempDir dir;
  sim::testing::FakeClock clock;
  std::shared_ptr<sim::Control> control = std::make_shared<sim::Control>();
  std::shared_ptr<endpoint::Shared> shared;
  std::optional<TickEnv> env;
  std::optional<sync::Broadcast<endpoint::Broadcast>::Receiver> receiver;
};

// A merge turns into the fewest edits the block allows.
TEST_F(EditsTest, MergesWriteWhatTheBlockAllows) {
  struct Case {
    const char* why;
    std::vector<world::Edit> before;
    std::uint32_t mask;
    std::vector<world::Edit> written;
    std::size_t warnings;
  };
  const std::vector<Case> cases = {
      {"all 27 cells into air is one whole-block edit", {}, FULL, {edit::Block{B, STONE}}, 0},
      {"several cells into air is one masked edit", {}, 0b111, {edit::Partial{B, STONE, 0b111}}, 0},
      {"one cell into air is a cell edit", {}, 1U << 4, {edit::Cell{cell(B, 4), STONE}}, 0},
      {"a block of the same material takes the union",
       {edit::Partial{B, STONE, 0x1F0}},
       0b111,
       {edit::Partial{B, STONE, 0x1F7}},
       0},
      {"a union of all 27 cells is a whole-block edit",
       {edit::Partial{B, STONE, FULL & ~0b111U}},
       0b111,
       {edit::Block{B, STONE}},
       0},
      {"another material gets cell edits, bottom layer first, then by z, then by x",
       {edit::Cell{cell(B, 0), DIRT}},
       (1U << 3) | (1U << 9) | 1U,
       {edit::Cell{cell(B, 0), STONE}, edit::Cell{cell(B, 9), STONE}, edit::Cell{cell(B, 3), STONE}},
       0},
      {"an empty mask writes nothing", {}, 0, {}, 0},
      {"a whole material anywhere in the block stops the merge, even over air",
       {edit::Partial{B, POST, MIDDLE}},
       1,
       {},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    prepare({edit::Block{B, vossik_core::material::AIR}});
    prepare(c.before);
    static_cast<void>(sent());
    LogCapture logs;
    ASSERT_EQ(shared->queue_merge("overworld", B, STONE, c.mask), plans::QueueAnswer::Queued);
    run();
    std::vector<Sent> expected;
    for (const auto& e : c.written) expected.push_back({"overworld", e, std::nullopt});
    EXPECT_EQ(sent(), expected);
    EXPECT_EQ(env->changed_blocks.size(), c.written.size());
    EXPECT_EQ(logs.count("a mod's merge named a block that holds a whole material; nothing is written into one "
                         "(Sub-Node Contract §7.5) x=5 y=2 z=7"),
              c.warnings);
  }
  // The cell that held dirt now holds the merge's material.
  prepare({edit::Block{B, vossik_core::material::AIR}, edit::Cell{cell(B, 0), DIRT}});
  ASSERT_EQ(shared->queue_merge("overworld", B, STONE, 1), plans::QueueAnswer::Queued);
  run();
  EXPECT_EQ(cells()[0], STONE);
}

// A whole material written where an old one stands in ground replaces it cell by cell.
TEST_F(EditsTest, WholeMaterialOverOneInGroundIsSwapped) {
  // Dirt on the bottom layer, the post's middle layer standing on it.
  prepare({edit::Partial{B, DIRT, BOTTOM}});
  prepare(cell_edits(POST, MIDDLE));
  static_cast<void>(sent());
  ASSERT_EQ(shared->queue_seed("overworld", endpoint::BlockWrite{2, SIGN, {B.x, B.y, B.z}, COLUMN}),
            plans::QueueAnswer::Queued);
  run();
  std::vector<Sent> expected;
  for (std::uint32_t i : {9U, 10U, 11U, 12U, 14U, 15U, 16U, 17U}) {
    expected.push_back({"overworld", edit::Cell{cell(B, i), vossik_core::material::AIR}, std::nullopt});
  }
  expected.push_back({"overworld", edit::Cell{cell(B, 13), SIGN}, std::nullopt});
  expected.push_back({"overworld", edit::Cell{cell(B, 22), SIGN}, std::nullopt});
  EXPECT_EQ(sent(), expected);
  EXPECT_EQ(env->changed_blocks.size(), expected.size());
  const auto after = cells();
  for (std::uint32_t i = 0; i < 27; ++i) {
    const MaterialId want = i < 9 ? DIRT : (i == 13 || i == 22) ? SIGN : vossik_core::material::AIR;
    EXPECT_EQ(after[i], want) << "cell " << i;
  }
}

TEST_F(EditsTest, WholeMaterialWrites) {
  struct Case {
    const char* why;
    std::vector<world::Edit> before;
    bool written_as_queued;
    std::size_t warnings;
  };
  const std::vector<Case> cases = {
      {"the ground covers the whole new shape",
       {edit::Partial{B, DIRT, COLUMN}, edit::Cell{cell(B, 9), POST}},
       false,
       1},
      {"a whole material but no ground", {edit::Partial{B, POST, MIDDLE}}, true, 0},
      {"ground but no whole material", {edit::Partial{B, DIRT, BOTTOM}}, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    prepare({edit::Block{B, vossik_core::material::AIR}});
    prepare(c.before);
    static_cast<void>(sent());
    LogCapture logs;
    ASSERT_EQ(shared->queue_seed("overworld", endpoint::BlockWrite{2, SIGN, {B.x, B.y, B.z}, COLUMN}),
              plans::QueueAnswer::Queued);
    run();
    std::vector<Sent> expected;
    if (c.written_as_queued) expected.push_back({"overworld", edit::Partial{B, SIGN, COLUMN}, std::nullopt});
    EXPECT_EQ(sent(), expected);
    EXPECT_EQ(logs.count("a mod wrote a whole material over one standing in ground that fills every cell of"
                         "              its shape; nothing was written (Sub-Node Contract §7.5) x=5 y=2 z=7 "
                         "material=5"),
              c.warnings);
  }
}

TEST_F(EditsTest, AppliedWritesAreListedWakeTheFluidAndAreBroadcastInTheirDomain) {
  // Someone in the nether too, where it could see the write.
  shared->add_player(uuid(2), shared->spawn());
  shared->player_table()->records.at(uuid(2)).domain = "nether";
  ASSERT_EQ(shared->queue_seed("nether", endpoint::BlockWrite{0, STONE, {B.x, B.y, B.z}, 0}),
            plans::QueueAnswer::Queued);
  ASSERT_EQ(shared->queue_seed("overworld", endpoint::BlockWrite{1, DIRT, {3, 4, 5}, 0}), plans::QueueAnswer::Queued);
  run();
  EXPECT_EQ(sent(), (std::vector<Sent>{{"nether", edit::Block{B, STONE}, std::nullopt},
                                       {"overworld", edit::Cell{SubNodePos{3, 4, 5}, DIRT}, std::nullopt}}));
  EXPECT_EQ(env->changed_blocks, (std::vector<light::ChangedBlock>{{"nether", B}, {"overworld", BlockPos{1, 1, 1}}}));
  EXPECT_TRUE(woken("nether", B));
  EXPECT_TRUE(woken("overworld", BlockPos{1, 1, 1}));
  EXPECT_EQ(cells("nether")[0], STONE);
  EXPECT_EQ(cells()[0], vossik_core::material::AIR);
  // Nothing queued: only the timing entry.
  run();
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(env->changed_blocks.empty());
  ASSERT_EQ(env->phases.phases.size(), 1U);
  EXPECT_EQ(env->phases.phases[0].label, phase::EDITS);
}

// A mod's write is told to the players who could hold its chunk (in full or as part of their
// horizon) and to nobody else: writes far from everyone never crowd the broadcast stream. It
// lands all the same, and the chunk is served later with it.
TEST_F(EditsTest, AWriteIsToldOnlyWhereAPlayerCouldHoldItsChunk) {
  const PlayerUuid here = uuid(200);  // the fixture's player, in the overworld's chunk (0, 0, 0)
  struct Case {
    const char* name;
    std::string domain;
    BlockPos block;
    bool told;
  };
  const std::vector<Case> cases = {
      {"at the player", "overworld", BlockPos{3, 2, 1}, true},
      {"at the horizon's edge", "overworld", BlockPos{34 * 16, 0, 0}, true},
      {"past the horizon", "overworld", BlockPos{35 * 16, 0, 0}, false},
      {"on the diagonal past it", "overworld", BlockPos{25 * 16, 0, 25 * 16}, false},
      {"high above", "overworld", BlockPos{0, 19 * 16, 0}, false},
      {"200,000 blocks out", "overworld", BlockPos{200'000, 2, 200'000}, false},
      {"in a domain nobody is in", "nether", BlockPos{3, 2, 1}, false},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(shared->queue_seed(c.domain, endpoint::BlockWrite{0, STONE, {c.block.x, c.block.y, c.block.z}, 0}),
              plans::QueueAnswer::Queued)
        << c.name;
    run();
    const std::vector<Sent> told = sent();
    EXPECT_EQ(told.size(), c.told ? 1U : 0U) << c.name;
    EXPECT_EQ(cells(c.domain, c.block)[0], STONE) << c.name << ": the write lands all the same";
  }
  // A window that holds a chunk still hears of it after its player moved far away.
  shared->hold_light(here, "overworld", BlockPos{200'000, 2, 200'000}.chunk());
  ASSERT_EQ(shared->queue_seed("overworld", endpoint::BlockWrite{0, DIRT, {200'000, 2, 200'000}, 0}),
            plans::QueueAnswer::Queued);
  run();
  EXPECT_EQ(sent().size(), 1U);
}

TEST_F(EditsTest, PlayerEditsChangeTheOverworldAndPayThePlayer) {
  const PlayerUuid p = uuid(1);
  shared->add_player(p, shared->spawn());
  {
    std::lock_guard lock(shared->player_table()->mutex);
    shared->player_table()->records.at(p).domain = "nether";
  }
  shared->ensure_inventory(p);
  prepare({edit::Block{B, DIRT}});
  static_cast<void>(sent());
  ASSERT_TRUE(shared->queue_edit(p, edit::Cell{cell(B, 0), vossik_core::material::AIR}));
  run();
  EXPECT_EQ(sent(), (std::vector<Sent>{{std::nullopt, edit::Cell{cell(B, 0), vossik_core::material::AIR}, p}}));
  EXPECT_EQ(cells()[0], vossik_core::material::AIR);
  EXPECT_EQ(env->changed_blocks, (std::vector<light::ChangedBlock>{{"overworld", B}}));
  EXPECT_TRUE(woken("overworld", B));
  EXPECT_FALSE(shared->inventory_of(p).empty());
}

TEST_F(EditsTest, AFailedEditTouchesNothing) {
  const PlayerUuid p = uuid(2);
  shared->add_player(p, shared->spawn());
  shared->ensure_inventory(p);
  const auto inventory = shared->inventory_of(p);
  vossik_core::log::set_filter("debug");
  LogCapture logs;
  // An overworld of entities only has no chunk to write into.
  world().sparse_domains().insert("overworld");
  ASSERT_TRUE(shared->queue_edit(p, edit::Block{B, STONE}));
  ASSERT_EQ(shared->queue_seed("overworld", endpoint::BlockWrite{0, STONE, {B.x, B.y, B.z}, 0}),
            plans::QueueAnswer::Queued);
  run();
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(env->changed_blocks.empty());
  EXPECT_EQ(env->ponds->read()->find("overworld"), nullptr);
  EXPECT_EQ(shared->inventory_of(p), inventory);
  EXPECT_EQ(logs.count("an operator edit would not apply: "), 1U);
  EXPECT_EQ(logs.count("rejected an edit: "), 1U);
  EXPECT_EQ(logs.count("actor=" + p.short_hex()), 1U);
}

// The chunks the mods' writes need are produced within the phase's share of the tick (here
// each takes 1 ms of the 8 ms share, so eight a tick); the writes behind the first that no
// longer fits wait at the front of the queue, in their order, and none is dropped.
TEST_F(EditsTest, FarWritesAreProducedWithinTheShareAndTheRestWaitInOrder) {
  static_cast<void>(world().chunk("overworld", B.chunk(), *env->source));
  static_cast<void>(sent());
  std::vector<BlockPos> far;
  for (std::int32_t i = 0; i < 20; ++i) far.push_back({16'000 + 16 * i, 5, -3});
  // Someone out there, to be told of the writes.
  shared->add_player(uuid(201), shared->spawn());
  shared->player_table()->records.at(uuid(201)).chunk = far[10].chunk();
  for (const BlockPos& b : far) {
    ASSERT_EQ(shared->queue_seed("overworld", endpoint::BlockWrite{0, STONE, {b.x, b.y, b.z}, 0}),
              plans::QueueAnswer::Queued);
  }
  // A write into a resident chunk behind them waits its turn too.
  ASSERT_EQ(shared->queue_seed("overworld", endpoint::BlockWrite{0, STONE, {B.x, B.y, B.z}, 0}),
            plans::QueueAnswer::Queued);
  const auto count = [&](std::string_view label) -> std::uint64_t {
    for (const auto& c : env->phases.counts) {
      if (c.phase == phase::EDITS && c.label == label) return c.number;
    }
    return 0;
  };
  const auto written = [](const std::vector<Sent>& got) {
    std::vector<BlockPos> out;
    for (const Sent& s : got) out.push_back(std::get<edit::Block>(s.edit).pos);
    return out;
  };

  run();
  EXPECT_EQ(written(sent()), std::vector<BlockPos>(far.begin(), far.begin() + 8));
  EXPECT_EQ(count("chunks produced"), 8U);
  EXPECT_EQ(count("writes waiting"), 13U);
  EXPECT_EQ(shared->seeds_waiting(), 13U);
  // A write queued now goes behind the waiting ones; the queue takes writes up to its bound.
  ASSERT_EQ(shared->queue_seed("overworld", endpoint::BlockWrite{0, DIRT, {B.x, B.y, B.z}, 0}),
            plans::QueueAnswer::Queued);
  // (Into a domain of entities only, where they fail quietly and tell no one.)
  world().sparse_domains().insert("void");
  std::size_t taken = 0;
  while (shared->queue_seed("void", endpoint::BlockWrite{0, DIRT, {B.x, B.y, B.z}, 0}) == plans::QueueAnswer::Queued) {
    ++taken;
  }
  EXPECT_EQ(taken, endpoint::INPUT_QUEUE_CAPACITY - 14) << "a full queue refuses the write";

  run();
  EXPECT_EQ(written(sent()), std::vector<BlockPos>(far.begin() + 8, far.begin() + 16));
  run();
  const auto last = written(sent());
  ASSERT_EQ(last.size(), 6U);
  EXPECT_EQ(std::vector<BlockPos>(last.begin(), last.begin() + 4), std::vector<BlockPos>(far.begin() + 16, far.end()));
  EXPECT_EQ(last[4], B);
  EXPECT_EQ(last[5], B);
  EXPECT_EQ(count("chunks produced"), 4U);
  EXPECT_EQ(count("writes waiting"), 0U);
  EXPECT_EQ(shared->seeds_waiting(), 0U);
  for (const BlockPos& b : far) EXPECT_EQ(cells("overworld", b)[0], STONE) << b.x;
  EXPECT_EQ(cells()[0], DIRT) << "the later write landed last";
}

TEST(Production, TheFirstChunkAlwaysFitsThenAtThePaceOfTheLast) {
  Production p(sim::Duration{8'000'000});
  EXPECT_TRUE(p.has_room());
  p.add(sim::Duration{20'000'000});
  EXPECT_FALSE(p.has_room()) << "one slow chunk uses the share up";
  Production q(sim::Duration{8'000'000});
  q.add(sim::Duration{3'000'000});
  EXPECT_TRUE(q.has_room());
  q.add(sim::Duration{3'000'000});
  EXPECT_FALSE(q.has_room()) << "a third at 3 ms would pass 8 ms";
  EXPECT_EQ(q.chunks(), 2U);
}

TEST(SwapOrReplace, ClearsTheOldCellsOutsideTheShapeThenFillsAroundTheGround) {
  // Old whole cells 9 and 13, ground in 4, new shape the column 4, 13, 22.
  const auto edits = swap_or_replace(B, SIGN, COLUMN, (1U << 9) | (1U << 13), 1U << 4);
  ASSERT_TRUE(edits);
  EXPECT_EQ(*edits, (std::vector<world::Edit>{edit::Cell{cell(B, 9), vossik_core::material::AIR},
                                              edit::Cell{cell(B, 13), SIGN}, edit::Cell{cell(B, 22), SIGN}}));
  EXPECT_FALSE(swap_or_replace(B, SIGN, COLUMN, 1U << 9, COLUMN));
}

}  // namespace
}  // namespace vossik_server::handle
