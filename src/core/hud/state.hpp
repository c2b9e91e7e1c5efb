// HUD values: what a mod shows one player, as named numbers, texts and booleans. Their wire
// form is the compact encoding of Value: the variant index, then an f64, a text or a byte.
#pragma once

#include <string>
#include <variant>

namespace vossik_core::hud::state {

// A number (always finite), a text of at most 64 bytes, or a boolean, in that wire order.
using Value = std::variant<double, std::string, bool>;

}  // namespace vossik_core::hud::state
