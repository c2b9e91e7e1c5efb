// The world half of script_bench's part 5: for every `game` function that reaches the world,
// a player or the presentation slots, one call that spends its whole budget on a loop of it
// against a call that spends it on plain instructions, in the same run, over the server's own
// access objects (server/handle/world_calls_test_support.hpp describes the world).
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "server/handle/world_calls_test_support.hpp"

namespace world_calls {

// Prints one line per function and its ratio to the plain call, each the best of a few rounds.
inline void run() {
  namespace calls = vossik_server::handle::world_calls;
  calls::World world;
  if (world.failure) {
    fmt::print(stderr, "script_bench: {}\n", *world.failure);
    std::exit(1);
  }
  constexpr std::uint32_t BUDGET = 20'000'000;
  const auto best_of = [&](const char* name, int rounds) {
    calls::Ended best;
    best.seconds = 1e300;
    for (int round = 0; round < rounds; ++round) {
      calls::Ended ended = world.call(name, BUDGET);
      if (ended.seconds < best.seconds) best = std::move(ended);
    }
    return best;
  };
  const calls::Ended plain = best_of("plain", 5);
  fmt::print("world API, plain instructions, full-budget call: {:8.1f} ms CPU ({})\n", plain.seconds * 1e3,
             plain.text.substr(0, 60));
  for (const char* function : calls::FUNCTIONS) {
    const calls::Ended ended = best_of(function, 3);
    fmt::print("{} full-budget call: {:8.1f} ms CPU, ended by: {}\n", function, ended.seconds * 1e3,
               ended.text.substr(0, 60));
    fmt::print("{} full-budget call: {:.2f} of plain (target at most 4)\n", function, ended.seconds / plain.seconds);
  }
}

}  // namespace world_calls
