// How scripts read and write the fluid of the running world.
#pragma once

#include <optional>
#include <string_view>

#include "core/coords.hpp"
#include "core/fluid/layer.hpp"

namespace vossik_core::fluid {

// The fluid operations of the scripting host, in slot order.
class Access {
 public:
  virtual ~Access() = default;
  // The block's cell state; 0 in a domain without fluid.
  [[nodiscard]] virtual Fluid fluid_at(std::string_view domain, coords::BlockPos pos) = 0;
  // Writes 0 or a wet state; answers whether the block's state changed.
  virtual bool set_fluid_at(std::string_view domain, coords::BlockPos pos, Fluid state) = 0;
  // The id of the registered fluid (placeholders included) with exactly this name.
  [[nodiscard]] virtual std::optional<FluidId> fluid_id(std::string_view name) = 0;
};

}  // namespace vossik_core::fluid
