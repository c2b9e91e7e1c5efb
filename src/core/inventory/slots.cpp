#include "core/inventory/slots.hpp"

namespace vossik_core::inventory::slots {

Slots Slots::for_player_sized(std::optional<std::uint32_t> main_size,
                              const std::vector<ViewDef>& defs) {
  Slots s;
  s.views.push_back(View::empty(MAIN, main_size.value_or(MAIN_SLOTS)));
  for (const auto& def : defs) {
    if (def.id == MAIN) continue;
    s.views.push_back(View::empty(def.id, def.slots));
  }
  s.main_fixed = main_size.has_value();
  return s;
}

View* Slots::view(std::string_view name) {
  for (auto& v : views) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

const View* Slots::view(std::string_view name) const {
  for (const auto& v : views) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

}  // namespace vossik_core::inventory::slots
