#include "server/handle/rule_tables.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

#include "core/log.hpp"
#include "server/handle/log_target.hpp"

namespace vossik_server::handle {

namespace log = vossik_core::log;

namespace {

// Writes `value` at `id`, growing the list with zeros as needed.
template <class T>
T& at_grown(std::vector<T>& list, MaterialId id) {
  if (list.size() <= id) list.resize(static_cast<std::size_t>(id) + 1, T{});
  return list[id];
}

// Enters `key` with `value`, replacing an entry it had. The rules come in ascending id, so the
// end of the map is tried first.
template <class Map, class V>
void put(Map& map, MaterialId key, V&& value) {
  if (map.empty() || std::prev(map.end())->first < key) {
    map.emplace_hint(map.end(), key, std::forward<V>(value));
  } else {
    map.insert_or_assign(key, std::forward<V>(value));
  }
}

}  // namespace

RuleTables build_rule_tables(std::span<const vossik_core::script::vm::BlockRules> rules,
                             std::span<const std::string> items, const vossik_core::material::Registry& registry,
                             const vossik_core::persist::MaterialMap& map) {
  RuleTables t;
  // The registry's names are distinct: in name order each goes in at the end of its map.
  const auto& names = registry.names();
  std::vector<MaterialId> by_name(names.size());
  for (std::size_t rt = 0; rt < names.size(); ++rt) by_name[rt] = static_cast<MaterialId>(rt);
  std::sort(by_name.begin(), by_name.end(), [&](MaterialId a, MaterialId b) { return names[a] < names[b]; });
  for (const MaterialId id : by_name) t.material_names.emplace_hint(t.material_names.end(), names[id], id);
  if (map.is_identity()) {
    t.world_names = t.material_names;
  } else {
    for (const auto& [name, id] : t.material_names) {
      if (map.to_world(id)) t.world_names.emplace_hint(t.world_names.end(), name, id);
    }
  }

  // The rules come in id order: the id after the last one found is tried first.
  std::size_t hint = 0;
  for (const auto& r : rules) {
    const auto found = registry.id_of_near(r.block, hint);
    if (found) {
      hint = *found + std::size_t{1};
      const MaterialId id = *found;
      put(t.resistance, id, vossik_core::dig::hardness::Resistance{r.hardness, r.dominance});
      if (r.whole) put(t.whole_shapes, id, r.shape);
      if (r.billboard || r.billboard_cross) t.billboards.insert(id);
      if (r.whole && !r.sweeps) t.whole_without_sweep.insert(id);
    }
    if (r.drops) {
      const auto self = t.material_names.find(r.block);
      if (self != t.material_names.end()) {
        std::vector<std::pair<MaterialId, std::uint32_t>> resolved;
        resolved.reserve(r.drops->size());
        for (const auto& [drop, count] : *r.drops) {
          const auto to = t.material_names.find(drop);
          if (to == t.material_names.end()) {
            log::warn(TARGET, "a block's `drops` names a material nobody registered; left out",
                      {{"block", r.block}, {"drop", drop}});
            continue;
          }
          resolved.emplace_back(to->second, count);
        }
        t.drops.insert_or_assign(self->second, std::move(resolved));
      }
    }
    if (!found) continue;
    const MaterialId id = *found;
    const auto channel = [&](std::size_t i) {
      return static_cast<std::uint16_t>(std::min<std::uint8_t>(r.light_emit[i], 15));
    };
    const auto packed = static_cast<std::uint16_t>(channel(0) * 256 + channel(1) * 16 + channel(2));
    if (packed != 0) at_grown(t.emission, id) = packed;
    if (r.transparent || r.cutout) at_grown(t.light_passing, id) = 1;
    if (r.light_falloff > 0) {
      auto& f = at_grown(t.falloff, id);
      f = std::max(f, r.light_falloff);
    }
    if (r.passable) t.passable.insert(id);
    // A friction that is not a number counts as differing from 1.
    if (!(r.friction == 1.0F)) t.friction.emplace_back(id, r.friction);
    if (r.washes_away) t.washes_away.push_back(id);
  }
  std::stable_sort(t.friction.begin(), t.friction.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  hint = 0;
  for (const auto& item : items) {
    if (const auto id = registry.id_of_near(item, hint)) {
      t.items.insert(t.items.end(), *id);
      hint = *id + std::size_t{1};
    }
  }
  return t;
}

}  // namespace vossik_server::handle
