// A process-wide hook that a long operation of several steps (a server start, a world open)
// calls as each named step ends, so that a benchmark can see where its time goes. Nothing in
// the server sets a probe; with none set a mark is one atomic load. The probe runs on the
// thread that made the mark and must not throw; step names are static text.
#pragma once

#include <string_view>

namespace vossik_core::step_probe {

using Probe = void (*)(std::string_view step);

// Installs `probe` for every later mark in the process; nullptr removes it.
void set(Probe probe) noexcept;

// Tells the probe, if one is set, that `step` has just ended.
void mark(std::string_view step) noexcept;

}  // namespace vossik_core::step_probe
