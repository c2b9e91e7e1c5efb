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
using vossik_core::persist::WorldError;
}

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
// destroyed domain's resident chunks are dropped at once and its id is noted for the next
// save, which deletes its stored rows in the same transaction as everything that left it.
Destroyed destroy_doomed(world::World& world, domains::Shared& domains, const CountOccupants& occupants);

// Within a save: deletes the stored rows of every destroyed instance that awaits it. Answers
// the ids deleted, for `domains::Shared::rows_removed` once the save commits, or the first
// error (the save then commits nothing and the ids wait for the next one).
std::expected<std::vector<std::string>, WorldError> delete_destroyed_rows(world::World& world,
                                                                          const domains::Shared& domains);

// Within a save: writes the stored instances, positions and skies when they changed, as one
// timed call "domain instances". The lists include what the world keeps for orphans, so that
// an instance whose mod is absent for one run is not forgotten. Answers whether the lists were
// taken for writing (the caller marks them changed again when the save does not commit), or
// the error, after which they are marked changed again and the failure is logged at ERROR
// once per run of failures.
std::expected<bool, WorldError> persist_domain_lists(world::World& world, domains::Shared& domains);

}  // namespace vossik_server::handle
