// The digging phase: every dig in progress, in player order, advanced by one tick. A dig
// aimed out of reach ends at once, before anything is read or made resident at its target;
// otherwise the phase finds what the dig works on and how hard it is, offers the dig to the
// mods on its first tick and when its first cells fall, and removes the cells that crumble
// now, paying them into the digger's inventory. Hooks run with the world lent to the lease
// and no lock of the tick held.
#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/block.hpp"
#include "core/dig/dig.hpp"
#include "core/inventory/stack.hpp"
#include "core/log.hpp"
#include "server/handle/log_target.hpp"
#include "server/handle/tick/acts.hpp"
#include "server/handle/tick/frame.hpp"

namespace vossik_server::handle {
namespace {

namespace log = vossik_core::log;
namespace endpoint = transport::endpoint;
namespace dig = vossik_core::dig;
using vossik_core::coords::BlockPos;
using vossik_core::coords::SubNodePos;
using vossik_core::identity::PlayerUuid;
using vossik_core::inventory::Stack;
using vossik_core::material::AIR;
using vossik_core::material::MaterialId;

constexpr std::string_view CANNOT_CARRY = "you cannot carry any more";
// The single-cell brush works against 2/27 of the cell material's hardness.
constexpr float CELL_SHARE = 0.074074075F;
constexpr float LEAST_CELL_HARDNESS = 0.0000074074073F;

// Worker for one digging phase, built once and reused for every entry. It holds references only:
// the tick environment, the world, the shared state and the whole-material set.
class Digging {
 public:
  // wholes_ is taken from shared_, which is declared, and so initialised, before it.
  Digging(TickEnv& env, world::World& world)
      : env_(env), world_(world), shared_(*env.shared), wholes_(shared_.whole_materials()) {}

  void run(const endpoint::DigEntry& entry);

 private:
  [[nodiscard]] bool is_whole(MaterialId m) const { return wholes_.contains(m); }
  // Neither air nor a whole material: what the block brush digs.
  [[nodiscard]] bool diggable(MaterialId m) const { return m != AIR && !is_whole(m); }
  // Setting DigCancel is how every early exit in run ends a dig; the entry is gone from
  // digs_in_progress afterwards.
  void stop(const PlayerUuid& player) { shared_.set_dig(player, endpoint::DigCancel{}); }
  // Nothing when the target's chunk cannot be had, air when the cell reads as empty; run stops the
  // dig in both cases.
  [[nodiscard]] std::optional<MaterialId> target_material(const std::string& domain, SubNodePos target);
  [[nodiscard]] float hardness(const std::string& domain, BlockPos block, std::uint8_t brush, MaterialId material);
  vossik_core::script::vm::HookOutcome hook(std::string_view event, std::string_view list,
                                            const vossik_core::script::vm::DigEvent& dig);
  [[nodiscard]] std::vector<world::Edit> bite(const PlayerUuid& player, const std::string& domain, SubNodePos target,
                                              std::uint8_t brush, MaterialId material, std::uint32_t n);

  TickEnv& env_;
  world::World& world_;
  endpoint::Shared& shared_;
  const endpoint::WholeMaterials& wholes_;
};

// The chunk comes through world_.chunk with the tick's source, so a target in a chunk not yet
// resident may be produced here; run checks reach first so that far targets never get this far.
std::optional<MaterialId> Digging::target_material(const std::string& domain, SubNodePos target) {
  auto chunk = world_.chunk(domain, target.chunk(), *env_.source);
  if (!chunk) return std::nullopt;
  return chunk->get().get_subnode(target).value_or(AIR);
}

// Chooses by brush. The cell brush scales the per-material table value by CELL_SHARE, so a table
// hardness of 2.7 gives 2.7 × 0.074074075 ≈ 0.2. The whole brush rates a whole block of the
// material. The block brush rates the block's actual cells.
float Digging::hardness(const std::string& domain, BlockPos block, std::uint8_t brush, MaterialId material) {
  if (brush == dig::BRUSH_SUBNODE) {
    const auto& table = shared_.dig_tables().hardness;
    auto it = table.find(material);
    const float f = it == table.end() ? endpoint::DEFAULT_HARDNESS : it->second.hardness;
    // A NaN, infinite or too-small table value falls back to LEAST_CELL_HARDNESS, so the dig never
    // works against zero or a non-number.
    return std::isfinite(f) && f > endpoint::MIN_HARDNESS ? f * CELL_SHARE : LEAST_CELL_HARDNESS;
  }
  if (brush == dig::BRUSH_WHOLE) return shared_.block_hardness_of(vossik_core::block::Whole{material});
  // If the block cannot be read, the default-constructed Mixed is what gets rated.
  vossik_core::block::Mixed mixed;
  if (auto cells = world_.block_cells(domain, block, *env_.source)) {
    mixed.cells = *cells;
    // Whole-material cells become air before rating, since the block brush never digs them (see
    // diggable).
    for (MaterialId& c : mixed.cells) {
      if (is_whole(c)) c = AIR;
    }
  }
  return shared_.block_hardness_of(mixed);
}

vossik_core::script::vm::HookOutcome Digging::hook(std::string_view event, std::string_view list,
                                                   const vossik_core::script::vm::DigEvent& dig) {
  // The loan lends world_ to the lease for exactly the hook call and ends when this function
  // returns.
  lease::Loan loan(env_.lease, world_);
  return env_.source->dig(event, list, dig);
}

std::vector<world::Edit> Digging::bite(const PlayerUuid& player, const std::string& domain, SubNodePos target,
                                       std::uint8_t brush, MaterialId material, std::uint32_t n) {
  // n is ignored by the cell brush: it removes only the target cell, and run passes at most that
  // one cell's worth.
  const BlockPos block = target.block();
  std::vector<world::Edit> edits;
  if (brush == dig::BRUSH_SUBNODE) {
    edits.emplace_back(world::edit::Cell{target, AIR});
    return edits;
  }
  auto cells = world_.block_cells(domain, block, *env_.source);
  // An unreadable block yields no edits, so nothing is removed or paid this tick.
  if (!cells) return edits;
  if (brush == dig::BRUSH_WHOLE) {
    bool alone = true;
    // The whole brush checks whether the block holds only air and the dug material. If so, one
    // Block edit clears it. Otherwise each cell of the material becomes air and the other cells
    // stay; 20 log cells beside 7 dirt give 20 Cell edits.
    for (MaterialId c : *cells) alone = alone && (c == AIR || c == material);
    if (alone) {
      edits.emplace_back(world::edit::Block{block, AIR});
      return edits;
    }
    for (std::uint8_t i = 0; i < 27; ++i) {
      if ((*cells)[i] == material) edits.emplace_back(world::edit::Cell{block.cell_at(i), AIR});
    }
    return edits;
  }
  // Vector from the block's centre to the player's eye, in blocks, which steers the crumble order;
  // it points straight up when the player has no eye. The eye is in cells of its chunk, so x =
  // chunk×16 + eye/3 − (block + 0.5). For example, chunk 0, eye 1.5 and block 2 give −2.0.
  std::array<double, 3> look{0.0, 1.0, 0.0};
  if (auto eye = shared_.player_eye(player)) {
    const std::array<std::int32_t, 3> chunk{eye->chunk.x, eye->chunk.y, eye->chunk.z};
    const std::array<std::int32_t, 3> at{block.x, block.y, block.z};
    for (std::size_t a = 0; a < 3; ++a) {
      look[a] = static_cast<double>(chunk[a]) * 16.0 + static_cast<double>(eye->eye[a]) / 3.0 -
                (static_cast<double>(at[a]) + 0.5);
    }
  }
  // The order depends only on seed, block and look, so it is the same every tick. Cells already
  // dug earlier in it are air and are skipped, so each tick takes the next n still standing.
  for (std::uint8_t i : dig::crumble_order(world_.seed(), block, look)) {
    if (edits.size() >= n) break;
    if (diggable((*cells)[i])) edits.emplace_back(world::edit::Cell{block.cell_at(i), AIR});
  }
  return edits;
}

void Digging::run(const endpoint::DigEntry& entry) {
  const PlayerUuid& player = entry.player;
  const SubNodePos target = entry.target;
  const BlockPos block = target.block();
  std::uint8_t brush = entry.brush;
  if (!acts::has_body(env_, player, "dig step")) return;
  std::string domain = shared_.player_domain(player);

  // Reach first: a dig out of reach makes nothing resident at its target.
  if (!acts::in_reach(shared_.player_eye(player), target)) {
    stop(player);
    shared_.tell(player, std::string(acts::TOO_FAR));
    return;
  }

  // On a dig's first tick, a target of a whole material switches to the whole brush, both here and
  // in the shared entry, so later ticks keep it.
  if (entry.fresh && brush != dig::BRUSH_WHOLE) {
    if (auto m = target_material(domain, target); m && is_whole(*m)) {
      brush = dig::BRUSH_WHOLE;
      shared_.make_dig_whole(player);
    }
  }

  MaterialId material = AIR;
  std::uint32_t count = 1;
  // For the block brush, material is the first diggable cell in index order and count is the
  // number of diggable cells. A block of only air and whole cells stops silently, with no notice.
  if (brush == dig::BRUSH_BLOCK) {
    auto cells = world_.block_cells(domain, block, *env_.source);
    if (!cells) return stop(player);
    count = 0;
    for (MaterialId c : *cells) {
      if (!diggable(c)) continue;
      if (material == AIR) material = c;
      ++count;
    }
    if (count == 0) return stop(player);
  } else {
    auto m = target_material(domain, target);
    if (!m || *m == AIR) return stop(player);
    material = *m;
  }
  // Hardness is read before the hooks run, from the block as it stands now.
  const float hard = hardness(domain, block, brush, material);

  const vossik_core::script::vm::DigEvent event{player, domain, target.x, target.y, target.z, material, brush};
  if (entry.fresh) {
    // The start hook runs only on a dig's first tick. Hook failures are logged but do not end the
    // dig; only a refusal (proceed false) does, and the reason, if any, is passed to tell_reason.
    const auto outcome = hook("on_dig_start", "vossik.dig_starters", event);
    acts::log_failures("on_dig_start", outcome.failures, false);
    if (!outcome.proceed) {
      stop(player);
      acts::tell_reason(env_, player, outcome.reason);
      return;
    }
  }

  // The shared state accumulates progress. No step, or no cells crumbling yet, just waits for the
  // next tick.
  const auto step = shared_.advance_dig(player, count, material, hard);
  if (!step || step->crumbled == 0) return;

  // The completion hook runs once, at the first tick that brings cells down; the drops it returns
  // are stored on the dig in the shared state.
  if (step->first) {
    const auto outcome = hook("on_dig_complete", "vossik.diggers", event);
    acts::log_failures("on_dig_complete", outcome.failures, false);
    if (!outcome.proceed) {
      stop(player);
      acts::tell_reason(env_, player, outcome.reason);
      return;
    }
    shared_.set_dig_drops(player, outcome.drops);
  }

  const std::vector<world::Edit> edits = bite(player, domain, target, brush, material, step->crumbled);
  // A whole dig pays one block's worth of units of the material, however many edits it takes.
  const Stack whole_drop{material, vossik_core::inventory::UNITS_PER_BLOCK, std::nullopt, std::nullopt, std::nullopt};

  // With main slots set, the payment is checked before any edit. The expected stacks are one unit
  // per dug cell, counted by material from the block as it was, or the single whole drop. If they
  // cannot be carried, the dig stops and the block is left as it was.
  if (shared_.main_slots) {
    std::vector<Stack> expected;
    if (brush == dig::BRUSH_WHOLE) {
      expected.push_back(whole_drop);
    } else {
      vossik_core::block::Cells before{};
      if (auto cells = world_.block_cells(domain, block, *env_.source)) before = *cells;
      std::map<MaterialId, std::uint32_t> units;
      for (const world::Edit& edit : edits) {
        // Only the whole brush makes Block edits, so every edit reaching this branch is a Cell.
        const auto& cell = std::get<world::edit::Cell>(edit);
        const MaterialId m = before[cell.pos.cell_index()];
        if (m != AIR) ++units[m];
      }
      for (const auto& [m, n] : units) expected.push_back(Stack{m, n, std::nullopt, std::nullopt, std::nullopt});
    }
    if (!shared_.can_carry(player, shared_.would_yield(player, expected))) {
      stop(player);
      shared_.tell(player, std::string(CANNOT_CARRY));
      return;
    }
  }

  // The domain is read again after the hooks, so the edits go to the player's domain as it is now.
  domain = shared_.player_domain(player);
  bool paid_whole = false;
  // Each edit is applied on its own; one that fails is logged and skipped, and it earns nothing.
  // Other brushes pay what apply reports as removed. The whole brush pays whole_drop on its first
  // applied edit only.
  for (const world::Edit& edit : edits) {
    auto applied = world_.apply(domain, edit, *env_.source);
    if (!applied) {
      log::debug(TARGET, fmt::format("a dig bite would not apply: {}", applied.error().message()),
                 {{"actor", player.short_hex()}});
      continue;
    }
    std::vector<Stack> drops;
    if (brush != dig::BRUSH_WHOLE) {
      drops = std::move(applied->removed);
    } else if (!paid_whole) {
      drops.push_back(whole_drop);
      paid_whole = true;
    }
    shared_.credit(player, shared_.yield_of(player, std::move(drops)));
    acts::note_written(env_, domain, edit, player);
  }

  // A finished dig stops only after its last cells are removed and paid for.
  if (step->finished) stop(player);
}

}  // namespace

// Digs run in the order digs_in_progress returns them; the phase is marked even when there are
// none.
void run_digging(TickEnv& env, world::World& world) {
  Digging digging(env, world);
  for (const auto& entry : env.shared->digs_in_progress()) digging.run(entry);
  env.phases.mark(phase::DIGGING);
}

}  // namespace vossik_server::handle
