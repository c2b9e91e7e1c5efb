// The waiting stamps are part of the moment a save writes: after a kill the stamps of the last
// committed save go on from the entry after their last done one, over the blocks that save
// holds, and the world ends as if the stamp had never stopped.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <zstd.h>

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/zstd.hpp"
#include "server/handle/tick/frame.hpp"
#include "server/handle/tick/test_support.hpp"

namespace vossik_server::handle {
namespace {
// Its own namespace: the test files compile in batches, and their helpers share names.
namespace stamps_saved {

using testing::LogCapture;
using vossik_core::coords::BlockPos;
using vossik_core::detgen::buffer::StampBlock;
using vossik_core::material::MaterialId;
using vossik_core::plan::Plan;

constexpr MaterialId STONE = testing::STONE;
constexpr MaterialId DIRT = 3;
constexpr std::int32_t LENGTH = 300;
// Where the stamp that is stopped lands, and where the same stamp run through lands.
constexpr BlockPos STOPPED{0, 5, 0};
constexpr BlockPos THROUGH{0, 5, 4};

std::size_t entries_of(const plans::Source& source) {
  if (const Plan* plan = std::get_if<Plan>(&source)) return plan->cells.size();
  return std::get<plans::Schematic>(source).size();
}

// Every block holds stone in two cells and dirt in two others: a block's second material is
// added to its first only when the stamp knows the block was written, which a resumed stamp
// must rebuild from its done entries.
Plan two_material_row() {
  Plan plan;
  plan.size = {LENGTH, 1, 1};
  for (std::int32_t i = 0; i < LENGTH; ++i) {
    const auto x = static_cast<std::uint16_t>(i);
    EXPECT_TRUE(plan.set({x, 0, 0}, "m:stone", 0b11));
    EXPECT_TRUE(plan.set({x, 0, 0}, "m:dirt", 0b1100));
  }
  return plan;
}

// One whole block of dirt.
Plan dirt_block() {
  Plan plan;
  plan.size = {1, 1, 1};
  EXPECT_TRUE(plan.set({0, 0, 0}, "m:dirt", vossik_core::plan::FULL_MASK));
  return plan;
}

Plan stone_block() {
  Plan plan;
  plan.size = {1, 1, 1};
  EXPECT_TRUE(plan.set({0, 0, 0}, "m:stone", vossik_core::plan::FULL_MASK));
  return plan;
}

// The same as merges, with every seventh block's first cell cleared again by air.
plans::Schematic two_material_schematic() {
  plans::Schematic blocks;
  for (std::int32_t i = 0; i < LENGTH; ++i) {
    blocks.push_back(StampBlock{i, 0, 0, STONE, 0b11});
    blocks.push_back(StampBlock{i, 0, 0, DIRT, 0b1100});
    if (i % 7 == 0) blocks.push_back(StampBlock{i, 0, 0, vossik_core::material::AIR, 0b1});
  }
  return blocks;
}

// A line of /proc/self/status, in KiB.
std::optional<std::int64_t> status_kib(std::string_view key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::stoll(line.substr(key.size() + 1));
    }
  }
  return std::nullopt;
}

// How far this process's resident memory rose above what it held before `run`, at its peak,
// in KiB; none where the peak cannot be reset. Writing "5" to /proc/self/clear_refs sets the
// peak (VmHWM) to what is resident now.
std::optional<std::int64_t> peak_growth_kib(const std::function<void()>& run) {
  {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    if (!clear) return std::nullopt;
  }
  const auto before = status_kib("VmRSS");
  run();
  const auto peak = status_kib("VmHWM");
  if (!before || !peak) return std::nullopt;
  return *peak - *before;
}

void varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<std::uint8_t>(v | 0x80));
  out.push_back(static_cast<std::uint8_t>(v));
}
std::size_t varint_bytes(std::uint64_t v) {
  std::size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

// A stored schematic's encoding of `bytes` in all: as many empty material names as fit, and
// no block.
std::vector<std::uint8_t> empty_names(std::size_t bytes) {
  std::size_t names = bytes - 5;
  while (varint_bytes(names) + names + 1 < bytes) ++names;
  std::vector<std::uint8_t> out;
  out.reserve(bytes);
  varint(out, names);
  out.resize(out.size() + names, 0);  // each an empty name
  out.push_back(0);                   // no block
  return out;
}
// No name, and as many blocks of five zero bytes (no cell of air at the origin) as fit.
std::vector<std::uint8_t> zero_blocks(std::size_t bytes) {
  std::vector<std::uint8_t> out{0};
  const std::size_t blocks = (bytes - 6) / 5;
  varint(out, blocks);
  out.resize(out.size() + blocks * 5, 0);
  return out;
}
// A plan's encoding: a box of one block, as many empty names as fit in `bytes`, no entry.
std::vector<std::uint8_t> plan_of_empty_names(std::size_t bytes) {
  std::vector<std::uint8_t> out{1, 1, 1};
  const std::size_t names = bytes - 3 - 4 - 1;
  varint(out, names);
  out.resize(out.size() + names, 0);
  out.push_back(0);
  return out;
}
std::vector<std::uint8_t> compressed(const std::vector<std::uint8_t>& raw) {
  auto frame = vossik_core::zstd::compress(raw);
  EXPECT_TRUE(frame);
  return frame ? *frame : std::vector<std::uint8_t>{};
}
// One frame that does not say how much it holds: a decoder learns it only by decoding.
std::vector<std::uint8_t> compressed_without_size(const std::vector<std::uint8_t>& raw) {
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_contentSizeFlag, 0);
  std::vector<std::uint8_t> out(ZSTD_compressBound(raw.size()));
  const std::size_t n = ZSTD_compress2(ctx, out.data(), out.size(), raw.data(), raw.size());
  ZSTD_freeCCtx(ctx);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

class StampsSaved : public testing::SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    start();
  }
  // Which reads of the stamps table the file's connection refuses, as a database failing them
  // would: none, every one, or every one after the start's first, which it makes itself
  // before the set-up as the server does.
  enum class Refuse { nothing, every_read, after_the_first };
  // Starts the simulation over the file as the server does, with `domains` as the mods'; the
  // names stamps resolve are this world's two materials. False when the set-up refuses to run
  // the world.
  bool starts(Refuse refuse = Refuse::nothing) {
    shared = testing::shared_state(control, 24'000);
    vossik_core::material::Registry registry;
    EXPECT_EQ(registry.register_name("m:stone").value(), STONE);
    EXPECT_EQ(registry.register_name("m:dirt").value(), DIRT);
    auto db = vossik_core::persist::open_world_file(folder(), registry);
    EXPECT_TRUE(db);
    if (!db) return false;
    SimulationInputs in(std::move(*db), shared, control);
    if (refuse == Refuse::after_the_first) {
      auto first = read_waiting_stamps(in.db);
      EXPECT_TRUE(first);
      if (first) in.stamps = std::move(*first);
    }
    if (refuse != Refuse::nothing) {
      sqlite3_set_authorizer(in.db.connection().handle(), &refuse_reads_of_stamps, nullptr);
    }
    in.seed = 7;
    in.clock = &clock;
    in.material_names = {{"m:stone", STONE}, {"m:dirt", DIRT}};
    in.domains = domains;
    env = set_up(in);
    return env.has_value();
  }
  void start() { ASSERT_TRUE(starts()); }
  // Starts over a new file in place of the last one.
  void start_afresh() {
    env.reset();
    where.emplace();
    start();
  }
  static int refuse_reads_of_stamps(void*, int action, const char* table, const char*, const char*, const char*) {
    return action == SQLITE_READ && table != nullptr && std::string_view(table) == "stamps" ? SQLITE_DENY
                                                                                             : SQLITE_OK;
  }
  [[nodiscard]] std::filesystem::path folder() const { return where ? where->path() : dir.path(); }
  // Every stored stamp row as text, read through a connection of its own, so that it can be
  // read while no simulation runs.
  std::vector<std::string> rows_in_file() const {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    const std::string file = (folder() / vossik_core::persist::WORLD_FILE).string();
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << file;
      sqlite3_close(db);
      return out;
    }
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT seq || ' ' || domain || ' ' || x || ' ' || y || ' ' || z || ' ' || kind || "
                                 "' ' || hex(source) || ' ' || progress FROM stamps ORDER BY seq",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
      out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
  }
  // Runs `sql` on the file through a connection of its own, while no simulation runs.
  void exec_in_file(const char* sql) const {
    sqlite3* db = nullptr;
    const std::string file = (folder() / vossik_core::persist::WORLD_FILE).string();
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(db);
  }
  // Stores a row of a schematic whose encoding is `raw`, at `z` of the overworld's row of
  // stamps.
  void store_schematic_row(std::int64_t seq, std::int32_t z, const std::vector<std::uint8_t>& source) {
    auto insert = world().db().connection().prepare(
        "INSERT INTO stamps (seq, domain, x, y, z, kind, source, progress) VALUES (?1, 'overworld', 0, 9, ?2, 1, ?3, 0)");
    ASSERT_TRUE(insert && insert->bind_all(seq, z, source) && insert->execute());
  }
  // The process ends without a last save: only what a save committed is in the file.
  void kill_and_start() {
    env.reset();
    start();
  }
  // One tick's stamping: the pump, then the edits phase.
  void stamp_tick() {
    pump_stamps(*env, world());
    apply_edits(*env, world());
  }
  // Until no stamp waits, in the queue or stored behind it.
  void stamp_all() {
    for (int i = 0; i < 100 && (env->stamps->waiting() > 0 || env->stamps->room_behind()); ++i) stamp_tick();
    ASSERT_EQ(env->stamps->waiting(), 0u);
    ASSERT_FALSE(env->stamps->room_behind());
  }
  // The cells of a block as the file holds them.
  std::array<MaterialId, 27> stored_cells(BlockPos b, std::string_view domain = "overworld") {
    std::array<MaterialId, 27> out{};
    auto chunk = world().db().load_chunk_in(domain, b.chunk());
    EXPECT_TRUE(chunk && *chunk);
    if (!chunk || !*chunk) return out;
    const auto view = (*chunk)->get_block(b);
    EXPECT_TRUE(view);
    if (!view) return out;
    for (std::uint8_t i = 0; i < 27; ++i) out[i] = view->cell(i);
    return out;
  }
  // After everything is saved, the stopped stamp's blocks equal the ones stamped through.
  void expect_same_as_through(const std::string& why, BlockPos stopped = STOPPED, BlockPos through = THROUGH) {
    ASSERT_TRUE(save_step(*env, world()));
    std::size_t differ = 0;
    for (std::int32_t x = 0; x < LENGTH; ++x) {
      if (stored_cells({stopped.x + x, stopped.y, stopped.z}) != stored_cells({through.x + x, through.y, through.z})) {
        ++differ;
        ADD_FAILURE() << why << ": block " << x << " differs";
        if (differ > 3) break;
      }
    }
    const auto first = stored_cells(stopped);
    EXPECT_EQ(first[1], STONE) << why;
    EXPECT_EQ(first[2], DIRT) << why;
    EXPECT_EQ(first[4], vossik_core::material::AIR) << why;
  }
  bool enqueue(BlockPos at, const plans::Source& source) {
    return std::visit([&](const auto& s) { return env->stamps->enqueue("overworld", at, s); }, source);
  }

  std::optional<testing::TempDir> where;  // a fresh file in place of the fixture's
  std::vector<std::pair<std::string, vossik_core::domain::Spec>> domains;  // the mods' domains
};

TEST_F(StampsSaved, AStampHalfDoneAtASaveGoesOnAfterAKillAndEndsAsIfNeverStopped) {
  struct Case {
    const char* why;
    plans::Source source;
  };
  const Case cases[] = {
      {"a plan", two_material_row()},
      {"a schematic", two_material_schematic()},
  };
  std::int32_t z = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const BlockPos stopped{STOPPED.x, STOPPED.y, z};
    const BlockPos through{THROUGH.x, THROUGH.y, z + 4};
    z += 8;
    ASSERT_TRUE(enqueue(stopped, c.source));
    stamp_tick();
    ASSERT_TRUE(save_step(*env, world()));
    const std::int64_t done = number("SELECT progress FROM stamps");
    EXPECT_GT(done, 0);
    EXPECT_LT(done, static_cast<std::int64_t>(entries_of(c.source)));
    // More is stamped after the save, and lost with the kill.
    stamp_tick();

    kill_and_start();
    EXPECT_EQ(env->stamps->waiting(), 1u) << "the stored stamp is back";
    stamp_all();
    ASSERT_TRUE(enqueue(through, c.source));
    stamp_all();
    expect_same_as_through(c.why, stopped, through);
    EXPECT_EQ(number("SELECT COUNT(*) FROM stamps"), 0) << "a finished stamp leaves no row";
  }
}

// The rows a save writes are those of the moment it commits: a save that fails leaves the
// last committed queue, every row of it, and a kill then resumes that queue.
TEST_F(StampsSaved, AFailedSaveLeavesTheStoredQueueOfTheLastCommittedMoment) {
  ASSERT_TRUE(enqueue(STOPPED, two_material_row()));
  ASSERT_TRUE(enqueue({0, 9, 0}, plans::Schematic{StampBlock{0, 0, 0, STONE, vossik_core::plan::FULL_MASK}}));
  stamp_tick();
  ASSERT_TRUE(save_step(*env, world()));
  const std::int64_t done = number("SELECT progress FROM stamps WHERE seq = 1");
  ASSERT_EQ(number("SELECT COUNT(*) FROM stamps"), 2);

  stamp_tick();
  ASSERT_TRUE(enqueue({0, 9, 9}, plans::Schematic{StampBlock{0, 0, 0, STONE, vossik_core::plan::FULL_MASK}}));
  exec("CREATE TRIGGER refuse BEFORE UPDATE ON stamps BEGIN SELECT RAISE(ROLLBACK, 'refused'); END");
  {
    LogCapture logs;
    EXPECT_FALSE(save_step(*env, world()));
    EXPECT_EQ(logs.count("could not save the waiting stamps"), 1u);
  }
  EXPECT_EQ(number("SELECT progress FROM stamps WHERE seq = 1"), done);
  EXPECT_EQ(number("SELECT COUNT(*) FROM stamps"), 2) << "the stamp queued since has no row";
  exec("DROP TRIGGER refuse");

  kill_and_start();
  EXPECT_EQ(env->stamps->waiting(), 2u);
  stamp_all();
  ASSERT_TRUE(enqueue(THROUGH, two_material_row()));
  stamp_all();
  expect_same_as_through("resumed from the committed progress");
  EXPECT_EQ(stored_cells({0, 9, 0})[13], STONE);
  EXPECT_EQ(stored_cells({0, 9, 9})[13], vossik_core::material::AIR) << "queued after the last committed save";
}

// A save after a failed one writes the current queue whole: the new rows, the progress since
// and the deletions of stamps finished meanwhile.
TEST_F(StampsSaved, TheSaveAfterAFailedOneWritesTheQueueAsItStands) {
  ASSERT_TRUE(enqueue({0, 9, 0}, plans::Schematic{StampBlock{0, 0, 0, STONE, vossik_core::plan::FULL_MASK}}));
  ASSERT_TRUE(save_step(*env, world()));
  ASSERT_EQ(number("SELECT COUNT(*) FROM stamps"), 1);
  stamp_tick();  // the first stamp is done
  ASSERT_TRUE(enqueue(STOPPED, two_material_row()));
  stamp_tick();
  exec("CREATE TRIGGER refuse BEFORE DELETE ON stamps BEGIN SELECT RAISE(ROLLBACK, 'refused'); END");
  {
    LogCapture logs;
    EXPECT_FALSE(save_step(*env, world()));
  }
  EXPECT_EQ(number("SELECT COUNT(*) FROM stamps WHERE seq = 1"), 1);
  exec("DROP TRIGGER refuse");
  ASSERT_TRUE(save_step(*env, world()));
  EXPECT_EQ(number("SELECT COUNT(*) FROM stamps WHERE seq = 1"), 0);
  EXPECT_EQ(number("SELECT COUNT(*) FROM stamps WHERE seq = 2"), 1);
  EXPECT_GT(number("SELECT progress FROM stamps WHERE seq = 2"), 0);
  // The next save writes nothing of a stamp that did not move.
  exec("CREATE TRIGGER refuse BEFORE UPDATE ON stamps BEGIN SELECT RAISE(ROLLBACK, 'refused'); END");
  EXPECT_TRUE(save_step(*env, world()));
  exec("DROP TRIGGER refuse");
}

// Each row damages one stored stamp of three; the other two resume, the damaged row stays as
// it is, and later stamps are numbered past it.
TEST_F(StampsSaved, AStoredStampThatCannotBeReadIsPassedOverWithAWarnAndTheOthersResume) {
  struct Case {
    const char* why;
    const char* damage;  // applied to the row of the second stamp
    const char* reason;
  };
  const Case cases[] = {
      {"a source that is no plan blob", "UPDATE stamps SET source = x'00' WHERE seq = 2",
       "reason=the plan blob does not load"},
      {"a kind this build does not know", "UPDATE stamps SET kind = 7 WHERE seq = 2", "reason=unknown kind 7"},
      {"an origin past the coordinates", "UPDATE stamps SET x = 4294967296 WHERE seq = 2",
       "reason=origin 4294967296 is out of range"},
      {"a progress below zero", "UPDATE stamps SET progress = -1 WHERE seq = 2",
       "reason=progress -1 is negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    start_afresh();
    const Plan one = dirt_block();
    ASSERT_TRUE(enqueue({0, 9, 0}, one));
    ASSERT_TRUE(enqueue({0, 9, 1}, one));
    ASSERT_TRUE(enqueue({0, 9, 2}, plans::Schematic{StampBlock{0, 0, 0, DIRT, vossik_core::plan::FULL_MASK}}));
    ASSERT_TRUE(save_step(*env, world()));
    exec(c.damage);
    {
      LogCapture logs;
      kill_and_start();
      EXPECT_EQ(logs.count("WARN vossik_server::handle: a stored stamp that cannot be read was passed over stamp=2"),
                1u);
      EXPECT_EQ(logs.count(c.reason), 1u);
    }
    EXPECT_EQ(env->stamps->waiting(), 2u);
    ASSERT_TRUE(enqueue({0, 9, 3}, one));
    stamp_all();
    ASSERT_TRUE(save_step(*env, world()));
    EXPECT_EQ(stored_cells({0, 9, 0})[13], DIRT);
    EXPECT_EQ(stored_cells({0, 9, 1})[13], vossik_core::material::AIR);
    EXPECT_EQ(stored_cells({0, 9, 2})[13], DIRT);
    EXPECT_EQ(stored_cells({0, 9, 3})[13], DIRT);
    EXPECT_EQ(number("SELECT COUNT(*) FROM stamps"), 1) << "the damaged row is kept as it is";
    EXPECT_EQ(number("SELECT COUNT(*) FROM stamps WHERE seq = 2"), 1);
  }
}

// A stored row numbered at the end of the numbers leaves nothing to number later stamps with:
// it is passed over with a WARN and kept as it is, and the stamps queued after it are numbered
// and stored as usual, each in a row of its own.
TEST_F(StampsSaved, AStoredStampNumberedAtTheEndOfTheNumbersIsPassedOverAndLaterStampsStillGetRows) {
  const Plan one = dirt_block();
  ASSERT_TRUE(enqueue({0, 9, 0}, one));
  ASSERT_TRUE(enqueue({0, 9, 1}, one));
  ASSERT_TRUE(save_step(*env, world()));
  exec("UPDATE stamps SET seq = 9223372036854775807 WHERE seq = 2");
  {
    LogCapture logs;
    kill_and_start();
    EXPECT_EQ(logs.count("WARN vossik_server::handle: a stored stamp that cannot be read was passed over "
                         "stamp=9223372036854775807"),
              1u);
  }
  EXPECT_EQ(env->stamps->waiting(), 1u);
  ASSERT_TRUE(enqueue({0, 9, 2}, one));
  ASSERT_TRUE(enqueue({0, 9, 3}, one));
  ASSERT_TRUE(save_step(*env, world()));
  EXPECT_EQ(number("SELECT COUNT(*) FROM stamps"), 4) << "every waiting stamp has its row, the passed one kept";
  stamp_all();
  ASSERT_TRUE(save_step(*env, world()));
  EXPECT_EQ(stored_cells({0, 9, 0})[13], DIRT);
  EXPECT_EQ(stored_cells({0, 9, 2})[13], DIRT);
  EXPECT_EQ(stored_cells({0, 9, 3})[13], DIRT);
  EXPECT_EQ(number("SELECT COUNT(*) FROM stamps WHERE seq = 9223372036854775807"), 1);
}

// A start that cannot read the stored stamps does not run the world: nothing is written, so no
// new stamp takes a stored one's number and no stored stamp waits for a later run while the
// world is built over. The next start that reads them resumes every one where it stopped, and
// new stamps are numbered past them.
TEST_F(StampsSaved, AStartThatCannotReadTheStampsRunsNothingAndKeepsEveryRow) {
  const Plan one = dirt_block();
  ASSERT_TRUE(enqueue(STOPPED, two_material_row()));
  ASSERT_TRUE(enqueue({0, 9, 1}, one));
  ASSERT_TRUE(enqueue({0, 9, 2}, one));
  stamp_tick();
  ASSERT_TRUE(save_step(*env, world()));
  const std::vector<std::string> stored = rows_in_file();
  ASSERT_EQ(stored.size(), 3u);
  ASSERT_NE(stored[0].substr(stored[0].rfind(' ')), " 0") << "the first stamp is under way";
  env.reset();

  // The control: a start that reads them, killed before it saves, changes nothing either.
  ASSERT_TRUE(starts());
  EXPECT_EQ(env->stamps->waiting(), 3u);
  env.reset();
  EXPECT_EQ(rows_in_file(), stored);

  {
    LogCapture logs;
    EXPECT_FALSE(starts(Refuse::every_read)) << "a world whose stamps cannot be read is not run";
    EXPECT_EQ(logs.count("ERROR vossik_server::handle: could not read the waiting stamps in table `stamps`"), 1u);
  }
  EXPECT_EQ(rows_in_file(), stored) << "every stored row is kept as it was";

  start();
  EXPECT_EQ(env->stamps->waiting(), 3u) << "the next start resumes them all";
  ASSERT_TRUE(enqueue({0, 9, 3}, one));
  ASSERT_TRUE(save_step(*env, world()));
  EXPECT_EQ(number("SELECT COUNT(*) FROM stamps WHERE seq = 4"), 1) << "a new stamp is numbered past them";
  EXPECT_EQ(number("SELECT COUNT(*) FROM stamps"), 4);
  stamp_all();
  ASSERT_TRUE(enqueue(THROUGH, two_material_row()));
  stamp_all();
  expect_same_as_through("resumed after the refused start");
  for (std::int32_t z = 1; z <= 3; ++z) EXPECT_EQ(stored_cells({0, 9, z})[13], DIRT) << z;
  EXPECT_EQ(number("SELECT COUNT(*) FROM stamps"), 0);
}

// A stored row past what a queued stamp can hold, in the bytes it decompresses to or in its
// count of names or blocks, is passed over with a WARN naming it and kept in the file while
// the rows around it resume, and reading it raises the start's resident memory by no more than
// 64 MiB: nothing is decoded past the first count over its bound.
TEST_F(StampsSaved, AStoredRowPastWhatAStampHoldsIsPassedOverWithinBoundedMemory) {
  constexpr std::size_t MIB = std::size_t{1} << 20;
  constexpr std::int64_t BOUND_KIB = 64 * 1024;
  // The meter sees what a start touches.
  const auto touched = peak_growth_kib([] {
    std::vector<char> memory(96 * MIB, 1);
    volatile char sink = memory[memory.size() / 2];
    static_cast<void>(sink);
  });
  if (!touched) GTEST_SKIP() << "this system cannot reset a process's peak resident memory";
  ASSERT_GE(*touched, 90 * 1024) << "KiB the meter saw of 96 MiB touched";

  struct Case {
    const char* why;
    std::int64_t kind;  // 0 a plan, 1 a schematic
    std::vector<std::uint8_t> source;
    const char* reason;
  };
  const char* const over_limit = "reason=the schematic does not decompress: zstd content is larger than the limit";
  const Case cases[] = {
      {"64 MiB of empty names", 1, compressed(empty_names(64 * MIB)), over_limit},
      {"64 MiB of empty names in a frame that does not say so", 1, compressed_without_size(empty_names(64 * MIB)),
       over_limit},
      {"64 MiB of blocks", 1, compressed(zero_blocks(64 * MIB)), over_limit},
      {"64 MiB of blocks in a frame that does not say so", 1, compressed_without_size(zero_blocks(64 * MIB)),
       over_limit},
      {"16 MiB of empty names", 1, compressed(empty_names(16 * MIB)),
       "materials, more than the 65536 there can be"},
      {"16 MiB of blocks", 1, compressed(zero_blocks(16 * MIB)), "blocks, more than the 1048576 a stamp may hold"},
      {"a plan of empty names as long as a plan may be", 0, compressed(plan_of_empty_names(1'114'112)),
       "reason=the plan blob does not load"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    start_afresh();
    const Plan one = dirt_block();
    for (std::int32_t z = 0; z < 3; ++z) ASSERT_TRUE(enqueue({0, 9, z}, one));
    ASSERT_TRUE(save_step(*env, world()));
    {
      auto damage = world().db().connection().prepare("UPDATE stamps SET kind = ?1, source = ?2 WHERE seq = 2");
      ASSERT_TRUE(damage && damage->bind_all(c.kind, c.source) && damage->execute());
    }
    const std::vector<std::string> stored = rows_in_file();
    env.reset();

    LogCapture logs;
    bool started = false;
    const auto growth = peak_growth_kib([&] { started = starts(); });
    ASSERT_TRUE(started);
    ASSERT_TRUE(growth);
    EXPECT_LE(*growth, BOUND_KIB) << "KiB the start's resident memory rose by";
    EXPECT_EQ(logs.count("WARN vossik_server::handle: a stored stamp that cannot be read was passed over stamp=2"),
              1u);
    EXPECT_EQ(logs.count(c.reason), 1u);
    EXPECT_EQ(env->stamps->waiting(), 2u) << "the rows around it resume";
    stamp_all();
    ASSERT_TRUE(save_step(*env, world()));
    EXPECT_EQ(stored_cells({0, 9, 0})[13], DIRT);
    EXPECT_EQ(stored_cells({0, 9, 1})[13], vossik_core::material::AIR);
    EXPECT_EQ(stored_cells({0, 9, 2})[13], DIRT);
    EXPECT_EQ(rows_in_file(), std::vector<std::string>{stored[1]}) << "the row is kept as it is";
  }
}

// A start decodes no more rows than the queue can take: the rows after the eighth wait behind
// it undecoded, damaged or not, with one WARN, and are read as it makes room; damaged ones are
// kept as they are, later stamps are numbered past them, and a later start reads them again.
TEST_F(StampsSaved, RowsPastWhatTheQueueTakesAreNeverDecodedAndAreKept) {
  const Plan one = dirt_block();
  ASSERT_TRUE(enqueue({0, 9, 0}, one));
  ASSERT_TRUE(save_step(*env, world()));
  // Ten rows: the first eight as saved, the last two damaged.
  exec("WITH RECURSIVE n(k) AS (SELECT 2 UNION ALL SELECT k + 1 FROM n WHERE k < 10) "
       "INSERT INTO stamps (seq, domain, x, y, z, kind, source, progress) "
       "SELECT k, domain, x, y, k - 1, kind, CASE WHEN k > 8 THEN x'00' ELSE source END, progress "
       "FROM stamps, n WHERE seq = 1");
  {
    LogCapture logs;
    kill_and_start();
    EXPECT_EQ(logs.count("a stored stamp that cannot be read"), 0u) << "the damaged rows were not decoded";
    EXPECT_EQ(logs.count("WARN vossik_server::handle: stored stamps past what a start decodes wait behind the "
                         "others; no new stamp is taken before they resume stamps=2 first=9 last=10"),
              1u);
    EXPECT_EQ(logs.count("WARN"), 1u);
  }
  EXPECT_EQ(env->stamps->waiting(), 8u);
  stamp_all();
  ASSERT_TRUE(enqueue({0, 9, 20}, one));
  ASSERT_TRUE(save_step(*env, world()));
  EXPECT_EQ(number("SELECT COUNT(*) FROM stamps WHERE seq IN (9, 10) AND source = x'00'"), 2)
      << "the rows past the queue are kept as they are";
  EXPECT_EQ(number("SELECT MAX(seq) FROM stamps"), 11);
  for (std::int32_t z = 0; z < 8; ++z) EXPECT_EQ(stored_cells({0, 9, z})[13], DIRT) << z;
  for (std::int32_t z = 8; z < 10; ++z) EXPECT_EQ(stored_cells({0, 9, z})[13], vossik_core::material::AIR) << z;
  {
    LogCapture logs;
    kill_and_start();
    EXPECT_EQ(logs.count("a stored stamp that cannot be read was passed over"), 2u) << "read by the next start";
  }
}

// A stamp made in a run never builds before one that was waiting at its start. Eight stored
// stamps, the last of them dirt at (0, 9, 20), and a stone stamp made in the run at that block:
// the stone lies on top after the run and after the next start. With a refused row in front,
// the dirt row is past what the start decodes: it used to be passed over while the stone built,
// and the next start resumed it over the stone (dirt).
TEST_F(StampsSaved, AStampMadeInARunNeverBuildsBeforeOneWaitingAtItsStart) {
  for (const bool refused_in_front : {false, true}) {
    SCOPED_TRACE(refused_in_front ? "a refused row in front" : "control: no refused row");
    start_afresh();
    for (std::int32_t z = 0; z < 8; ++z) ASSERT_TRUE(enqueue({0, 9, z == 7 ? 20 : z}, dirt_block()));
    ASSERT_TRUE(save_step(*env, world()));
    if (refused_in_front) {
      exec("UPDATE stamps SET seq = seq + 100");
      store_schematic_row(1, 30, {0x00});
    }
    kill_and_start();
    bool queued = false;
    for (int tick = 0; tick < 100 && !queued; ++tick) {
      queued = enqueue({0, 9, 20}, stone_block());
      stamp_tick();
    }
    ASSERT_TRUE(queued);
    stamp_all();
    ASSERT_TRUE(save_step(*env, world()));
    EXPECT_EQ(stored_cells({0, 9, 20})[13], STONE) << "after the run";
    kill_and_start();
    stamp_all();
    ASSERT_TRUE(save_step(*env, world()));
    EXPECT_EQ(stored_cells({0, 9, 20})[13], STONE) << "after the next start";
    EXPECT_EQ(number("SELECT COUNT(*) FROM stamps"), refused_in_front ? 1 : 0) << "only the refused row is kept";
  }
}

// A schematic's encoding of no name and `blocks` blocks, the last naming a name it does not
// have: a decoder refuses it only at its last block.
std::vector<std::uint8_t> refused_at_the_last_block(std::size_t blocks) {
  std::vector<std::uint8_t> out{0};
  varint(out, blocks);
  out.resize(out.size() + blocks * 5, 0);
  out[out.size() - 2] = 1;  // the last block's name
  return out;
}

// What a start decodes of the stored stamps is bounded in rows, whatever the rows hold: rows it
// refuses count as rows it reads, found early or at their last block, and the rows past the
// bound wait behind the queue undecoded, with one WARN, and kept. 64 such rows cost a start
// what 8 do.
TEST_F(StampsSaved, RowsRefusedCountTowardWhatAStartDecodes) {
  struct Case {
    const char* why;
    std::vector<std::uint8_t> source;
    const char* reason;
  };
  const Case shapes[] = {
      {"refused at its last block", compressed(refused_at_the_last_block(100'000)),
       "reason=the schematic does not decode"},
      {"refused at its first byte", {0x00}, "reason=the schematic does not decompress"},
  };
  for (const Case& c : shapes) {
    std::optional<vossik_core::persist::StampsRead> eight;
    for (const std::int64_t rows : {8, 64}) {
      SCOPED_TRACE(fmt::format("{}, {} rows", c.why, rows));
      start_afresh();
      ASSERT_TRUE(enqueue({0, 9, 1}, dirt_block()));  // after them, a stamp that would resume
      ASSERT_TRUE(save_step(*env, world()));
      exec("UPDATE stamps SET seq = 1000 WHERE seq = 1");
      for (std::int64_t seq = 1; seq <= rows; ++seq) store_schematic_row(seq, 0, c.source);
      auto read = read_waiting_stamps(world().db());
      ASSERT_TRUE(read);
      EXPECT_EQ(read->decoded, 8u) << "rows decoded";
      EXPECT_EQ(read->skipped.size(), 8u);
      EXPECT_TRUE(read->stamps.empty());
      EXPECT_EQ(read->over.size(), static_cast<std::size_t>(rows - 8 + 1));
      if (eight) {
        EXPECT_EQ(read->decoded_bytes, eight->decoded_bytes) << "64 rows cost what 8 do";
      } else {
        eight = std::move(*read);
      }
      {
        LogCapture logs;
        kill_and_start();
        EXPECT_EQ(logs.count("WARN vossik_server::handle: a stored stamp that cannot be read was passed over"), 8u);
        EXPECT_EQ(logs.count(c.reason), 8u);
        EXPECT_EQ(logs.count("stored stamps past what a start decodes wait behind the others"), 1u);
      }
      EXPECT_EQ(env->stamps->waiting(), 0u);
      ASSERT_TRUE(save_step(*env, world()));
      EXPECT_EQ(number("SELECT COUNT(*) FROM stamps"), rows + 1) << "every row is kept";
    }
  }
}

// A stored schematic's material names together hold at most what a stamp's may: more is
// refused before the name past the bound is copied, so that eight rows of long names keep no
// more than eight stamps can. Control: names up to the bound, and short names, are read.
TEST_F(StampsSaved, MaterialNamesOfAStoredRowHoldNoMoreThanAStampsMay) {
  const auto names = [](std::size_t count, std::size_t length) {
    std::vector<std::uint8_t> out;
    varint(out, count);
    for (std::size_t i = 0; i < count; ++i) {
      varint(out, length);
      out.resize(out.size() + length, 'a');
    }
    out.push_back(0);  // no block
    return compressed(out);
  };
  constexpr std::size_t BOUND = vossik_core::persist::STAMP_NAME_BYTES;
  struct Case {
    const char* why;
    std::vector<std::uint8_t> source;
    std::size_t rows;
    std::size_t name_bytes;  // what each row read holds in names
    bool read;
  };
  const Case cases[] = {
      {"eight rows of one name", names(1, 12), 8, 12, true},
      {"names of exactly what a stamp's may hold", names(2048, 512), 1, BOUND, true},
      {"one name one byte past it", names(1, BOUND + 1), 1, 0, false},
      {"eight rows of 65,536 names of 480 bytes", names(65'536, 480), 8, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    start_afresh();
    for (std::size_t i = 0; i < c.rows; ++i) {
      store_schematic_row(static_cast<std::int64_t>(i + 1), static_cast<std::int32_t>(i), c.source);
    }
    auto read = read_waiting_stamps(world().db());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->stamps.size(), c.read ? c.rows : 0u);
    std::size_t held = 0;
    for (const auto& row : read->stamps) {
      for (const std::string& name : std::get<vossik_core::persist::NamedBlocks>(row.source).names) {
        held += name.size();
      }
    }
    EXPECT_EQ(held, c.read ? c.rows * c.name_bytes : 0u) << "bytes of names kept";
    EXPECT_LE(held, c.rows * BOUND);
    for (const auto& [seq, reason] : read->skipped) {
      EXPECT_EQ(reason, fmt::format("the schematic's material names hold more than the {} bytes a stamp's may", BOUND))
          << seq;
    }
  }
}

// A stored stamp aimed at an instance that no longer exists never resumes: it is dropped with
// its row, so that an instance made again under that id starts empty. One aimed at a domain no
// mod registers this run is passed over and kept, for a run whose mods register it again.
TEST_F(StampsSaved, AStoredStampAimedAtADomainThatIsGoneDoesNotResume) {
  const Plan one = dirt_block();
  for (std::int32_t z = 0; z < 3; ++z) ASSERT_TRUE(enqueue({0, 9, z}, one));
  ASSERT_TRUE(save_step(*env, world()));
  exec("UPDATE stamps SET domain = 'dungeon/gone' WHERE seq = 2; UPDATE stamps SET domain = 'far' WHERE seq = 3");
  {
    LogCapture logs;
    kill_and_start();
    EXPECT_EQ(logs.count("WARN vossik_server::handle: a stored stamp aims at an instance that was destroyed; "
                         "dropped stamp=2 domain=dungeon/gone"),
              1u);
    EXPECT_EQ(logs.count("WARN vossik_server::handle: a stored stamp aims at a domain no mod registers; passed "
                         "over stamp=3 domain=far"),
              1u);
  }
  EXPECT_EQ(env->stamps->waiting(), 1u) << "only the one aimed at the overworld";
  stamp_all();
  ASSERT_TRUE(enqueue({0, 9, 5}, one));
  ASSERT_TRUE(save_step(*env, world()));
  EXPECT_EQ(number("SELECT COUNT(*) FROM stamps WHERE seq = 2"), 0) << "the destroyed instance's row is gone";
  EXPECT_EQ(number("SELECT COUNT(*) FROM stamps WHERE seq = 3"), 1) << "the other is kept as it is";
  EXPECT_EQ(number("SELECT COUNT(*) FROM stamps WHERE seq = 4"), 1) << "a new stamp is numbered past them";
}

// Rows kept for a domain no mod registers this run take no room in the queue: a full queue's
// worth of them stored before a stamp aimed at the overworld leaves that stamp to resume, and
// the kept rows stay for a later run. Control: the same stamp with no kept row before it.
TEST_F(StampsSaved, RowsKeptForADomainNoModRegistersLeaveRoomForTheOthers) {
  const Plan one = dirt_block();
  for (const bool kept_before : {false, true}) {
    start_afresh();
    if (kept_before) {
      for (std::int32_t z = 0; z < 8; ++z) ASSERT_TRUE(enqueue({0, 9, 10 + z}, one));
      ASSERT_TRUE(save_step(*env, world()));
      exec("UPDATE stamps SET domain = 'far'");
      kill_and_start();
      EXPECT_EQ(env->stamps->waiting(), 0u);
    }
    ASSERT_TRUE(enqueue({0, 9, 0}, one));
    ASSERT_TRUE(save_step(*env, world()));
    {
      LogCapture logs;
      kill_and_start();
      EXPECT_EQ(logs.count("the queue is full"), 0u) << kept_before;
    }
    EXPECT_EQ(env->stamps->waiting(), 1u) << kept_before;
    stamp_all();
    ASSERT_TRUE(save_step(*env, world()));
    EXPECT_EQ(stored_cells({0, 9, 0})[13], DIRT) << kept_before;
    EXPECT_EQ(number("SELECT COUNT(*) FROM stamps WHERE domain = 'far'"), kept_before ? 8 : 0);
  }
}

// A start that cannot read the list of the world's instances does not run the world: running
// without it would drop every stamp aimed at an instance as aimed at one destroyed, and the
// next save would delete their rows. Every row stays, and the next start that reads the list
// resumes them. Control: the same start with the list readable.
TEST_F(StampsSaved, AStartThatCannotReadTheInstanceListStopsAndKeepsTheStampsOfItsInstances) {
  vossik_core::domain::Spec instanced;
  instanced.instanced = true;
  domains = {{"m:room", instanced}};
  ASSERT_TRUE(world().db().set_domain_instances(vossik_core::persist::facts::Pairs{{"m:room/r", "m:room"}}));
  kill_and_start();
  const Plan one = dirt_block();
  for (std::int32_t z = 0; z < 2; ++z) ASSERT_TRUE(env->stamps->enqueue("m:room/r", {0, 9, z}, one));
  ASSERT_TRUE(save_step(*env, world()));
  const std::vector<std::string> stored = rows_in_file();
  ASSERT_EQ(stored.size(), 2u);
  env.reset();

  ASSERT_TRUE(starts()) << "the control";
  EXPECT_EQ(env->stamps->waiting(), 2u);
  env.reset();
  EXPECT_EQ(rows_in_file(), stored);

  exec_in_file("UPDATE meta SET value = CAST(value AS TEXT) WHERE key = 'domain_instances'");
  {
    LogCapture logs;
    EXPECT_FALSE(starts()) << "a world whose instance list cannot be read is not run";
    EXPECT_EQ(logs.count("ERROR vossik_server::handle: could not read the world's domain instances: "), 1u);
    EXPECT_EQ(logs.count("dropped"), 0u);
  }
  EXPECT_EQ(rows_in_file(), stored) << "every stored row is kept as it was";

  exec_in_file("UPDATE meta SET value = CAST(value AS BLOB) WHERE key = 'domain_instances'");
  start();
  EXPECT_EQ(env->stamps->waiting(), 2u) << "the next start resumes them";
  stamp_all();
  ASSERT_TRUE(save_step(*env, world()));
  for (std::int32_t z = 0; z < 2; ++z) EXPECT_EQ(stored_cells({0, 9, z}, "m:room/r")[13], DIRT) << z;
  EXPECT_EQ(number("SELECT COUNT(*) FROM stamps"), 0);
}

// The start reads the stamps a second time when rows aimed at a domain that does not exist
// took room from later ones. When that read fails the world is not run, and every row is kept:
// going on with the first read would leave the ninth stamp out and delete its row. Control: the
// second read succeeds and the ninth stamp resumes.
TEST_F(StampsSaved, AStartWhoseSecondReadOfTheStampsFailsStopsAndKeepsEveryRow) {
  const Plan one = dirt_block();
  for (std::int32_t z = 0; z < 8; ++z) ASSERT_TRUE(enqueue({0, 9, z}, one));
  ASSERT_TRUE(save_step(*env, world()));
  exec("INSERT INTO stamps (seq, domain, x, y, z, kind, source, progress) "
       "SELECT 9, domain, x, y, 8, kind, source, progress FROM stamps WHERE seq = 1");
  exec("UPDATE stamps SET domain = 'far' WHERE seq = 1");
  const std::vector<std::string> stored = rows_in_file();
  ASSERT_EQ(stored.size(), 9u);
  env.reset();

  {
    LogCapture logs;
    EXPECT_FALSE(starts(Refuse::after_the_first));
    EXPECT_EQ(logs.count("ERROR vossik_server::handle: could not read the waiting stamps in table `stamps`"), 1u);
    EXPECT_EQ(logs.count("the queue is full"), 0u);
  }
  EXPECT_EQ(rows_in_file(), stored) << "every stored row is kept as it was";

  ASSERT_TRUE(starts(Refuse::nothing)) << "the control";
  EXPECT_EQ(env->stamps->waiting(), 8u);
  stamp_all();
  ASSERT_TRUE(save_step(*env, world()));
  EXPECT_EQ(stored_cells({0, 9, 0})[13], vossik_core::material::AIR) << "the row aimed at `far` is kept";
  for (std::int32_t z = 1; z < 9; ++z) EXPECT_EQ(stored_cells({0, 9, z})[13], DIRT) << z;
  EXPECT_EQ(number("SELECT COUNT(*) FROM stamps"), 1);
}

// A stamp resumed at start holds the host's memory for its source again, as it did when a mod
// queued it, and gives it back when it leaves the queue.
class ResumedCharge : public testing::SimFixture {
 protected:
  void start() {
    testing::TerrainMods mods(dir);
    shared = testing::shared_state(control, 24'000);
    SimulationInputs in(std::move(*mods.db), shared, control);
    in.seed = 3;
    in.fluids = mods.spec.fluids;
    for (const auto& [name, id] : mods.spec.blocks) in.material_names.emplace(name, id);
    stone = mods.spec.blocks.front().second;
    for (const auto& [name, id] : mods.spec.blocks) {
      if (name == "terrain:stone") stone = id;
    }
    in.host = std::move(mods.host);
    in.clock = &clock;
    env = set_up(in);
    ASSERT_TRUE(env);
  }
  std::uint64_t native() { return env->source->host()->vm.native_memory(); }
  MaterialId stone = 0;
};

TEST_F(ResumedCharge, AResumedStampIsChargedToTheHostUntilItLeavesTheQueue) {
  start();
  plans::Schematic blocks;
  for (std::int32_t i = 0; i < 600; ++i) blocks.push_back(StampBlock{i, 0, 0, stone, vossik_core::plan::FULL_MASK});
  const std::size_t bytes = plans::held_bytes(blocks);
  ASSERT_TRUE(env->stamps->enqueue("overworld", BlockPos{0, 40, 0}, std::move(blocks)));
  ASSERT_TRUE(save_step(*env, world()));
  env.reset();

  start();
  ASSERT_EQ(env->stamps->waiting(), 1u);
  const std::uint64_t held = native();
  EXPECT_EQ(env->stamps->drop_domain("overworld"), 1u);
  EXPECT_EQ(held - native(), bytes) << "given back when the stamp goes";
}

}  // namespace stamps_saved
}  // namespace
}  // namespace vossik_server::handle
