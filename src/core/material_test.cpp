/*
 * Tests check the registry's starting contents, ids in call order with case-sensitive names,
 * refusal of the two reserved names with their message, and behaviour at exhaustion. At exhaustion
 * new names are refused while known names still resolve.
 */
#include "core/material.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vossik_core::material {
namespace {

TEST(MaterialRegistry, NewRegistryHoldsOnlyTheReservedNames) {
  const Registry r;
  EXPECT_EQ(r.id_of("engine:air"), AIR);
  EXPECT_EQ(r.id_of("engine:unknown"), UNKNOWN);
  EXPECT_EQ(r.id_of("engine:stone"), std::nullopt);
  EXPECT_EQ(r.id_of(""), std::nullopt);
  EXPECT_EQ(r.size(), 2u);
  EXPECT_EQ(r.name_of(1), "engine:unknown");
  EXPECT_EQ(r.name_of(2), std::nullopt);
}

TEST(MaterialRegistry, RegisterHandsOutIdsInCallOrder) {
  Registry r;
  struct Step {
    const char* name;
    MaterialId id;
  };
  // A repeat does not advance the counter: a:stone 2, a:dirt 3, a:stone 2 again, then A:STONE
  // takes 4. The empty name is accepted like any other.
  const Step steps[] = {
      {"a:stone", 2},
      {"a:dirt", 3},
      {"a:stone", 2},       // again: same id, nothing new
      {"A:STONE", 4},       // case matters
      {"engine:glass", 5},  // only the two names are reserved
      {"", 6},
  };
  for (const auto& s : steps) {
    auto id = r.register_name(s.name);
    ASSERT_TRUE(id.has_value()) << s.name;
    EXPECT_EQ(*id, s.id) << s.name;
    EXPECT_EQ(r.id_of(s.name), s.id);
  }
  // Two reserved names plus five distinct new ones.
  EXPECT_EQ(r.size(), 7u);
  // names and by_name describe the same set.
  for (std::size_t i = 0; i < r.names().size(); ++i) EXPECT_EQ(r.id_of(r.names()[i]), i);
}

TEST(MaterialRegistry, ReservedNamesAreRefused) {
  Registry r;
  for (const char* name : {"engine:air", "engine:unknown"}) {
    auto id = r.register_name(name);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().kind, RegistryError::Kind::Reserved);
    EXPECT_EQ(id.error().name, name);
    EXPECT_EQ(id.error().message(), fmt::format("`{}` is reserved by the engine and cannot be registered", name));
  }
  EXPECT_EQ(r.size(), 2u);
}

TEST(MaterialRegistry, ExhaustionRefusesNewNamesOnly) {
  Registry r;
  // Registering ids 2 through 65535 is 65534 calls, filling all 65536 ids.
  for (std::size_t i = 2; i < MAX_MATERIALS; ++i) {
    auto id = r.register_name(fmt::format("m:{}", i));
    ASSERT_TRUE(id.has_value());
    ASSERT_EQ(*id, i);
  }
  auto full = r.register_name("m:one-too-many");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().kind, RegistryError::Kind::Exhausted);
  EXPECT_EQ(full.error().max, 65536u);
  EXPECT_EQ(full.error().message(), "material id space exhausted at 65536 entries");
  EXPECT_EQ(r.size(), MAX_MATERIALS);
  EXPECT_EQ(r.id_of("m:one-too-many"), std::nullopt);
  // After exhaustion, names already held still return their ids.
  EXPECT_EQ(r.register_name("m:65535"), MaterialId{65535});
  EXPECT_EQ(r.register_name("m:2"), MaterialId{2});
  // Reserved names still come back as reserved, not exhausted.
  EXPECT_EQ(r.register_name("engine:air").error().kind, RegistryError::Kind::Reserved);
}

}  // namespace
}  // namespace vossik_core::material
