/*
 * Checks that building settings from a configuration clamps both view radii to their bounds and
 * carries the other fields as written, with world options in byte order and the unset optionals
 * left empty.
 */
#include "server/handle/settings.hpp"

#include <gtest/gtest.h>

namespace vossik_server::handle {
namespace {

TEST(SettingsFromConfig, ViewDistancesAreClamped) {
  struct Case {
    std::uint8_t view, vertical, want_view, want_vertical;
  };
  // Each row holds the input view, input vertical, expected view and expected vertical; the last
  // two rows are in range and must come through unchanged.
  const Case cases[] = {{0, 0, 1, 1}, {33, 17, 32, 16}, {255, 255, 32, 16}, {32, 12, 32, 12}, {8, 16, 8, 16}};
  for (const Case& c : cases) {
    config::Config cfg;
    cfg.view_distance = c.view;
    cfg.vertical_view_distance = c.vertical;
    const Settings s = Settings::from_config(cfg);
    EXPECT_EQ(s.view_distance, c.want_view) << int(c.view);
    EXPECT_EQ(s.vertical_view_distance, c.want_vertical) << int(c.vertical);
  }
}

TEST(SettingsFromConfig, CarriesTheFileAsWritten) {
  config::Config cfg;
  // Uppercase B sorts before lowercase letters in byte order, so the expected order is B, a, z.
  cfg.world_options = {{"z:opt", "1"}, {"a:opt", "2"}, {"B:opt", "3"}};
  cfg.operators = {"x", "y"};
  // A list that is present but empty must stay present, as distinct from an absent one.
  cfg.enabled_mods = std::vector<std::string>{};
  cfg.seed = 9;
  cfg.max_players = 3;
  cfg.rcon = config::RconConfig{*config::SocketAddr::parse("127.0.0.2:5"), " token with spaces "};
  const Settings s = Settings::from_config(cfg);
  EXPECT_EQ(s.world_options,
            (std::vector<std::pair<std::string, std::string>>{{"B:opt", "3"}, {"a:opt", "2"}, {"z:opt", "1"}}));
  EXPECT_EQ(s.operators, cfg.operators);
  ASSERT_TRUE(s.enabled_mods.has_value());
  EXPECT_TRUE(s.enabled_mods->empty());
  EXPECT_EQ(s.seed, 9u);
  EXPECT_EQ(s.max_players, 3u);
  EXPECT_TRUE(s.extra_materials.empty());
  EXPECT_FALSE(s.cert_dir.has_value());
  EXPECT_FALSE(s.mods_path.has_value());
  ASSERT_TRUE(s.rcon.has_value());
  EXPECT_EQ(s.rcon->token, " token with spaces ");
  EXPECT_EQ(s.rcon->bind_addr.to_string(), "127.0.0.2:5");
}

}  // namespace
}  // namespace vossik_server::handle
