// The fluid registry: every fluid the mods registered, with ids 1 to 15 in registration
// order (four id bits per cell state, 0 meaning no fluid), and the placeholders that keep
// the ids of fluids a stored world knows but no loaded mod registers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/fluid/layer.hpp"

namespace vossik_core::fluid {

// The most fluids a registry holds: the four id bits of a cell state.
inline constexpr std::size_t FLUID_ID_LIMIT = 15;

// One registered fluid.
struct Registered {
  std::string name;                 // "mod:name"
  std::uint16_t material = 0;       // the block material that draws the fluid
  std::uint32_t waterlogs_at = 14;  // a block with this many occupied cells takes none
  std::uint32_t evaporates = 0;     // 0 never; n: loses a cell when its roll is a multiple of n
  std::uint8_t color_r = 255;
  std::uint8_t color_g = 255;
  std::uint8_t color_b = 255;
  std::uint8_t tick_rate = 1;  // moves on fluid ticks divisible by this (0 counts as 1)
  float opacity = 0.72f;
  std::uint8_t light_falloff = 0;  // light lost per block inside the fluid
  bool washes = true;              // washes away blocks made only of wash-away materials

  // The entry that stands for a stored fluid no mod registers.
  static Registered placeholder(std::string name);
  friend bool operator==(const Registered&, const Registered&) = default;
};

struct RegisterError final : ErrorWithSource {
  enum class Kind {
    Duplicate,  // a fluid of that name is already registered
    Full,       // FLUID_ID_LIMIT fluids are registered
  };
  Kind kind;
  std::string name;

  RegisterError(Kind k, std::string n) : kind(k), name(std::move(n)) {}
  [[nodiscard]] std::string message() const override;
};

class Fluids {
 public:
  // Appends the fluid; its id is its position plus one. Refuses a name already registered
  // (checked first), then a sixteenth fluid. A refusal changes nothing.
  std::expected<FluidId, RegisterError> register_fluid(Registered entry);
  // As register_fluid, with placeholder values, and records the id as a placeholder.
  std::expected<FluidId, RegisterError> register_placeholder(std::string_view name);

  [[nodiscard]] std::optional<FluidId> id_of(std::string_view name) const;
  [[nodiscard]] bool is_placeholder(FluidId id) const { return placeholders_.contains(id); }
  // The fluid with this id, or nullptr.
  [[nodiscard]] const Registered* get(FluidId id) const;
  // The registered fluids in id order (entry i has id i + 1).
  [[nodiscard]] const std::vector<Registered>& entries() const { return entries_; }
  [[nodiscard]] const std::set<FluidId>& placeholders() const { return placeholders_; }
  [[nodiscard]] std::size_t size() const { return entries_.size(); }

 private:
  std::expected<FluidId, RegisterError> check(std::string_view name) const;

  std::vector<Registered> entries_;
  std::set<FluidId> placeholders_;
};

}  // namespace vossik_core::fluid
