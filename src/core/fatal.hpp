// Broken internal invariants: log a fixed message and stop the program.
#pragma once

#include <string_view>

namespace vossik_core {

// Logs `message` at ERROR under target "vossik_core::fatal" and aborts. Used only where an
// internal invariant is broken, never for bad input.
[[noreturn]] void fatal(std::string_view message);

}  // namespace vossik_core
