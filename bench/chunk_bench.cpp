// The chunk against a flat std::array<std::uint16_t, 4096> in the same run: random block
// reads, random writes of materials already in the chunk, and the heap a chunk holds.
// Prints each figure, then each ratio on a line of its own.
//
// Targets: a random read costs at most 4x the flat array's; a uniform chunk holds at most
// 256 bytes of heap; a chunk of at most 16 materials at most 2.5 KiB.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <utility>
#include <vector>

#include "core/chunk.hpp"

namespace {

using vossik_core::block::Whole;
using vossik_core::chunk::Chunk;
using vossik_core::coords::ChunkPos;
using vossik_core::material::MaterialId;
using Flat = std::array<std::uint16_t, 4096>;

constexpr std::size_t OPS = 1 << 22;
constexpr int RUNS = 11;

volatile std::uint64_t g_sink = 0;

struct Local {
  std::uint8_t x, y, z;
};

std::vector<Local> random_positions(std::mt19937& rng) {
  std::vector<Local> out(OPS);
  for (auto& l : out) {
    const auto i = static_cast<std::uint16_t>(rng() & 4095);
    l = {static_cast<std::uint8_t>(i & 15), static_cast<std::uint8_t>((i >> 4) & 15),
         static_cast<std::uint8_t>(i >> 8)};
  }
  return out;
}

// Nanoseconds per operation of one run of `body`.
template <class F>
double ns_per_op(F&& body) {
  const auto t0 = std::chrono::steady_clock::now();
  body();
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(OPS);
}

// Best-of-RUNS figures for two loops, run alternately so that both see the same machine load.
template <class A, class B>
std::pair<double, double> best_of(A&& a, B&& b) {
  double best_a = 1e30, best_b = 1e30;
  for (int r = 0; r < RUNS; ++r) {
    best_a = std::min(best_a, ns_per_op(a));
    best_b = std::min(best_b, ns_per_op(b));
  }
  return {best_a, best_b};
}

// A chunk and a flat array with the same random blocks of `materials` whole materials.
struct Pair {
  Chunk chunk = Chunk::uniform({}, 0);
  Flat flat{};
};

Pair filled(std::uint32_t materials, std::mt19937& rng) {
  Pair p;
  p.chunk = Chunk::uniform(ChunkPos{0, 0, 0}, 2);
  p.flat.fill(2);
  if (materials > 1) {
    for (std::uint16_t i = 0; i < 4096; ++i) {
      // Every material at least once, then at random.
      const auto m = static_cast<MaterialId>(2 + (i < materials ? i : rng() % materials));
      p.chunk.set_block_local(i & 15u, (i >> 4) & 15u, i >> 8, Whole{m});
      p.flat[i] = m;
    }
  }
  return p;
}

// Nanoseconds per random read: the chunk's and the flat array's.
std::pair<double, double> reads(const Pair& p, const std::vector<Local>& pos) {
  return best_of(
      [&] {
        std::uint64_t sum = 0;
        for (const Local& l : pos) {
          const auto v = p.chunk.get_block_local(l.x, l.y, l.z);
          if (const auto* w = std::get_if<Whole>(&v)) sum += w->material;
        }
        g_sink = g_sink + sum;
      },
      [&] {
        std::uint64_t sum = 0;
        for (const Local& l : pos) sum += p.flat[vossik_core::coords::local_index(l.x, l.y, l.z)];
        g_sink = g_sink + sum;
      });
}

// Heap bytes a freshly built chunk holds: the capacities of its palette, free lists, index
// words and mixed table.
std::size_t heap_of_new_chunk(std::uint32_t materials, std::mt19937& rng) {
  return filled(materials, rng).chunk.heap_bytes();
}

}  // namespace

int main() {
  std::mt19937 rng(2026);
  const std::vector<Local> pos = random_positions(rng);
  bool ok = true;

  std::printf("random get_block_local, %zu reads, best of %d runs\n", OPS, RUNS);
  for (std::uint32_t materials : {1u, 2u, 16u, 200u}) {
    const Pair p = filled(materials, rng);
    const auto [chunk, flat] = reads(p, pos);
    std::printf("  %3u materials (index width %2u): chunk %.3f ns/read, flat array %.3f ns/read\n", materials,
                static_cast<unsigned>(p.chunk.index().bits_per_entry()), chunk, flat);
    std::printf("get ratio chunk/flat, %u materials: %.2f (target <= 4)\n", materials, chunk / flat);
    ok = ok && chunk / flat <= 4.0;
  }

  std::printf("random set_block_local of materials already in the chunk, %zu writes\n", OPS);
  for (std::uint32_t materials : {2u, 16u}) {
    Pair p = filled(materials, rng);
    std::vector<MaterialId> mats(OPS);
    for (auto& m : mats) m = static_cast<MaterialId>(2 + rng() % materials);
    const auto [chunk, flat] = best_of(
        [&] {
          for (std::size_t i = 0; i < OPS; ++i) p.chunk.set_block_local(pos[i].x, pos[i].y, pos[i].z, Whole{mats[i]});
        },
        [&] {
          for (std::size_t i = 0; i < OPS; ++i)
            p.flat[vossik_core::coords::local_index(pos[i].x, pos[i].y, pos[i].z)] = mats[i];
          g_sink = g_sink + p.flat[0];
        });
    std::printf("  %3u materials: chunk %.3f ns/write, flat array %.3f ns/write\n", materials, chunk, flat);
    std::printf("set ratio chunk/flat, %u materials: %.2f\n", materials, chunk / flat);
  }

  std::printf("heap held (the Chunk object itself is %zu bytes; a flat array is %zu bytes)\n", sizeof(Chunk),
              sizeof(Flat));
  const std::size_t uniform = heap_of_new_chunk(1, rng);
  const std::size_t sixteen = heap_of_new_chunk(16, rng);
  const std::size_t two_hundred = heap_of_new_chunk(200, rng);
  std::printf("  uniform chunk: %zu bytes of heap (target <= 256)\n", uniform);
  std::printf("  16 materials:  %zu bytes of heap (target <= 2560)\n", sixteen);
  std::printf("  200 materials: %zu bytes of heap\n", two_hundred);
  std::printf("  with the Chunk object: uniform %zu bytes, 16 materials %zu bytes\n", uniform + sizeof(Chunk),
              sixteen + sizeof(Chunk));
  std::printf("heap ratio uniform/flat: %.3f\n", static_cast<double>(uniform) / sizeof(Flat));
  std::printf("heap ratio 16 materials/flat: %.3f\n", static_cast<double>(sixteen) / sizeof(Flat));
  ok = ok && uniform <= 256 && sixteen <= 2560;

  std::printf("%s\n", ok ? "all targets met" : "TARGET MISSED");
  return ok ? 0 : 1;
}
