// What the fluid solver reads of each fluid id on every step.
#pragma once

#include <array>
#include <cstdint>

#include "core/fluid/registry.hpp"

namespace vossik_core::fluid::solver {

struct Tuning {
  std::uint32_t waterlogs_at = 14;
  std::uint32_t evaporates = 0;
  std::uint8_t tick_rate = 1;
  bool washes = true;
  friend bool operator==(const Tuning&, const Tuning&) = default;
};

// One tuning per id 0 to 15, and whether a real (not placeholder) fluid has the id.
class Tunings {
 public:
  // 16 copies of `t`, every id present (the empty fluid world's tunings).
  static Tunings uniform(Tuning t);
  // Defaults everywhere, then each real registered fluid's values at its id.
  static Tunings of(const Fluids& fluids);

  // The tuning of an id; an id past the table reads the defaults.
  [[nodiscard]] Tuning get(std::size_t id) const { return id < entries_.size() ? entries_[id] : Tuning{}; }
  [[nodiscard]] bool present(std::size_t id) const { return id < present_.size() && present_[id]; }

 private:
  std::array<Tuning, 16> entries_{};
  std::array<bool, 16> present_{};
};

}  // namespace vossik_core::fluid::solver
