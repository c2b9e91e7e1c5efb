/*
 * Digs keeps each player's dig and its yield in that player's PlayerTable record, and reads or
 * changes them only under that table's mutex. set_dig starts, moves or ends a dig from the
 * player's selected tool. advance_dig moves the dig one tick at a speed looked up for each
 * material, and dig_progress and digs_in_progress report on it. pay turns removed stacks into
 * drops, either against the recorded Yield (yield_of) or against a copy of it (would_yield).
 * tables_ is const, so it is read without the lock.
 */
#include "server/transport/endpoint/digs.hpp"

#include "core/log.hpp"
#include "server/transport/endpoint/log_target.hpp"

#include <cmath>

namespace vossik_server::transport::endpoint {

using vossik_core::identity::PlayerUuid;
using vossik_core::inventory::Stack;

namespace {

// Any hardness that is not finite, or not above MIN_HARDNESS, becomes MIN_HARDNESS, so the
// divisions by h below never divide by zero or by a negative. A table hardness of 0 reads as
// 0.0001.
float clamp_hardness(float h) { return std::isfinite(h) && h > MIN_HARDNESS ? h : MIN_HARDNESS; }
}  // namespace

// A null tool table is replaced by an empty one, so every later tools_->resolve call has an object
// to run on.
Digs::Digs(DigTables tables, std::shared_ptr<const ToolTable> tools, std::shared_ptr<PlayerTable> players)
    : tables_(std::move(tables)), tools_(tools ? std::move(tools) : std::make_shared<const ToolTable>()),
      players_(std::move(players)) {}

// A player with no record is ignored. A DigCancel, or a DigStart whose selected tool does not
// resolve, ends the dig and clears its yield, so nothing owed carries into a later dig.
void Digs::set_dig(const PlayerUuid& player, const DigRequest& request) {
  std::lock_guard lock(players_->mutex);
  auto it = players_->records.find(player);
  if (it == players_->records.end()) return;
  PlayerSim& sim = it->second;
  const auto* start = std::get_if<DigStart>(&request);
  const vossik_core::script::vm::Tool* tool = start ? tools_->resolve(sim.selected_tool) : nullptr;
  if (!tool) {
    sim.dig.reset();
    sim.dig_yield = {};
    return;
  }
  // The tool's brush becomes the dig's mode, both for a new dig and for a retarget.
  const std::uint8_t brush = brush_of(*tool);
  if (!sim.dig) {
    // A new dig starts with no tick counted and no cell off, which digs_in_progress reports as
    // fresh, and with an empty yield.
    sim.dig = vossik_core::dig::Dig{start->target, 0, 0, 0, 1, brush};
    sim.dig_yield = {};
    return;
  }
  // retarget decides whether the dig starts over. When it answers true, the owed remainder goes
  // with the yield. A target it keeps (in the tests the same cell, or the same block for a whole
  // dig) leaves both as they were.
  if (sim.dig->retarget(start->target, brush)) sim.dig_yield = {};
}

void Digs::make_dig_whole(const PlayerUuid& player) {
  std::lock_guard lock(players_->mutex);
  auto it = players_->records.find(player);
  // Without a record or a dig this does nothing.
  if (it != players_->records.end() && it->second.dig) it->second.dig->mode = vossik_core::dig::BRUSH_WHOLE;
}

std::optional<DigStep> Digs::advance_dig(const PlayerUuid& player, std::uint32_t cells,
                                         vossik_core::material::MaterialId material, float hardness) {
  std::lock_guard lock(players_->mutex);
  auto it = players_->records.find(player);
  if (it == players_->records.end()) return std::nullopt;
  PlayerSim& sim = it->second;
  // The tool is resolved on every tick, so changing the selected tool changes the speed. The
  // tool's own speed is the default, and a tool_speeds entry for this material replaces it; for
  // example, the pick's 2 becomes 0.5 on ore.
  const vossik_core::script::vm::Tool* tool = tools_->resolve(sim.selected_tool);
  if (!tool || !sim.dig) return std::nullopt;
  float speed = tool->speed;
  if (auto speeds = tables_.tool_speeds.find(tool->id); speeds != tables_.tool_speeds.end()) {
    if (auto s = speeds->second.find(material); s != speeds->second.end()) speed = s->second;
  }
  vossik_core::dig::Dig& dig = *sim.dig;
  // crumbled is taken before the step so the first step can be told apart: first holds only when
  // this tick took cells and none had come off before.
  const std::uint32_t before = dig.crumbled;
  const std::uint32_t n = dig.advance(cells, hardness, speed);
  // finished needs a nonzero cell count as well as crumbled reaching it. In the tests, 27 cells at
  // hardness 1 and speed 2 come off as 2 on the first of ten ticks and 3 on the last.
  return DigStep{n, dig.cells != 0 && dig.crumbled >= dig.cells, n != 0 && before == 0};
}

std::optional<vossik_core::proto::ServerMessage> Digs::dig_progress(const PlayerUuid& player) const {
  std::lock_guard lock(players_->mutex);
  auto it = players_->records.find(player);
  if (it == players_->records.end() || !it->second.dig) return std::nullopt;
  const vossik_core::dig::Dig& dig = *it->second.dig;
  // When done is not below ticks the answer is exactly 1.0 and no division happens. 9 of 10 ticks
  // read 0.9.
  const float progress = dig.done < dig.ticks ? static_cast<float>(dig.done) / static_cast<float>(dig.ticks) : 1.0F;
  return vossik_core::proto::server::DigProgress{dig.target, progress};
}

std::vector<DigEntry> Digs::digs_in_progress() const {
  std::lock_guard lock(players_->mutex);
  std::vector<DigEntry> out;
  for (const auto& [uuid, sim] : players_->records) {
    if (!sim.dig) continue;
    // fresh means no tick counted and no cell off yet. The dig's mode is reported as the entry's
    // brush.
    out.push_back(DigEntry{uuid, sim.dig->target, sim.dig->mode, sim.dig->done == 0 && sim.dig->crumbled == 0});
  }
  return out;
}

void Digs::set_dig_drops(const PlayerUuid& player,
                         const std::optional<std::vector<std::pair<std::string, std::uint32_t>>>& drops) {
  // Names are resolved against the const tables_ before the lock is taken, so the warning is
  // logged without holding the player table. An unset list stays unset, which restores the block's
  // own rule.
  std::optional<std::vector<vossik_core::dig::drops::Drop>> resolved;
  if (drops) {
    resolved.emplace();
    for (const auto& [block, units] : *drops) {
      auto id = tables_.block_ids.find(block);
      if (id == tables_.block_ids.end()) {
        vossik_core::log::warn(TARGET, "a dig hook's `drops` names a block nobody registered; left out",
                               {{"block", block}});
        continue;
      }
      resolved->emplace_back(id->second, units);
    }
  }
  std::lock_guard lock(players_->mutex);
  auto it = players_->records.find(player);
  if (it == players_->records.end()) return;
  // Only the drops override is replaced; whatever else the yield records, such as what is owed,
  // stays.
  it->second.dig_yield.drops = std::move(resolved);
}

std::vector<Stack> Digs::pay(vossik_core::dig::drops::Yield& yield, std::vector<Stack> removed) const {
  std::vector<Stack> earned;
  for (const Stack& s : removed) {
    auto registered = tables_.block_drops.find(s.material);
    // A material with no drops rule passes nullptr, and in the tests it then pays itself. earn can
    // leave a fractional remainder in the yield: 9 of 27 ore cells at 10 gems a block pay 3 and
    // owe a third.
    auto got = yield.earn(s.material, s.units, registered == tables_.block_drops.end() ? nullptr : &registered->second);
    earned.insert(earned.end(), got.begin(), got.end());
  }
  // The stacks earned from every removed material are merged by consolidate before they are
  // returned.
  return vossik_core::inventory::consolidate(std::span<const Stack>(earned));
}

std::vector<Stack> Digs::would_yield(const PlayerUuid& player, const std::vector<Stack>& removed) const {
  vossik_core::dig::drops::Yield copy;
  {
    std::lock_guard lock(players_->mutex);
    auto it = players_->records.find(player);
    if (it == players_->records.end()) return removed;
    // The yield is copied under the lock and paid outside it, so the recorded yield and its owed
    // remainder stay untouched. Without a record, the removed stacks come back unchanged.
    copy = it->second.dig_yield;
  }
  return pay(copy, removed);
}

std::vector<Stack> Digs::yield_of(const PlayerUuid& player, std::vector<Stack> removed) {
  std::lock_guard lock(players_->mutex);
  auto it = players_->records.find(player);
  if (it == players_->records.end()) return removed;
  // pay runs under the lock here because it updates the player's own yield.
  return pay(it->second.dig_yield, std::move(removed));
}

float Digs::block_hardness_of(const vossik_core::block::BlockValue& block) const {
  auto resistance = [&](vossik_core::material::MaterialId m) {
    auto it = tables_.hardness.find(m);
    return it == tables_.hardness.end() ? vossik_core::dig::hardness::Resistance{} : it->second;
  };
  // A mixed block's hardness is the dominance-weighted harmonic mean of its non-air cells. With 9
  // cells of hardness 1.5 and dominance 1, plus 9 of hardness 0.5 and dominance 3, the weights
  // come to 36 and the rates to 60, giving 0.6.
  if (const auto* mixed = std::get_if<vossik_core::block::Mixed>(&block)) {
    double weights = 0;
    double rates = 0;
    for (const auto m : mixed->cells) {
      if (m == vossik_core::material::AIR) continue;
      const auto r = resistance(m);
      const double h = clamp_hardness(r.hardness);
      // A dominance that is not finite, or not positive, counts as 1.
      const double d = std::isfinite(r.dominance) && r.dominance > 0 ? r.dominance : 1.0;
      weights += d;
      rates += d / h;
    }
    // All-air cells leave rates at zero, and the result is 0 instead of a division.
    return rates > 0 ? static_cast<float>(weights / rates) : 0.0F;
  }
  // Whole and Partial carry a material. The block is viewed as its std::variant so std::visit can
  // read it, and an alternative without a material yields air.
  const vossik_core::material::MaterialId m = std::visit(
      [](const auto& b) -> vossik_core::material::MaterialId {
        if constexpr (requires { b.material; }) {
          return b.material;
        } else {
          return vossik_core::material::AIR;
        }
      },
      static_cast<
          const std::variant<vossik_core::block::Whole, vossik_core::block::Partial, vossik_core::block::Mixed>&>(
          block));
  // Air gives 0 and is not raised to MIN_HARDNESS. A material with no hardness entry gets
  // Resistance's default, which the tests read as 0.75.
  if (m == vossik_core::material::AIR) return 0.0F;
  return clamp_hardness(resistance(m).hardness);
}

std::uint8_t Digs::place_brush(const PlayerUuid& player) const {
  std::lock_guard lock(players_->mutex);
  auto it = players_->records.find(player);
  if (it == players_->records.end()) return 0;
  const vossik_core::script::vm::Tool* tool = tools_->resolve(it->second.selected_tool);
  // No record or no tool gives 0.
  return tool ? brush_of(*tool) : 0;
}

}  // namespace vossik_server::transport::endpoint
