// The tick's two domain steps: carrying out the destructions the scripts asked for, and
// writing the registry's stored lists back to the world after a change. Both run on the
// simulation thread, which owns the World.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/domain.hpp"
#include "server/domains.hpp"
#include "server/world/world.hpp"

namespace vossik_server::handle {

// What is still inside a domain: entity bodies and connected players.
struct Occupants {
  std::uint64_t bodies = 0;
  std::uint64_t players = 0;
};
using CountOccupants = std::function<Occupants(std::string_view domain)>;

struct Destroyed {
  std::vector<std::string> removed;  // carried out, in request order
  // Refused by the registry, with its reason; the request is not queued again.
  std::vector<std::pair<std::string, vossik_core::domain::DomainError>> refused;
};

// Takes the queued destructions and, for each in order, counts what is inside the domain and
// asks the registry to destroy it; a refusal is logged at WARN and the next id goes on. A
// destroyed domain's chunks are dropped and its stored rows deleted (a failure there is
// logged at ERROR; the domain is gone from the registry all the same).
Destroyed destroy_doomed(world::World& world, domains::Shared& domains, const CountOccupants& occupants);

// Writes the stored instances, positions and skies when they changed, as one timed call
// "domain instances". The lists include what the world keeps for orphans, so that an instance
// whose mod is absent for one run is not forgotten. A failed write marks the lists changed
// again and is logged at ERROR once per run of failures; while writes fail they are tried
// again only when `save_step` is true (the tick's periodic save), not every tick. Answers
// whether the lists were written.
bool persist_domain_lists(world::World& world, domains::Shared& domains, bool save_step);

}  // namespace vossik_server::handle
