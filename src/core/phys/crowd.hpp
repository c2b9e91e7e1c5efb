// The crowd push: bodies standing inside each other are pushed apart a little each tick.
#pragma once

#include <array>
#include <span>
#include <vector>

#include "core/coords.hpp"

namespace vossik_core::phys::crowd {

// One body taking part in the push.
struct Occupant {
  coords::ChunkPos chunk{};
  std::array<float, 3> offset{0, 0, 0};  // cells within the chunk
  float height = 0;
  float width = 0;
  bool pushable = false;
};

// The most one body is pushed in a pair, and in a tick in all.
inline constexpr float PAIR_PUSH = 0.05f;
inline constexpr float MAX_PUSH = 0.12f;

// One push (x, 0, z) per occupant, in order. Every pair with a pushable member whose
// footprints come closer than 0.9 of their mean width while their heights overlap pushes its
// pushable members apart along the line between them (+x for bodies at one point). The pushes
// are summed pair by pair in list order (a before b, a outer), so they come out the same to the
// bit as a walk over every pair would give; only the pairs a grid of the bodies' positions
// finds close are tried, so the time follows the bodies and their close neighbours.
std::vector<std::array<float, 3>> separate(std::span<const Occupant> occupants);

}  // namespace vossik_core::phys::crowd
