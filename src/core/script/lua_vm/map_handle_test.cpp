// Map handles: the shared map, the version-keyed snapshot cache, the registry key and the
// native memory each part charges.
#include "core/script/lua_vm/map_handle.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "core/detgen/density.hpp"
#include "core/script/binding.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/chunk_buffer.hpp"

namespace vossik_core::script::lua_vm {
namespace {

using detgen::map::Map;
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

LuaVm make_map_handle_vm(std::uint64_t limit = 64ull * 1024 * 1024) {
  auto vm = LuaVm::create(limit, 1'000'000);
  if (!vm) std::abort();
  return std::move(*vm);
}

// Side `side`, sample i holding i.
Map ramp(std::uint32_t side) {
  Map m{side, 1, 0, 0, std::vector<float>(std::size_t{side} * side), 0};
  for (std::size_t i = 0; i < m.samples.size(); ++i) m.samples[i] = static_cast<float>(i);
  return m;
}

MapHandle make_handle(lua_State* L, Map m) {
  auto h = MapHandle::create(L, std::move(m), true);
  if (!h) std::abort();
  return std::move(*h);
}

// The program reading the map at block (x, 0, z) of a 1 x 1 x 1 grid.
float read_through_density(std::shared_ptr<const Map> copy, float x, float z) {
  auto d = detgen::density::Density::compile({detgen::density::MapSample{std::move(copy)}});
  EXPECT_TRUE(d.has_value());
  float out = 0.0f;
  detgen::density::Scratch scratch;
  EXPECT_TRUE(d->evaluate_with(0, {1, 1, 1, x, 0.0f, z, 1.0f}, std::span(&out, 1), scratch).has_value());
  return out;
}

TEST(MapHandle, RegistryKeyJoinsModAndNameWithAUnitSeparator) {
  const std::string key = map_key("terrain", "height");
  EXPECT_EQ(key.size(), 14u);
  EXPECT_EQ(key, std::string("terrain\x1F") + "height");
  EXPECT_NE(map_key("a", "h"), map_key("b", "h"));
  EXPECT_EQ(map_key("a", ""), "a\x1F");
}

TEST(MapHandle, CopiesShareOneMap) {
  LuaVm vm = make_map_handle_vm();
  const MapHandle first = make_handle(vm.lua(), ramp(4));
  const MapHandle second = first;
  second.locked()->samples[3] = 42.0f;
  EXPECT_EQ(first.locked()->samples[3], 42.0f);
}

TEST(MapHandle, SnapshotsFollowTheVersion) {
  LuaVm vm = make_map_handle_vm();
  lua_State* L = vm.lua();
  const MapHandle h = make_handle(L, ramp(4));
  const auto a = h.snapshot(L);
  const auto b = h.snapshot(L);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->copy.get(), b->copy.get());  // an unchanged map: one copy
  EXPECT_EQ(a->low, 0.0f);
  EXPECT_EQ(a->high, 15.0f);
  const float before = read_through_density(a->copy, 1.0f, 1.0f);
  EXPECT_EQ(before, 5.0f);

  // A change raises the version: the next snapshot is a fresh copy, and what was compiled on
  // the first still reads the old values.
  ASSERT_TRUE(h.locked()->blur(1).has_value());
  const auto c = h.snapshot(L);
  ASSERT_TRUE(c.has_value());
  EXPECT_NE(c->copy.get(), a->copy.get());
  EXPECT_EQ(c->copy->version, 1u);
  EXPECT_EQ(read_through_density(a->copy, 1.0f, 1.0f), before);
  EXPECT_NE(read_through_density(c->copy, 0.0f, 0.0f), read_through_density(a->copy, 0.0f, 0.0f));

  // A change that leaves the version alone reuses the cache.
  ASSERT_TRUE(h.locked()->blur(0).has_value());
  const auto d = h.snapshot(L);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->copy.get(), c->copy.get());
}

TEST(MapHandle, SnapshotNeedsAFiniteLowAndHigh) {
  struct Case {
    const char* why;
    std::vector<float> samples;
    bool readable;
    float low, high;
  };
  const Case cases[] = {
      {"finite", {1, -2, 3, 0}, true, -2, 3},
      {"one NaN among finite values is skipped", {1, NaN, 3, 0}, true, 0, 3},
      {"one +inf", {1, inf, 3, 0}, false, 0, 0},
      {"one -inf", {1, -inf, 3, 0}, false, 0, 0},
      {"only NaN", {NaN, NaN, NaN, NaN}, false, 0, 0},
  };
  LuaVm vm = make_map_handle_vm();
  lua_State* L = vm.lua();
  for (const auto& c : cases) {
    const MapHandle h = make_handle(L, Map{2, 1, 0, 0, c.samples, 0});
    const auto s = h.snapshot(L);
    ASSERT_EQ(s.has_value(), c.readable) << c.why;
    if (c.readable) {
      EXPECT_EQ(s->low, c.low) << c.why;
      EXPECT_EQ(s->high, c.high) << c.why;
    } else {
      EXPECT_EQ(s.error(), SnapshotError::NoFiniteValues) << c.why;
      EXPECT_FALSE(h.snapshot_cache->entry.has_value()) << c.why;
    }
  }
  EXPECT_EQ(NO_FINITE_VALUES, "a `map` node's map holds no finite values to read");

  // A failed snapshot keeps the cache's earlier entry.
  const MapHandle h = make_handle(L, ramp(2));
  const auto good = h.snapshot(L);
  ASSERT_TRUE(good.has_value());
  {
    auto m = h.locked();
    m->samples[0] = inf;
    m->version += 1;
  }
  EXPECT_FALSE(h.snapshot(L).has_value());
  ASSERT_TRUE(h.snapshot_cache->entry.has_value());
  EXPECT_EQ(h.snapshot_cache->entry->snapshot.copy.get(), good->copy.get());
}

TEST(MapHandle, MapAndCopiesChargeTheHostUntilDropped) {
  LuaVm vm = make_map_handle_vm();
  lua_State* L = vm.lua();
  const std::uint64_t base = vm.native_memory();
  std::optional<MapHandle> h = make_handle(L, ramp(64));
  const std::uint64_t with_map = vm.native_memory();
  EXPECT_GE(with_map - base, 64u * 64u * sizeof(float));
  std::optional<MapSnapshot> s = *h->snapshot(L);
  const std::uint64_t with_copy = vm.native_memory();
  EXPECT_GE(with_copy - with_map, 64u * 64u * sizeof(float));
  // A density holding the copy keeps it (and its charge) after the cache moves on.
  auto density = detgen::density::Density::compile({detgen::density::MapSample{s->copy}});
  ASSERT_TRUE(density.has_value());
  s.reset();
  ASSERT_TRUE(h->locked()->blur(1).has_value());
  ASSERT_TRUE(h->snapshot(L).has_value());
  EXPECT_GE(vm.native_memory() - with_copy, 64u * 64u * sizeof(float));
  density = std::unexpected(detgen::density::DensityError(detgen::density::DensityError::Kind::Empty));
  EXPECT_EQ(vm.native_memory(), with_copy);
  h.reset();
  EXPECT_EQ(vm.native_memory(), base);
}

TEST(MapHandle, ChargesPastTheLimit) {
  LuaVm vm = make_map_handle_vm(2ull * 1024 * 1024);
  lua_State* L = vm.lua();
  const std::uint64_t base = vm.native_memory();
  // A mod's map past the limit is refused and charges nothing.
  EXPECT_FALSE(MapHandle::create(L, ramp(1024), true).has_value());
  EXPECT_EQ(vm.native_memory(), base);
  // A stored map is installed whatever it costs; its snapshot copy is then refused.
  std::optional<MapHandle> stored = MapHandle::create(L, ramp(1024), false);
  ASSERT_TRUE(stored.has_value());
  std::optional<MapHandle> second = MapHandle::create(L, ramp(1024), false);
  ASSERT_TRUE(second.has_value());
  EXPECT_GT(vm.memory_used(), vm.memory_limit());
  const auto s = stored->snapshot(L);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), SnapshotError::OutOfMemory);
  stored.reset();
  second.reset();
  EXPECT_EQ(vm.native_memory(), base);
}

TEST(MapHandle, IsTheMapHandleType) {
  LuaVm vm = make_map_handle_vm();
  const std::uint64_t base = vm.native_memory();
  auto done = binding::protect(vm.lua(), [&](lua_State* L) {
    handle::make(L, make_handle(L, ramp(8)));
    ASSERT_TRUE(handle::to_block<MapHandle>(L, -1).has_value());
    const auto other = handle::to_block<BufferHandle>(L, -1);
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().text(), "error converting Lua userdata to BufferHandle");
    ASSERT_TRUE(lua_getmetatable(L, -1));
    lua_getfield(L, -1, "__metatable");
    EXPECT_STREQ(lua_tostring(L, -1), "Vossik.Map");
    lua_pop(L, 3);
  });
  ASSERT_TRUE(done.has_value()) << done.error().text();
  EXPECT_GT(vm.native_memory(), base);
  // Collected, the handle gives up its share of the map and the map its charge.
  lua_gc(vm.lua(), LUA_GCCOLLECT);
  EXPECT_EQ(vm.native_memory(), base);
}

}  // namespace
}  // namespace vossik_core::script::lua_vm
