// The floating-point mode guard. Deterministic simulation needs subnormal results; a thread
// whose FPU flushes them to zero (flush-to-zero or denormals-are-zero, as audio backends and
// GPU drivers set) would silently compute different bits from every other machine.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "core/error.hpp"

namespace vossik_core::detgen {

// The bits a halving of the smallest normal f32 gives on a thread that keeps subnormals.
inline constexpr std::uint32_t EXPECTED_HALF_MIN_NORMAL = 0x00400000;

struct NotIeeeMode final : ErrorWithSource {
  std::uint32_t got = 0;  // the bit pattern the halving produced

  explicit NotIeeeMode(std::uint32_t g) : got(g) {}
  [[nodiscard]] std::string message() const override;
};

// Halves the smallest normal f32 at run time on the calling thread and checks that the
// result is the subnormal 0x00400000. Call it first on every thread that simulates or
// generates, before any other work.
[[nodiscard]] std::expected<void, NotIeeeMode> check_ieee_mode();

}  // namespace vossik_core::detgen
