// The fluid phase of an even tick: for each domain with a fluid world, the chunks a mod poured
// into while they were away are brought in, the solver takes one step, the chunks it changed
// are sent to the domain's players, soaked blocks turn into what their rule names, washed
// blocks become air, and the flows the world refused are shown to the mods' `on_fluid_flow`.
// Then the relighting of every block the tick changed, on every tick.
#include <fmt/format.h>

#include <bit>
#include <string>
#include <utility>
#include <vector>

#include "core/fluid/codec.hpp"
#include "core/log.hpp"
#include "core/proto/server.hpp"
#include "server/handle/log_target.hpp"
#include "server/handle/serving.hpp"
#include "server/handle/tick/audience.hpp"
#include "server/handle/tick/world_steps.hpp"
#include "server/world/solid.hpp"

namespace vossik_server::handle {
namespace {

namespace log = vossik_core::log;
namespace proto = vossik_core::proto;
namespace layer = vossik_core::fluid::layer;
using vossik_core::coords::BlockPos;
using vossik_core::coords::ChunkPos;
using vossik_core::fluid::FluidId;
using vossik_core::material::MaterialId;

// Whether a cell state holds a fluid that gives or dims light.
bool lit(const std::set<FluidId>& light_fluids, vossik_core::fluid::Fluid state) {
  return vossik_core::fluid::is_wet(state) && light_fluids.contains(vossik_core::fluid::state_id(state));
}

// The registered name of a fluid id; none for an id no fluid or only a placeholder holds.
std::optional<std::string> fluid_name(const fluid::Ponds& ponds, FluidId id) {
  const auto* fluid = ponds.fluids().get(id);
  if (fluid == nullptr || ponds.fluids().is_placeholder(id)) return std::nullopt;
  return fluid->name;
}

// One soaked or washed block written as a whole block of `material`.
void write_block(TickEnv& env, world::World& world, const Audience& audience, const std::string& domain, BlockPos block,
                 MaterialId material, std::string_view failure) {
  const world::Edit edit = world::edit::Block{block, material};
  auto applied = world.apply(domain, edit, *env.source);
  if (!applied) {
    log::warn(TARGET, fmt::format(fmt::runtime(failure), applied.error().message()));
    return;
  }
  env.changed_blocks.emplace_back(domain, block);
  env.ponds->write()->of(domain).solver().touch(block);
  if (audience.could_hold(domain, block.chunk())) {
    env.shared->broadcast_in(domain, proto::server::BlockChanged{edit, std::nullopt});
  }
}

void fluid_domain(TickEnv& env, world::World& world, const std::string& domain, std::uint64_t fluid_tick) {
  const Audience audience(*env.shared);
  sim::Phases& phases = env.phases;
  const auto now = [&] { return phases.clock->now(); };

  // 1 and 2: the chunks poured into while away.
  const sim::Instant t0 = now();
  std::vector<ChunkPos> poured;
  {
    const auto ponds = env.ponds->read();
    if (const auto* wet = ponds->find(domain)) poured = wet->poured_into_unloaded();
  }
  if (!world.sparse_domains().contains(domain)) {
    for (const ChunkPos pos : poured) {
      if (auto chunk = world.chunk(domain, pos, *env.source); !chunk) {
        log::warn(TARGET, fmt::format("could not load a chunk a mod poured into: {}", chunk.error().message()),
                  {{"pos", pos}});
      }
    }
  }

  std::vector<fluid::Flow> flows;
  std::vector<std::pair<BlockPos, MaterialId>> soaked;
  std::vector<vossik_core::fluid::solver::Blocked> blocked;
  std::vector<BlockPos> washed;
  sim::Instant t2{};
  {
    auto ponds = env.ponds->write();
    fluid::Fluidics& wet = ponds->of(domain);
    const world::ChunkMap* chunks = world::resident_map(world, domain);
    for (const ChunkPos pos : poured) wet.chunk_loaded(pos, layer::FluidLayer{}, chunks);

    // 4: the solver's load before the step.
    auto& solver = wet.solver();
    phases.count(phase::FLUID, "active", solver.active().size());
    phases.count(phase::FLUID, "carried", solver.carried_count());
    phases.count(phase::FLUID, "deferred", solver.deferred_count());
    phases.count(phase::FLUID, "evaporating", solver.evaporating().size());

    // 5: the step, and the blocks where a light-bearing fluid came or went.
    flows = wet.tick(domain, world, fluid_tick, world.seed());
    if (!env.light_fluids.empty()) {
      for (const fluid::Flow& flow : flows) {
        if (light_changed(env.light_fluids, flow.old_state, flow.new_state)) {
          env.changed_blocks.emplace_back(domain, flow.pos);
        }
      }
    }
    phases.add_part(phase::FLUID, "solver", sim::elapsed(t0, now()), true);

    // 6: every chunk a flow touched, its whole layer.
    const sim::Instant t1 = now();
    const std::set<ChunkPos> touched = fluid::Fluidics::touched_chunks(flows);
    phases.count(phase::FLUID, "chunks", touched.size());
    if (!flows.empty()) {
      for (const ChunkPos pos : touched) {
        if (!audience.could_hold(domain, pos)) continue;
        const layer::FluidLayer* held = wet.layer(pos);
        std::vector<std::uint8_t> payload =
            held != nullptr ? vossik_core::fluid::codec::encode(*held) : std::vector<std::uint8_t>{0};
        env.shared->broadcast_in(domain, proto::server::ChunkFluid{pos, std::move(payload)});
      }
    }
    phases.add_part(phase::FLUID, "broadcast", sim::elapsed(t1, now()), true);

    // 7: the soak candidates, and the step's lists taken out.
    t2 = now();
    for (const auto& absorbed : solver.take_absorbed()) {
      if (auto becomes = soak_target(wet, world, domain, absorbed.block, absorbed.fluid)) {
        soaked.emplace_back(absorbed.block, *becomes);
      }
    }
    blocked = solver.take_blocked();
    washed = solver.take_washed();
  }

  // 8: soaked and washed blocks, with no fluid lock held while the world writes.
  for (const auto& [block, material] : soaked) {
    write_block(env, world, audience, domain, block, material, "a soaked block could not be written: {}");
  }
  for (const BlockPos block : washed) {
    write_block(env, world, audience, domain, block, vossik_core::material::AIR,
                "a washed block could not be cleared: {}");
  }
  phases.add_part(phase::FLUID, "edits", sim::elapsed(t2, now()), true);

  // 9: the blocked flows, shown to the mods with the world lent.
  const sim::Instant t3 = now();
  std::vector<vossik_core::script::vm::FluidFlowEvent> events;
  for (const auto& b : blocked) {
    std::optional<std::string> name;
    std::optional<std::string> meets;
    {
      const auto ponds = env.ponds->read();
      name = fluid_name(*ponds, b.fluid);
    }
    if (!name) continue;
    if (b.other) {
      const auto ponds = env.ponds->read();
      meets = fluid_name(*ponds, b.other_fluid);
    }
    vossik_core::script::vm::FluidFlowEvent event;
    event.fluid = std::move(*name);
    event.meets = std::move(meets);
    event.from = {b.from.x, b.from.y, b.from.z};
    event.into = {b.into.x, b.into.y, b.into.z};
    event.volume = b.volume;
    if (auto cells = world.block_cells(domain, b.into, *env.source)) {
      for (std::size_t i = 0; i < cells->size(); ++i) {
        if ((*cells)[i] == vossik_core::material::AIR) continue;
        if (event.occupancy == 0) event.block = (*cells)[i];
        event.occupancy |= std::uint32_t{1} << i;
      }
    }
    events.push_back(std::move(event));
  }
  vossik_core::script::vm::Failures failures;
  if (!events.empty()) {
    lease::Loan loan(env.lease, world);
    for (const auto& event : events) {
      auto outcome = env.source->fluid_flow(event);
      for (auto& failure : outcome.failures) failures.push_back(std::move(failure));
    }
  }
  for (const auto& [mod_id, error] : failures) {
    log::error(TARGET, fmt::format("mod disabled after an on_fluid_flow failure: {}", error.message()),
               {{"mod_id", mod_id}});
  }
  phases.add_part(phase::FLUID, "hooks", sim::elapsed(t3, now()), true);
}

}  // namespace

bool light_changed(const std::set<FluidId>& light_fluids, vossik_core::fluid::Fluid old_state,
                   vossik_core::fluid::Fluid new_state) {
  return lit(light_fluids, old_state) != lit(light_fluids, new_state);
}

std::optional<MaterialId> soak_target(const fluid::Fluidics& wet, const world::World& world, std::string_view domain,
                                      BlockPos block, FluidId fluid) {
  const auto* chunk = world.resident(domain, block.chunk());
  if (chunk == nullptr) return std::nullopt;
  const auto view =
      chunk->get_block_local(static_cast<std::uint32_t>(block.x & 15), static_cast<std::uint32_t>(block.y & 15),
                             static_cast<std::uint32_t>(block.z & 15));
  MaterialId material = 0;
  if (const auto* whole = std::get_if<vossik_core::block::Whole>(&view)) {
    material = whole->material;
  } else if (const auto* partial = std::get_if<vossik_core::block::Partial>(&view)) {
    material = partial->material;
  } else {
    return std::nullopt;
  }
  const fluid::AbsorbRule* rule = wet.absorb_rule(material);
  if (rule == nullptr || (rule->only && *rule->only != fluid) || rule->rate == 0) return std::nullopt;
  return rule->becomes;
}

void run_fluid(TickEnv& env, world::World& world, std::uint64_t n) {
  if (n % 2 != 0 || !env.ponds) return;
  const std::uint64_t fluid_tick = n >> 1;
  std::vector<std::string> domains;
  {
    const auto ponds = env.ponds->read();
    for (std::string_view domain : ponds->wet_domains()) domains.emplace_back(domain);
  }
  for (const std::string& domain : domains) fluid_domain(env, world, domain, fluid_tick);
}

void relight_changed(TickEnv& env, const world::World& world) {
  sim::Phases& phases = env.phases;
  const sim::Instant t = phases.clock->now();
  if (!env.changed_blocks.empty() && env.lights && env.ponds) {
    phases.count(phase::FLUID, "relit", env.changed_blocks.size());
    auto lights = env.lights->write();
    std::map<std::string, light::Touched, std::less<>> touched;
    {
      const auto ponds = env.ponds->read();
      touched = light::relight(*lights, *ponds, world, env.changed_blocks);
    }
    env.changed_blocks.clear();
    for (const auto& [domain, chunks] : touched) {
      post_light(*env.shared, domain, lights->of(domain), chunks);
    }
  }
  phases.add_part(phase::FLUID, "relight", sim::elapsed(t, phases.clock->now()), true);
  phases.mark(phase::FLUID);
}

}  // namespace vossik_server::handle
