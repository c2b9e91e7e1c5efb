/*
 * Turns a client's placement request into the stack kind it names, with units 1 and the request's
 * detail. Material ids are translated from the client's numbering to this run's through a
 * MaterialMap. A request with a non-empty cell list is read as a cut and built by Stack::of_cells.
 * Any other request is read as a single material with an optional shape mask. The Shared overload
 * only supplies the shared state's map.
 */
#include "server/placing.hpp"

#include "core/block.hpp"
#include "server/transport/endpoint/shared.hpp"

namespace vossik_server::placing {

using vossik_core::inventory::Cells;
using vossik_core::inventory::Stack;

namespace {

std::optional<std::uint16_t> runtime_of(const vossik_core::persist::MaterialMap& map, std::uint16_t client) {
  // The identity map skips the lookup, so any id passes unchanged, even one the map does not list.
  if (map.is_identity()) return client;
  return map.to_runtime(client);
}

}  // namespace

std::optional<Stack> claim(const vossik_core::persist::MaterialMap& map,
                           const transport::endpoint::PlacementRequest& request) {
  if (!request.cells.empty()) {
    // A list shorter than 27 is refused before any entry is indexed.
    if (request.cells.size() < 27) return std::nullopt;
    Cells cells{};
    for (std::size_t i = 0; i < cells.size(); ++i) {
      // Zero is an empty cell; it stays 0 and is not translated. One untranslatable non-zero id
      // fails the whole request.
      if (request.cells[i] == 0) continue;
      const auto runtime = runtime_of(map, request.cells[i]);
      if (!runtime) return std::nullopt;
      cells[i] = *runtime;
    }
    // of_cells decides between a plain stack and a cut, and gives nothing for all-empty cells.
    auto kind = Stack::of_cells(cells, 1);
    if (!kind) return std::nullopt;
    kind->detail = request.detail;
    return kind;
  }
  const auto material = runtime_of(map, request.material);
  // A material that translates to 0 (air) is not a kind.
  if (!material || *material == 0) return std::nullopt;
  Stack kind;
  kind.material = *material;
  kind.units = 1;
  const std::uint32_t mask = request.shape & vossik_core::block::FULL_MASK;
  // Bits past 27 are dropped first. Only a partial mask becomes a shape, so 0 and the full mask
  // both give a plain stack. For example, 0x8000007 gives shape 7.
  if (mask != 0 && mask != vossik_core::block::FULL_MASK) kind.shape = mask;
  kind.detail = request.detail;
  return kind;
}

std::optional<Stack> claim(const transport::endpoint::Shared& shared,
                           const transport::endpoint::PlacementRequest& request) {
  return claim(shared.material_map(), request);
}

}  // namespace vossik_server::placing
