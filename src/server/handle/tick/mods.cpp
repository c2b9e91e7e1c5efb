// The script phase: the mods' turns that no player action triggered, then the work their
// hooks queued and may not do inside a hook. The random-tick blocks are picked first, so the
// world is lent once for the random-tick, join, move and tick hooks; the transfers, slot
// selections, abilities and doomed instances run with the world back in the tick's hands. The
// domain lists and a destroyed instance's rows are written by the save, with the moment they
// belong to.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "core/domain.hpp"
#include "core/log.hpp"
#include "core/tick.hpp"
#include "server/handle/domain_tick.hpp"
#include "server/handle/log_target.hpp"
#include "server/handle/tick/mods_turn.hpp"
#include "server/lease/lease.hpp"

namespace vossik_server::handle {
namespace {

namespace log = vossik_core::log;
namespace vm = vossik_core::script::vm;
namespace endpoint = transport::endpoint;
using vossik_core::coords::BlockPos;
using vossik_core::coords::ChunkPos;
using vossik_core::identity::PlayerUuid;

using vossik_core::domain::OVERWORLD;

void log_mod_failures(const vm::Failures& failures, std::string_view line) {
  for (const auto& [mod_id, error] : failures) {
    log::error(TARGET, fmt::format(fmt::runtime(line), error.message()), {{"mod_id", mod_id}});
  }
}

// The hooks that run while the world is lent, in their order.
void run_lent_hooks(TickEnv& env, const std::vector<vm::RandomTickEvent>& random_ticks) {
  world::Generator& source = *env.source;
  for (const vm::RandomTickEvent& event : random_ticks) {
    log_mod_failures(source.random_tick(event).failures, "mod disabled after a random_tick failure: {}");
  }
  for (const vm::JoinEvent& event : env.joined) {
    log_mod_failures(source.player_join(event).failures, "mod disabled after an on_player_join failure: {}");
  }
  for (const BlockMove& move : env.block_moves) {
    // A player who left since the move was counted hears nothing.
    if (!env.shared->player_chunk(move.player)) continue;
    vm::MoveEvent event{move.player, move.domain, move.to.x, move.to.y, move.to.z, move.from};
    log_mod_failures(source.player_move(event).failures, "mod disabled after an on_player_move failure: {}");
  }
  log_mod_failures(source.tick(1), "mod disabled after a tick failure: {}");
}

}  // namespace

namespace {

const std::string& form_key(const OpenDialog& dialog) { return dialog.form; }
const std::string& form_key(const std::string& form) { return form; }

// Gives the client of the player's current session the dialogs it lacks, counting what waits
// for it as held: a close of each form it holds that is no longer open, and the kept encoding of
// each open one whose tree it does not hold (an update of a form it holds, a show of one it does
// not: the outbox sends each as what the client holds when it takes it). A dialog is offered
// only once the outbox has room for it, so a client that takes nothing costs a look at its
// outbox a tick. False when some did not fit: they are tried again on the next tick.
bool give_dialogs(TickEnv& env, const PlayerUuid& player) {
  namespace proto = vossik_core::proto;
  endpoint::DialogsHeld held = env.shared->dialogs_held(player);
  const std::vector<OpenDialog> open = env.screens->open_dialogs(player);  // by form
  const auto is_open = [&](const std::string& form) {
    return std::binary_search(open.begin(), open.end(), form,
                              [](const auto& a, const auto& b) { return form_key(a) < form_key(b); });
  };
  // Closes are never refused, and each goes on its own, as a mod's close does.
  for (const auto& [form, revision] : held.forms) {
    if (is_open(form)) continue;
    static_cast<void>(env.shared->push_entity_messages(player, proto::ServerMessage{proto::server::CloseDialog{form}}));
  }
  bool all = true;
  for (const OpenDialog& dialog : open) {
    const auto it = held.forms.find(dialog.form);
    if (it != held.forms.end() && it->second == dialog.revision) continue;
    const std::size_t size = dialog.encoding->size();
    if (size > held.room) {
      all = false;
      continue;
    }
    // To the client `held` describes only: one that took over meanwhile is told on the next tick.
    const auto outcome =
        env.shared
            ->offer_dialog(player, dialog.form, it != held.forms.end(), dialog.encoding, dialog.revision, held.session)
            .outcome;
    if (outcome == endpoint::Offer::Outcome::Full) {
      all = false;
    } else if (outcome == endpoint::Offer::Outcome::Queued) {
      held.room -= std::min(held.room, size);
    }
  }
  return all;
}

}  // namespace

void tell_resumed(TickEnv& env) {
  // Each player to give dialogs to, and whether it took over just now (not a retry).
  std::vector<std::pair<PlayerUuid, bool>> resumed;
  {
    const auto& table = env.shared->player_table();
    std::lock_guard lock(table->mutex);
    for (auto& [player, sim] : table->records) {
      const bool owed = std::exchange(sim.dialogs_owed, false);
      const bool now = std::exchange(sim.resumed, false);
      if (now || owed) resumed.emplace_back(player, now);
    }
  }
  std::vector<PlayerUuid> again;
  for (const auto& [player, now] : resumed) {
    if (now) {
      // The slot the newer client selected last; a mod's selection still owed is newer. Told
      // once: a retry would undo a mod's selection sent since.
      const std::size_t slot = std::min<std::size_t>(env.shared->selected_slot(player), UINT16_MAX);
      env.owed_selections.try_emplace(player, static_cast<std::uint16_t>(slot));
    }
    if (env.screens && !give_dialogs(env, player)) again.push_back(player);
  }
  if (again.empty()) return;
  const auto& table = env.shared->player_table();
  std::lock_guard lock(table->mutex);
  for (const PlayerUuid& player : again) {
    if (auto it = table->records.find(player); it != table->records.end()) it->second.dialogs_owed = true;
  }
}

void send_selections(TickEnv& env) {
  if (env.entity_access) {
    for (const auto& [player, slot] : env.entity_access->take_selections()) {
      env.owed_selections.insert_or_assign(player, slot);
    }
  }
  for (auto it = env.owed_selections.begin(); it != env.owed_selections.end();) {
    vossik_core::proto::ServerMessage message{vossik_core::proto::server::SlotSelected{it->second}};
    const auto outcome =
        env.shared->offer_entity_messages(it->first, std::span<vossik_core::proto::ServerMessage>(&message, 1)).outcome;
    // Refused for the outbox's bytes: tried again on the next tick, the latest selection only.
    if (outcome == endpoint::Offer::Outcome::Full) {
      ++it;
    } else {
      it = env.owed_selections.erase(it);
    }
  }
}

namespace {

void destroy_doomed_instances(TickEnv& env, world::World& world) {
  if (!env.domain_access) return;
  const CountOccupants count = [&env](std::string_view domain) {
    Occupants inside;
    inside.bodies = env.population->read()->occupants(domain);
    inside.players = env.shared->players_in(domain);
    return inside;
  };
  const Destroyed destroyed = destroy_doomed(world, *env.domain_access, count);
  if (destroyed.removed.empty()) return;
  // What the tick keeps of a destroyed domain goes with it; its stored rows go with the save,
  // which runs at the end of this tick.
  if (env.population) {
    auto population = env.population->write();
    for (const std::string& id : destroyed.removed) population->forget_domain_chunks(id);
  }
  if (env.ponds) {
    auto ponds = env.ponds->write();
    for (const std::string& id : destroyed.removed) ponds->forget(id);
  }
  if (env.lights) {
    auto lights = env.lights->write();
    for (const std::string& id : destroyed.removed) lights->forget(id);
  }
  // A stamp in progress there would write into an instance made again under the same id.
  if (env.stamps) {
    std::size_t stamps = 0;
    for (const std::string& id : destroyed.removed) stamps += env.stamps->drop_domain(id);
    if (stamps != 0) env.phases.count(phase::MODS, "stamps into destroyed instances", stamps);
  }
  env.save_owed = true;
}

}  // namespace

std::vector<vm::RandomTickEvent> collect_random_ticks(const world::World& world,
                                                      const std::set<vossik_core::material::MaterialId>& materials,
                                                      std::uint64_t n) {
  std::vector<vm::RandomTickEvent> out;
  if (materials.empty()) return out;
  const auto space = world.spaces().find(OVERWORLD);
  if (space == world.spaces().end()) return out;
  // The lowest RANDOM_TICK_CHUNKS positions in (x, y, z) order, with their chunks, taken
  // straight from the resident map: only those are put in order.
  using Resident = std::pair<ChunkPos, const vossik_core::chunk::Chunk*>;
  std::vector<Resident> chunks;
  chunks.reserve(space->second.resident_chunks.size());
  for (const auto& [pos, chunk] : space->second.resident_chunks) chunks.emplace_back(pos, &chunk);
  const auto lower = [](const Resident& a, const Resident& b) {
    return std::tie(a.first.x, a.first.y, a.first.z) < std::tie(b.first.x, b.first.y, b.first.z);
  };
  if (chunks.size() > RANDOM_TICK_CHUNKS) {
    std::ranges::nth_element(chunks, chunks.begin() + RANDOM_TICK_CHUNKS, lower);
    chunks.resize(RANDOM_TICK_CHUNKS);
  }
  std::ranges::sort(chunks, lower);
  for (const auto& [pos, chunk] : chunks) {
    const std::array<BlockPos, vossik_core::tick::random::PER_CHUNK> blocks =
        vossik_core::tick::random::cells(world.seed(), n, pos);
    for (const BlockPos& block : blocks) {
      const auto view = chunk->get_block(block);
      if (!view) continue;
      vossik_core::material::MaterialId material = vossik_core::material::AIR;
      if (const auto* whole = std::get_if<vossik_core::block::Whole>(&*view)) {
        material = whole->material;
      } else if (const auto* partial = std::get_if<vossik_core::block::Partial>(&*view)) {
        material = partial->material;
      } else {
        continue;  // mixed
      }
      if (material == vossik_core::material::AIR || !materials.contains(material)) continue;
      out.push_back({block.x, block.y, block.z, material});
    }
  }
  return out;
}

vossik_core::proto::AbilitiesDef effective_abilities(const std::optional<endpoint::Abilities>& abilities, bool op) {
  vossik_core::proto::AbilitiesDef def;
  if (!abilities) {
    def.fly = op;
    def.speed = 1;
    def.sprint = true;
    def.wind_sky = true;
    def.gravity = 1;
    return def;
  }
  const auto clamped = [](float value, float high) {
    return std::isfinite(value) ? std::clamp(value, 0.0F, high) : 1.0F;
  };
  def.fly = abilities->fly || (op && abilities->operator_fly);
  def.speed = clamped(abilities->speed, 16.0F);
  def.sprint = abilities->sprint;
  def.wind_sky = abilities->wind_sky;
  def.gravity = clamped(abilities->gravity, 4.0F);
  return def;
}

void send_abilities(TickEnv& env) {
  std::vector<std::pair<PlayerUuid, vossik_core::proto::AbilitiesDef>> due;
  {
    const auto& table = env.shared->player_table();
    std::lock_guard lock(table->mutex);
    for (auto& [player, sim] : table->records) {
      if (sim.abilities_sent) continue;
      sim.abilities_sent = true;
      due.emplace_back(player, effective_abilities(sim.abilities, env.shared->operators().contains(player)));
    }
  }
  std::vector<PlayerUuid> refused;
  for (const auto& [player, def] : due) {
    if (env.shared->push_entity_messages(player,
                                         vossik_core::proto::ServerMessage{vossik_core::proto::server::Abilities{def}})) {
      refused.push_back(player);
    }
  }
  if (refused.empty()) return;
  // Refused for the outbox's bytes: tried again on the next tick, as they are then.
  const auto& table = env.shared->player_table();
  std::lock_guard lock(table->mutex);
  for (const auto& player : refused) {
    if (auto it = table->records.find(player); it != table->records.end()) it->second.abilities_sent = false;
  }
}

void run_mods(TickEnv& env, world::World& world, std::uint64_t n) {
  const std::vector<vm::RandomTickEvent> random_ticks = collect_random_ticks(world, env.random_tick_materials, n);
  {
    lease::Loan loan(env.lease, world);
    run_lent_hooks(env, random_ticks);
  }
  if (env.entity_access) {
    const std::vector<ent::TransferRequest> transfers = env.entity_access->take_transfers();
    for (const ent::TransferRequest& request : transfers) apply_transfer(env, world, request);
  }
  tell_resumed(env);
  send_selections(env);
  send_abilities(env);
  destroy_doomed_instances(env, world);
  env.phases.mark(phase::MODS);
}

}  // namespace vossik_server::handle
