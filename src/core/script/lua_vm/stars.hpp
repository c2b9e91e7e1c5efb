// The star functions' shared state and readers. Each host keeps its world seed cell and one
// catalogue cache, both reached by its mods' functions through the Lua registry; the
// catalogue is built at most once per seed and handed out shared, never copied. The
// functions themselves are installed by LuaVm::install_stars (lua_vm.hpp).
#pragma once

#include <lua.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/identity.hpp"
#include "core/script/vm.hpp"
#include "core/sky.hpp"

namespace vossik_core::script::lua_vm {

using Catalog = std::shared_ptr<const std::vector<sky::StarRecord>>;
using SeedCell = std::shared_ptr<vm::Guarded<std::optional<std::uint64_t>>>;

// The catalogue and the world's position of the last seed asked for, under its own lock.
struct StarCache {
  std::mutex mutex;
  std::optional<std::pair<std::uint64_t, Catalog>> built;
  std::optional<std::pair<std::uint64_t, sky::UniversalPos>> position;
};

// What one host's star functions share.
struct StarHost {
  SeedCell seed;
  std::shared_ptr<StarCache> cache = std::make_shared<StarCache>();
};

// Stars made per instruction charged, when a catalogue is built.
inline constexpr std::size_t STARS_PER_INSTRUCTION = 16;

// Records the host's seed cell, with a new cache, in the registry of `L`. May raise.
void keep_star_host(lua_State* L, SeedCell seed);

// The seed and the catalogue of the seed now in the cell: built on the first call for a seed
// (the running call charged for it), else the cached one. None before the seed is known.
[[nodiscard]] std::optional<std::pair<std::uint64_t, Catalog>> catalog_of(lua_State* L, const SeedCell& seed,
                                                                          StarCache& cache);

// The world's place among the stars for `seed`: drawn from its stream on the first call for a
// seed, else the cached one.
[[nodiscard]] sky::UniversalPos position_of(std::uint64_t seed, StarCache& cache);

// The player's domain and look vector from the sight slot; none for an empty slot or a player
// who is not connected.
[[nodiscard]] std::optional<std::pair<std::string, std::array<float, 3>>> gaze_of(
    const std::shared_ptr<vm::AccessSlot<sight::Access>>& slot, const identity::PlayerUuid& player);

}  // namespace vossik_core::script::lua_vm
