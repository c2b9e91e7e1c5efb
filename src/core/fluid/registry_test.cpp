/*
 * Checks the fifteen-fluid limit, the order of the duplicate and full checks, placeholders taking
 * positional ids, and which ids the solver tunings built from the registry treat as present.
 */
#include "core/fluid/registry.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/fluid/tunings.hpp"

namespace vossik_core::fluid {
namespace {

// Sets values unlike the defaults, so a tuning taken from a real entry can be told from a default
// one.
Registered named(std::string name, std::uint32_t waterlogs_at = 20) {
  Registered r;
  r.name = std::move(name);
  r.material = 9;
  r.waterlogs_at = waterlogs_at;
  r.evaporates = 5;
  r.tick_rate = 3;
  r.washes = false;
  return r;
}

TEST(Fluids, FifteenFitAndTheSixteenthIsRefused) {
  Fluids f;
  for (int i = 1; i <= 15; ++i) {
    auto id = f.register_fluid(named(fmt::format("m:f{}", i)));
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, i);
  }
  auto full = f.register_fluid(named("m:extra"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, RegisterError::Kind::Full);
  EXPECT_EQ(full.error().message(), "cannot register m:extra: only 15 fluids fit in a block's four id bits");
  // The duplicate check comes first, even when full.
  auto dup = f.register_placeholder("m:f3");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind, RegisterError::Kind::Duplicate);
  EXPECT_EQ(dup.error().message(), "a fluid named m:f3 is already registered");
  EXPECT_EQ(f.size(), 15u);
  EXPECT_EQ(f.id_of("m:f7"), 7);
  // Names match case-sensitively.
  EXPECT_EQ(f.id_of("m:F7"), std::nullopt);
}

TEST(Fluids, PlaceholdersTakeTheNextIdAndStayOutOfTheTunings) {
  Fluids f;
  ASSERT_EQ(*f.register_fluid(named("a:lava", 10)), 1);
  // A placeholder takes the next id like a real fluid, so the fluid after it gets 3.
  ASSERT_EQ(*f.register_placeholder("z:milk"), 2);
  ASSERT_EQ(*f.register_fluid(named("b:water")), 3);
  EXPECT_FALSE(f.is_placeholder(1));
  EXPECT_TRUE(f.is_placeholder(2));
  EXPECT_EQ(*f.get(2), Registered::placeholder("z:milk"));
  EXPECT_EQ(f.get(2)->waterlogs_at, 1u);
  EXPECT_EQ(f.get(4), nullptr);
  EXPECT_EQ(f.get(0), nullptr);

  // Tunings built from the registry mark only real fluids present. Placeholder id 2 gets the
  // default tuning, and id 1 carries named's waterlogs_at 10, evaporates 5, tick_rate 3 and washes
  // false.
  auto t = solver::Tunings::of(f);
  EXPECT_FALSE(t.present(0));
  EXPECT_TRUE(t.present(1));
  EXPECT_EQ(t.get(1), (solver::Tuning{10, 5, 3, false}));
  EXPECT_FALSE(t.present(2));
  EXPECT_EQ(t.get(2), solver::Tuning{});
  EXPECT_TRUE(t.present(3));
  EXPECT_FALSE(t.present(4));
  // Past the table: defaults, never present.
  EXPECT_EQ(t.get(99), (solver::Tuning{14, 0, 1, true}));
  EXPECT_FALSE(t.present(99));
}

TEST(Fluids, TuningsWithoutRealFluidsHaveNoPresentIdAndUniformHasAll) {
  Fluids f;
  ASSERT_TRUE(f.register_placeholder("m:ghost"));
  auto none = solver::Tunings::of(f);
  auto all = solver::Tunings::uniform(solver::Tuning{});
  // uniform marks all 16 ids present, id 0 included, each with the given tuning.
  for (std::size_t id = 0; id < 16; ++id) {
    EXPECT_FALSE(none.present(id));
    EXPECT_TRUE(all.present(id));
    EXPECT_EQ(all.get(id), solver::Tuning{});
  }
}

}  // namespace
}  // namespace vossik_core::fluid
