// The fluid solver over one domain's resident chunks, through the server's Wet view:
//   (a) steps that each process 512 blocks of a spreading pool, against a plain pass over the
//       same 512 blocks reading each block's state and occupancy and those of its six face
//       neighbours through the same Wet (target: at most 6x);
//   (b) the time per taken block to work a woken flat pool of 1,000, 10,000 and 100,000 blocks
//       back to rest (target: the time per block at 100,000 at most 1.3x that at 1,000).
// Prints blocks per second, the times and the ratios.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

#include "core/chunk.hpp"
#include "core/fluid/solver.hpp"
#include "server/fluid/fluidics.hpp"

namespace {

using namespace vossik_core;
using vossik_core::coords::BlockPos;
using vossik_core::coords::ChunkPos;
using vossik_core::fluid::Fluid;
using vossik_core::fluid::make_state;
using vossik_core::fluid::solver::Solver;
using vossik_core::fluid::solver::Tuning;
using vossik_core::fluid::solver::Tunings;
using vossik_server::fluid::Absorbs;
using vossik_server::fluid::Chunks;
using vossik_server::fluid::Layers;
using vossik_server::fluid::Wet;
// The CPU time of this thread: on a machine shared with other work, time spent waiting for a
// core is not time spent stepping.
struct Clock {
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<Clock, duration>;
  static time_point now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return time_point(duration(std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec));
  }
};

constexpr material::MaterialId STONE = 5;

// A square pool of side `side` blocks at y = 1, on a stone floor and walled by stone.
struct Pool {
  Chunks chunks;
  Layers layers;
  std::vector<BlockPos> blocks;
};

Pool make_pool(std::int32_t side, bool checker) {
  Pool p;
  const std::int32_t span = side + 2;
  const std::int32_t n = (span + 15) / 16;
  for (std::int32_t cx = 0; cx < n; ++cx)
    for (std::int32_t cz = 0; cz < n; ++cz) {
      chunk::Chunk c = chunk::Chunk::uniform({cx, 0, cz}, material::AIR);
      for (std::uint32_t x = 0; x < 16; ++x)
        for (std::uint32_t z = 0; z < 16; ++z) {
          c.set_block_local(x, 0, z, block::BlockValue(block::Whole{STONE}));
          const std::int32_t wx = cx * 16 + static_cast<std::int32_t>(x);
          const std::int32_t wz = cz * 16 + static_cast<std::int32_t>(z);
          if (wx == 0 || wz == 0 || wx == span - 1 || wz == span - 1)
            c.set_block_local(x, 1, z, block::BlockValue(block::Whole{STONE}));
        }
      p.chunks.emplace(ChunkPos{cx, 0, cz}, std::move(c));
    }
  Absorbs none;
  const std::vector<material::MaterialId> empty;
  Wet w(p.layers, none, empty, empty, &p.chunks);
  for (std::int32_t x = 1; x <= side; ++x)
    for (std::int32_t z = 1; z <= side; ++z) {
      const std::uint16_t v = checker ? static_cast<std::uint16_t>(((x + z) & 1) ? 6 : 14) : 10;
      w.set_fluid({x, 1, z}, make_state(1, v));
      p.blocks.push_back({x, 1, z});
    }
  return p;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void spreading_steps() {
  const Tunings tunings = Tunings::uniform(Tuning{});
  const Absorbs none;
  const std::vector<material::MaterialId> empty;
  constexpr int STEPS = 40;
  constexpr std::size_t PER_STEP = vossik_core::fluid::solver::MAX_PROCESSED;

  // Every block of the pool is woken in one set, so step i processes the blocks i * 512 to
  // i * 512 + 511 of the pool in the set's order; the check below makes sure of it. Putting the
  // woken set in order is the cost of waking, not of the steps, and is done before timing; the
  // flows of each step are handed on and cleared, as the server's tick does.
  double step_time = 0;
  {
    Pool p = make_pool(150, true);
    Solver s;
    for (const BlockPos b : p.blocks) s.wake(b);
    (void)s.active();
    Wet w(p.layers, none, empty, empty, &p.chunks);
    std::vector<vossik_core::fluid::solver::Flow> flows;
    for (int i = 0; i < STEPS; ++i) {
      const auto t0 = Clock::now();
      s.step(w, tunings, static_cast<std::uint64_t>(i), 1, flows);
      step_time += seconds(Clock::now() - t0);
      flows.clear();
      if (s.carried().front().taken() != (static_cast<std::size_t>(i) + 1) * PER_STEP) {
        std::printf("(a) step %d did not process the next %zu blocks of the pool\n", i, PER_STEP);
      }
    }
  }
  const std::size_t processed = STEPS * PER_STEP;

  // The plain pass: for each step, the same 512 blocks it processed, each with its six
  // neighbours.
  Pool p = make_pool(150, true);
  std::vector<BlockPos> order(p.blocks);
  std::sort(order.begin(), order.end());
  Wet w(p.layers, none, empty, empty, &p.chunks);
  std::uint64_t sink = 0;
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < STEPS; ++i) {
    for (std::size_t k = i * PER_STEP; k < (i + 1) * PER_STEP; ++k) {
      const BlockPos b = order[k];
      for (const BlockPos n : {b, b.offset(-1, 0, 0), b.offset(1, 0, 0), b.offset(0, -1, 0), b.offset(0, 1, 0),
                               b.offset(0, 0, -1), b.offset(0, 0, 1)}) {
        sink += w.fluid(n);
        sink += w.occupancy(n).value_or(99);
      }
    }
  }
  const double pass_time = seconds(Clock::now() - t0);
  std::printf(
      "(a) spreading pool: %.0f blocks/s stepped, %.0f blocks/s plain pass; %.2f us vs %.2f us per "
      "512-block step; ratio %.2fx (target <= 6x)  [%llu]\n",
      static_cast<double>(processed) / step_time, static_cast<double>(processed) / pass_time, step_time / STEPS * 1e6,
      pass_time / STEPS * 1e6, step_time / pass_time, static_cast<unsigned long long>(sink % 10));
}

struct Rest {
  double seconds;
  std::size_t taken;
  std::size_t pool;
};

Rest to_rest(std::size_t target) {
  const Tunings tunings = Tunings::uniform(Tuning{});
  const Absorbs none;
  const std::vector<material::MaterialId> empty;
  const auto side = static_cast<std::int32_t>(std::lround(std::sqrt(static_cast<double>(target))));
  Pool p = make_pool(side, true);
  Solver s;
  for (const BlockPos b : p.blocks) s.wake(b);
  Wet w(p.layers, none, empty, empty, &p.chunks);
  std::vector<vossik_core::fluid::solver::Flow> flows;
  std::size_t taken = 0;
  std::uint64_t tick = 0;
  const auto t0 = Clock::now();
  while ((!s.active().empty() || !s.carried().empty()) && tick < 1'000'000) {
    // Nothing is deferred or evaporating here: what a step takes is what was queued minus what
    // it left queued.
    const std::size_t queued = s.carried_count() + s.active().size();
    s.step(w, tunings, tick++, 1, flows);
    taken += queued - s.carried_count();
    flows.clear();
    s.take_blocked();
  }
  return {seconds(Clock::now() - t0), taken, p.blocks.size()};
}

}  // namespace

int main() {
  spreading_steps();
  double per_block[3] = {};
  const std::size_t sizes[3] = {1'000, 10'000, 100'000};
  for (int i = 0; i < 3; ++i) {
    const Rest r = to_rest(sizes[i]);
    per_block[i] = r.seconds / static_cast<double>(r.taken);
    std::printf(
        "(b) flat pool of %zu blocks to rest: %.3f ms, %zu blocks taken, %.3f us per taken block, "
        "%.0f blocks/s\n",
        r.pool, r.seconds * 1e3, r.taken, per_block[i] * 1e6, 1.0 / per_block[i]);
  }
  std::printf("(b) per-block time 100,000 vs 1,000: %.2fx (target <= 1.3x)\n", per_block[2] / per_block[0]);
  return 0;
}
