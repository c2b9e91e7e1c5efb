/*
 * Builds the 16-slot per-id tuning table, either one tuning copied everywhere or each registered
 * real fluid's values at its id.
 */
#include "core/fluid/tunings.hpp"

namespace vossik_core::fluid::solver {

Tunings Tunings::uniform(Tuning t) {
  Tunings out;
  out.entries_.fill(t);
  out.present_.fill(true);
  return out;
}

Tunings Tunings::of(const Fluids& fluids) {
  Tunings out;
  const auto& entries = fluids.entries();
  // Entry i goes to id i+1, so id 0 stays default and absent, and entries beyond id 15 are
  // dropped.
  for (std::size_t i = 0; i < entries.size() && i + 1 < out.entries_.size(); ++i) {
    auto id = static_cast<FluidId>(i + 1);
    if (fluids.is_placeholder(id)) continue;
    const Registered& r = entries[i];
    out.entries_[id] = Tuning{r.waterlogs_at, r.evaporates, r.tick_rate, r.washes};
    out.present_[id] = true;
  }
  return out;
}

}  // namespace vossik_core::fluid::solver
