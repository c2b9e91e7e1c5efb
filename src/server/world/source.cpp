/*
 * Forwards terrain generation and gameplay hooks to the script VM of an optional host. Without a
 * host every call answers a neutral default: an air chunk with no fluid, the neutral tint, no fog,
 * an empty outcome or empty failures. Generation errors are logged and fall back to air, while
 * tick and entity-step errors are logged and yield no failures, so callers never see a VM error
 * from these paths.
 */
#include "server/world/source.hpp"

#include "core/log.hpp"
#include "core/material.hpp"
#include "core/script/dismount.hpp"
#include "server/world/log_target.hpp"

namespace vossik_server::world {

namespace log = vossik_core::log;
using vossik_core::chunk::Chunk;
using vossik_core::coords::ChunkPos;

// A chunk of air everywhere at the given position, the fallback for generation.
Chunk air_chunk(ChunkPos pos) { return Chunk::uniform(pos, vossik_core::material::AIR); }

Generated Generator::generate_with_fluid(std::string_view domain, ChunkPos pos, std::uint64_t seed) {
  // No host: air and an empty fluid layer, without logging.
  if (!host_) return {air_chunk(pos), {}};
  auto made = host_->vm.generate_chunk(domain, seed, pos, vossik_core::material::AIR);
  // A failed generation is logged with its position and still answers a usable air chunk.
  if (!made) {
    log::warn(TARGET, fmt::format("chunk generation failed, falling back to air: {}", made.error().message()),
              {{"pos", pos}});
    return {air_chunk(pos), {}};
  }
  return {std::move(made->chunk), std::move(made->fluid)};
}

Chunk Generator::generate(std::string_view domain, ChunkPos pos, std::uint64_t seed) {
  // The generated fluid is discarded.
  return generate_with_fluid(domain, pos, seed).chunk;
}

vossik_core::script::vm::Tint Generator::tint(std::string_view domain, ChunkPos pos, std::uint64_t seed) {
  if (!host_) return vossik_core::script::vm::NEUTRAL_TINT;
  auto tint = host_->vm.chunk_tint(domain, seed, pos);
  // A tint error is dropped silently in favour of the neutral tint.
  return tint ? *tint : vossik_core::script::vm::NEUTRAL_TINT;
}

std::optional<vossik_core::proto::ChunkFog> Generator::fog(std::string_view domain, ChunkPos pos, std::uint64_t seed) {
  if (!host_) return std::nullopt;
  auto fog = host_->vm.chunk_fog(domain, seed, pos);
  // Both a failed lookup and an absent fog answer no fog.
  return fog ? std::move(*fog) : std::nullopt;
}

void Generator::fault(std::string_view mod_id) {
  if (host_) host_->vm.fault(mod_id);
}

std::vector<std::string> Generator::faulted() const {
  if (!host_) return {};
  return host_->vm.faulted_mods();
}

vossik_core::script::vm::Failures Generator::tick(std::uint32_t count) {
  if (!host_) return {};
  auto failed = host_->vm.tick(count);
  // A VM failure is logged and answers no failures, so the tick result loses that error.
  if (!failed) {
    log::warn(TARGET, fmt::format("script VM failed during tick: {}", failed.error().message()));
    return {};
  }
  return std::move(*failed);
}

vossik_core::script::vm::HookOutcome Generator::player_leave(const vossik_core::script::vm::JoinEvent& event) {
  if (!host_) return {};
  return host_->vm.player_leave(event);
}

namespace vm = vossik_core::script::vm;

vm::HookOutcome Generator::random_tick(const vm::RandomTickEvent& event) {
  return host_ ? host_->vm.random_tick(event) : vm::HookOutcome{};
}

vm::HookOutcome Generator::player_join(const vm::JoinEvent& event) {
  return host_ ? host_->vm.player_join(event) : vm::HookOutcome{};
}

vm::HookOutcome Generator::player_move(const vm::MoveEvent& event) {
  return host_ ? host_->vm.player_move(event) : vm::HookOutcome{};
}

vm::HookOutcome Generator::domain_hook(std::string_view event, std::string_view list, const vm::DomainMove& move) {
  return host_ ? host_->vm.run_domain_hook(event, list, move) : vm::HookOutcome{};
}

vm::HookOutcome Generator::punch(const vm::PunchEvent& event) {
  return host_ ? host_->vm.punch(event) : vm::HookOutcome{};
}

vm::HookOutcome Generator::action(const vm::ActionEvent& event) {
  return host_ ? host_->vm.action(event) : vm::HookOutcome{};
}

void Generator::set_player_setting(const vossik_core::identity::PlayerUuid& player, std::string_view setting_id,
                                   std::uint32_t value) {
  if (host_) host_->vm.set_player_setting(player, setting_id, value);
}

vm::HookOutcome Generator::chat(const vm::ChatEvent& event) {
  return host_ ? host_->vm.chat(event) : vm::HookOutcome{};
}

vm::HookOutcome Generator::dialog_event(const vm::DialogEvent& event) {
  return host_ ? host_->vm.dialog_event(event) : vm::HookOutcome{};
}

vossik_core::script::vm::HookOutcome Generator::dig(std::string_view event, std::string_view list,
                                                    const vossik_core::script::vm::DigEvent& dig) {
  if (!host_) return {};
  auto table = host_->vm.dig_event_table(dig);
  // When the dig event cannot be built into a table, no hook runs and the outcome is empty.
  if (!table) return {};
  return host_->vm.run_hook(event, list, *table);
}

vossik_core::script::vm::HookOutcome Generator::place(const vossik_core::script::vm::PlaceEvent& event) {
  if (!host_) return {};
  return host_->vm.place(event);
}

vossik_core::script::vm::HookOutcome Generator::use_entity(const vossik_core::script::vm::UseEntityEvent& event) {
  if (!host_) return {};
  return host_->vm.use_entity(event);
}

vossik_core::script::vm::HookOutcome Generator::use_block(const vossik_core::script::vm::UseEvent& event) {
  if (!host_) return {};
  return host_->vm.use_block(event);
}

vossik_core::script::vm::HookOutcome Generator::dismounted(const vossik_core::script::vm::DismountEvent& event) {
  if (!host_) return {};
  return host_->vm.dismounted(event);
}

vossik_core::script::vm::HookOutcome Generator::fluid_flow(const vossik_core::script::vm::FluidFlowEvent& event) {
  if (!host_) return {};
  return host_->vm.fluid_flow(event);
}

vossik_core::script::vm::Failures Generator::entity_step(
    const std::map<std::string, std::vector<std::uint64_t>, std::less<>>& by_mod, std::uint32_t count) {
  vossik_core::script::vm::Failures failures;
  if (!host_) return failures;
  // Steps follow the VM's stepper list: a mod with no ids in `by_mod` is skipped, and ids of mods
  // not on that list are ignored.
  for (const std::string& mod_id : host_->vm.entity_steppers()) {
    auto ids = by_mod.find(mod_id);
    if (ids == by_mod.end()) continue;
    auto stepped = host_->vm.entity_step(mod_id, ids->second, count);
    // One mod's VM error is logged and the remaining mods still step.
    if (!stepped) {
      log::warn(TARGET, fmt::format("script VM failed during an entity step: {}", stepped.error().message()));
      continue;
    }
    // Only a step that reported a failure adds an entry.
    if (*stepped) failures.push_back(std::move(**stepped));
  }
  return failures;
}

void Generator::take_mod_times(std::vector<std::pair<std::string, sim::Duration>>& into) {
  if (!host_) return;
  // Appends to `into` without clearing it, moving each mod name across.
  for (auto& [mod, took] : host_->vm.take_mod_times()) into.emplace_back(std::move(mod), took);
}

}  // namespace vossik_server::world
