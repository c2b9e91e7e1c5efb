#include "core/detgen/ieee.hpp"

#include <bit>

#include <fmt/format.h>

namespace vossik_core::detgen {

std::string NotIeeeMode::message() const {
  return fmt::format(
      "this thread's FPU is in flush-to-zero or denormals-are-zero mode: halving the smallest "
      "normal f32 gave {:#010x}, expected {:#010x}. Subnormal results are being silently "
      "replaced with zero, so simulation on this thread will NOT match other machines. Audio "
      "backends and GPU drivers set this mode process-wide; simulation must never run on a "
      "thread owned by one. See docs/float-determinism.md.",
      got, EXPECTED_HALF_MIN_NORMAL);
}

std::expected<void, NotIeeeMode> check_ieee_mode() {
  // volatile keeps the compiler from folding the product at build time: it must be computed
  // by this thread's FPU in its current mode.
  volatile float smallest_normal = std::bit_cast<float>(std::uint32_t{0x00800000});
  volatile float half = 0.5f;
  const float product = smallest_normal * half;
  const auto bits = std::bit_cast<std::uint32_t>(product);
  if (bits != EXPECTED_HALF_MIN_NORMAL) return std::unexpected(NotIeeeMode(bits));
  return {};
}

}  // namespace vossik_core::detgen
