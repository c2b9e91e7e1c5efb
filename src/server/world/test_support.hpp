// Test helpers of the resident world: a world on a temporary file, a counting chunk source,
// SQL run straight on the world's connection, and captured log lines.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/material.hpp"
#include "core/persist/open.hpp"
#include "core/test_support/temp_dir.hpp"
#include "server/world/world.hpp"
#include "core/test_support/log_capture.hpp"

namespace vossik_server::world::testing {

using vossik_core::test_support::TempDir;

inline constexpr vossik_core::material::MaterialId STONE = 2;
inline constexpr vossik_core::material::MaterialId DIRT = 3;

// Every generated chunk is stone at the asked position; counts the calls.
class StoneSource final : public ChunkSource {
 public:
  vossik_core::chunk::Chunk generate(std::string_view d, ChunkPos p, std::uint64_t s) override {
    return generate_with_fluid(d, p, s).chunk;
  }
  Generated generate_with_fluid(std::string_view, ChunkPos pos, std::uint64_t seed) override {
    ++calls;
    last_seed = seed;
    return {vossik_core::chunk::Chunk::uniform(pos, STONE), {}};
  }
  vossik_core::script::vm::Tint tint(std::string_view, ChunkPos, std::uint64_t) override { return tint_answer; }
  std::optional<vossik_core::proto::ChunkFog> fog(std::string_view, ChunkPos, std::uint64_t) override {
    return fog_answer;
  }
  void fault(std::string_view) override {}
  [[nodiscard]] std::vector<std::string> faulted() const override { return {}; }
  vossik_core::script::vm::Tint tint_answer = vossik_core::script::vm::NEUTRAL_TINT;
  std::optional<vossik_core::proto::ChunkFog> fog_answer;
  int calls = 0;
  std::uint64_t last_seed = 0;
};

using vossik_core::test_support::LogCapture;

// A world with "m:stone" (2) and "m:dirt" (3) on a fresh file.
class WorldFixture : public ::testing::Test {
 protected:
  void SetUp() override { open_world(); }

  void open_world(std::uint64_t seed = 42) {
    registry = vossik_core::material::Registry();
    ASSERT_TRUE(registry.register_name("m:stone"));
    ASSERT_TRUE(registry.register_name("m:dirt"));
    auto db = vossik_core::persist::open_world_file(dir.path(), registry);
    ASSERT_TRUE(db) << vossik_core::display_chain(db.error());
    auto opened = World::open(std::move(*db), seed);
    ASSERT_TRUE(opened) << vossik_core::display_chain(opened.error());
    world = std::make_unique<World>(std::move(*opened));
  }

  // Reopens the world with its materials registered in another order, so that the material
  // map is no identity and ids past the registry have no world id.
  void reopen_shuffled() {
    world.reset();
    registry = vossik_core::material::Registry();
    ASSERT_TRUE(registry.register_name("m:dirt"));
    ASSERT_TRUE(registry.register_name("m:stone"));
    auto db = vossik_core::persist::open_world_file(dir.path(), registry);
    ASSERT_TRUE(db);
    auto opened = World::open(std::move(*db), 1);
    ASSERT_TRUE(opened);
    world = std::make_unique<World>(std::move(*opened));
    ASSERT_FALSE(world->db().material_map().is_identity());
  }

  void exec(const std::string& sql) { ASSERT_TRUE(world->db().connection().execute_batch(sql.c_str())) << sql; }
  std::int64_t count(const std::string& sql) {
    auto s = world->db().connection().prepare(sql);
    EXPECT_TRUE(s) << sql;
    EXPECT_TRUE(*s->step());
    return **s->column_i64(0);
  }
  // Refuses every chunk row written for `domain` (at x == `x` when given).
  void refuse_chunk_rows(const std::string& domain, std::optional<int> x = std::nullopt) {
    exec("CREATE TRIGGER refuse_" + domain + " BEFORE INSERT ON chunks WHEN NEW.domain = '" + domain + "'" +
         (x ? " AND NEW.x = " + std::to_string(*x) : std::string()) + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  // Makes `n` dirty stone chunks in `domain` at x = 0..n-1.
  void make_dirty(std::string_view domain, int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(world->chunk(domain, ChunkPos{i, 0, 0}, source));
  }
  std::size_t labelled(std::string_view label) {
    std::size_t n = 0;
    for (const auto& c : world->calls().take()) n += c.label == label ? 1 : 0;
    return n;
  }

  TempDir dir;
  vossik_core::material::Registry registry;
  std::unique_ptr<World> world;
  StoneSource source;
};

}  // namespace vossik_server::world::testing
