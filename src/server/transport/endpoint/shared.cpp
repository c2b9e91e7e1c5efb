/*
 * Builds the shared record from one Startup and routes session events across its parts. The
 * constructor moves each Startup field into its matching base or member, building the tool table
 * once and handing the same pointer to both inventories and digs. Session hooks fan out to the
 * parts: leaving forgets every per-player store, opening sets up the outbox, and closing drops
 * per-session HUD and weather state before the outbox and logs what was lost.
 */
#include "server/transport/endpoint/shared.hpp"

#include "core/log.hpp"
#include "server/transport/endpoint/log_target.hpp"

#include <utility>

namespace vossik_server::transport::endpoint {

namespace {
// Moves the tools and default tool out of the Startup, so it must run only once per construction;
// later reads of those fields see moved-from values.
std::shared_ptr<const ToolTable> make_tool_table(Startup& s) {
  return std::make_shared<const ToolTable>(ToolTable{std::move(s.tools), std::move(s.default_tool)});
}
}  // namespace

Startup::Startup() = default;
Startup::Startup(Startup&&) = default;
Startup& Startup::operator=(Startup&&) = default;
Startup::~Startup() = default;

Shared::Shared(Startup s) : Shared(std::move(s), nullptr) {}

// The null passed by the delegating constructor is replaced inside the Inventories argument, and
// Digs, a later base, then reads the filled pointer; this holds because bases are built in the
// order Shared lists them.
Shared::Shared(Startup s, std::shared_ptr<const ToolTable> tools)
    : Players(std::move(s.operators), std::move(s.control), s.max_players), Messages(std::move(s.material_map)),
      InputQueues(std::move(s.action_defs), std::move(s.whole_materials)),
      Inventories(InventoryTables{s.main_slots, std::move(s.view_defs), std::move(s.item_materials), s.slot_grain,
                                  material_map()},
                  tools = make_tool_table(s), player_table()),
      Digs(std::move(s.dig_tables), tools, player_table()), Presentation(), Weather(std::move(s.sky_book), s.seed),
      identities(std::move(s.identities)), allowlist(std::move(s.allowlist)), mods(std::move(s.mods)),
      materials(std::move(s.materials)), tool_defs(std::move(s.tool_defs)), fluid_defs(std::move(s.fluid_defs)),
      setting_defs(std::move(s.setting_defs)), sound_defs(std::move(s.sound_defs)), pictures(std::move(s.pictures)),
      fonts(std::move(s.fonts)), models(std::move(s.models)), theme(std::move(s.theme)),
      hud_scripts(std::move(s.hud_scripts)), sound_bindings(std::move(s.sound_bindings)),
      content_index(std::move(s.content_index)), main_slots(s.main_slots), cloud_layer(std::move(s.cloud_layer)),
      cert_fingerprint(s.cert_fingerprint), seed(s.seed), mod_set_hash(s.mod_set_hash), day_tick(s.day_tick),
      day_length(s.day_length), slot_grain(s.slot_grain), view_radius(s.view_radius),
      vertical_view_radius(s.vertical_view_radius), billboards(std::move(s.billboards)),
      whole_without_sweep(std::move(s.whole_without_sweep)) {
  require_sessions();
}

void Shared::forget_leftovers(const vossik_core::identity::PlayerUuid& player) {
  forget_outbox(player);
  forget_hud_values(player);
  forget_sky_modifier(player);
  forget_precipitation(player);
  forget_rainbow(player);
  forget_clouds(player);
  forget_particles(player);
  forget_badges(player);
  release_all_light(player);
}

void Shared::open_session(const vossik_core::identity::PlayerUuid& player, std::uint64_t session, bool resumed) {
  open_outbox(player, session);
  if (resumed) mark_inventory_dirty(player);
}

void Shared::close_session(const vossik_core::identity::PlayerUuid& player, std::uint64_t session) {
  forget_hud_session(player, session);
  forget_weather_session(player, session);
  // Returns early when the closed session was not the current one, so only the end of the current
  // session is logged; the totals read next already exclude what was just dropped.
  const Closed closed = close_outbox(player, session);
  if (!closed.current) return;
  const Held held = held_outboxes();
  vossik_core::log::info(TARGET, "player session ended",
                         {{"uuid", player.short_hex()},
                          {"dropped_bytes", closed.bytes},
                          {"dropped_messages", closed.messages},
                          {"sessions", held.sessions},
                          {"outboxes", held.outboxes},
                          {"outbox_bytes", held.bytes}});
}

}  // namespace vossik_server::transport::endpoint
