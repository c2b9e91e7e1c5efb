// g++ 12 may destroy a temporary twice when its full-expression holds co_await: nothing
// with a destructor is built inside a co_await expression here.
//
// What a mod registers while it loads reaches a player's client at login through the real
// server: its action, its setting (a choice's default counted from one on the wire), its font,
// picture and HUD script by content hash (the script registered as "./hud.lua", found as the
// file the index holds), and its inventory view and fixed main view in the player's inventory;
// the picture's hash register_picture answered is the one clients get.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/blake3.hpp"
#include "core/content.hpp"
#include "support/modded_server.hpp"

namespace {

using namespace vossik_test::e2e;
namespace content = vossik_core::content;

constexpr std::string_view PICTURE = "not really a png, but bytes all the same";

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string hex_of(std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  return vossik_core::blake3::to_hex(content::hash_bytes({data, bytes.size()}));
}

// The login tables and view contents one player receives, up to the mod's view.
struct Received {
  std::optional<proto::server::Settings> settings;
  std::optional<proto::server::Actions> actions;
  std::optional<proto::server::Fonts> fonts;
  std::optional<proto::server::Pictures> pictures;
  std::optional<proto::server::HudScripts> hud_scripts;
  std::map<std::string, std::size_t> view_slots;
};

asio::awaitable<std::optional<Received>> log_in_and_join(GameClient& client) {
  if (!(co_await client.open()) || !(co_await client.login("alice"))) co_return std::nullopt;
  const proto::ClientMessage join_world = proto::client::JoinWorld{};
  auto sending = client.send(join_world);
  if (!(co_await std::move(sending))) co_return std::nullopt;
  Received got;
  for (int i = 0; i < 10'000 && !got.view_slots.contains("armour:worn"); ++i) {
    auto reading = client.next();
    auto m = co_await std::move(reading);
    if (!m) co_return std::nullopt;
    if (auto* s = std::get_if<proto::server::Settings>(&*m)) got.settings = *s;
    if (auto* a = std::get_if<proto::server::Actions>(&*m)) got.actions = *a;
    if (auto* f = std::get_if<proto::server::Fonts>(&*m)) got.fonts = *f;
    if (auto* p = std::get_if<proto::server::Pictures>(&*m)) got.pictures = *p;
    if (auto* h = std::get_if<proto::server::HudScripts>(&*m)) got.hud_scripts = *h;
    if (auto* v = std::get_if<proto::server::ViewContents>(&*m)) got.view_slots[v->view] = v->slots.size();
  }
  co_return got;
}

TEST(Registrations, AModsViewsActionsSettingsAndFilesReachTheClientAtLogin) {
  TempDir dir;
  const auto mod = dir.path() / "mods" / "armour";
  write_file(mod / "textures" / "slot.png", PICTURE);
  write_file(mod / "fonts" / "display.ttf", "a font");
  write_file(mod / "hud.lua", "-- draws nothing\n");
  constexpr std::string_view init = R"(
    game.register_view{id = 'worn', slots = 4}
    game.set_main_slots(12)
    game.register_action{id = 'wave', description = 'Wave at people nearby', default_key = 'KeyJ'}
    game.register_setting{id = 'difficulty', options = {'gentle', 'ordinary', 'unfair'}, default = 1}
    game.register_font{id = 'display', file = 'fonts/display.ttf'}
    local hash = game.register_picture{file = 'textures/slot.png'}
    game.log('registered picture hash ' .. hash)
    game.register_hud_script{file = './hud.lua', reserve = 130.9}
  )";
  vossik_test::RunningServer run(
      vossik_test::config_with_mods(dir, {{"armour", init, "description = \"Worn things.\"\n"}}));
  auto& [server, addr, clients] = run;
  ASSERT_FALSE(addr.empty()) << "the server did not start";
  ASSERT_TRUE(server.wait_for("server running"));

  auto alice = clients.client(addr, 1);
  ASSERT_TRUE(alice);
  const auto result = clients.run(log_in_and_join(*alice), 120s);
  ASSERT_TRUE(result && *result) << "the login did not complete";
  const Received& got = **result;

  ASSERT_TRUE(got.settings);
  ASSERT_EQ(got.settings->settings.size(), 1u);
  EXPECT_EQ(got.settings->settings[0].id, "armour:difficulty");
  EXPECT_EQ(got.settings->settings[0].default_value, 2u) << "\"ordinary\" is the second option";
  ASSERT_TRUE(got.actions);
  ASSERT_EQ(got.actions->actions.size(), 1u);
  EXPECT_EQ(got.actions->actions[0], (proto::ActionDef{"armour:wave", "Wave at people nearby", "armour", "KeyJ"}));
  ASSERT_TRUE(got.fonts);
  ASSERT_EQ(got.fonts->fonts.size(), 1u);
  EXPECT_EQ(got.fonts->fonts[0].id, "armour:display");
  EXPECT_TRUE(got.fonts->fonts[0].hash);
  ASSERT_TRUE(got.pictures);
  std::optional<std::string> picture_hash;
  for (const auto& p : got.pictures->pictures) {
    if (p.id == "armour:textures/slot.png" && p.hash) picture_hash = vossik_core::blake3::to_hex(*p.hash);
  }
  EXPECT_EQ(picture_hash, hex_of(PICTURE));
  ASSERT_TRUE(got.hud_scripts);
  ASSERT_EQ(got.hud_scripts->scripts.size(), 1u);
  EXPECT_EQ(got.hud_scripts->scripts[0].reserve, 130u);
  ASSERT_TRUE(got.hud_scripts->scripts[0].hash) << "the HUD script travels although Lua files otherwise do not";
  EXPECT_EQ(vossik_core::blake3::to_hex(*got.hud_scripts->scripts[0].hash), hex_of("-- draws nothing\n"));
  EXPECT_EQ(server.count("HUD script is not in the mod directory"), 0u);
  EXPECT_EQ(got.view_slots.at("player:main"), 12u);
  EXPECT_EQ(got.view_slots.at("armour:worn"), 4u);

  EXPECT_TRUE(server.wait_for("inventory views registered"));

  // The hash the mod was answered (in the server's host and the generation worker's) is the
  // one the client fetches the file by. Both counts are of the whole log, read once the server
  // has ended: a line still on its way would otherwise fall between the two.
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0);
  EXPECT_GE(server.count("registered picture hash " + hex_of(PICTURE)), 1u);
  EXPECT_EQ(server.count("registered picture hash "), server.count("registered picture hash " + hex_of(PICTURE)));
}

}  // namespace
