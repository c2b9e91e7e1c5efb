/*
 * Keeps one process-wide probe in an atomic: set publishes it with release order, and mark loads
 * it with acquire before calling it.
 */
#include "core/step_probe.hpp"

#include <atomic>

namespace vossik_core::step_probe {
namespace {

std::atomic<Probe> current{nullptr};

}  // namespace

void set(Probe probe) noexcept { current.store(probe, std::memory_order_release); }

void mark(std::string_view step) noexcept {
  if (const Probe probe = current.load(std::memory_order_acquire)) probe(step);
}

}  // namespace vossik_core::step_probe
