#include "core/inventory/slots.hpp"

#include <gtest/gtest.h>

namespace vossik_core::inventory::slots {
namespace {

TEST(Slots, ANewInventoryHasTheMainViewThenTheRegisteredOnes) {
  auto s = Slots::for_player_sized(std::nullopt, {ViewDef{"m:belt", 4}, ViewDef{"player:main", 5}});
  ASSERT_EQ(s.views.size(), 2u);
  EXPECT_EQ(s.views[0], View::empty("player:main", 28));
  EXPECT_EQ(s.views[1], View::empty("m:belt", 4));
  EXPECT_FALSE(s.main_fixed);
  EXPECT_FALSE(s.held);
  EXPECT_EQ(s.grain, 1u);
  EXPECT_TRUE(s.items.empty());

  auto fixed = Slots::for_player_sized(9, {});
  EXPECT_EQ(fixed.views[0].slots.size(), 9u);
  EXPECT_TRUE(fixed.main_fixed);
  EXPECT_EQ(fixed.view("m:belt"), nullptr);
  EXPECT_EQ(fixed.view("player:main"), &fixed.views[0]);
}

}  // namespace
}  // namespace vossik_core::inventory::slots
