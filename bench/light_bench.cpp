// The light world over resident chunks kept in memory:
//   (1) lighting a surface chunk as it arrives, its 26 neighbours resident and lit, nothing
//       resident above them and no block emitting, against a plain breadth-first flood over flat
//       arrays of the 18 x 18 x 18 blocks around the chunk with the same seeds (target: 3x);
//   (2) a red 15 lamp placed on the floor of a closed stone cave near a chunk corner, so that
//       its light spans 8 chunks, then removed; each step is the world edit followed by
//       relighting, against a plain flood of the same lamp over a flat array of the same
//       3 x 3 x 3 chunks (targets: placing 3x, removing 4x);
//   (3) the solid-chunk shortcut per chunk.
// Prints blocks per second, the times and the ratios.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <vector>

#include "core/chunk.hpp"
#include "core/light/layer.hpp"
#include "server/light/lighting.hpp"

namespace {

using namespace vossik_core;
using vossik_core::coords::BlockPos;
using vossik_core::coords::ChunkPos;
using vossik_server::light::Chunks;
using vossik_server::light::Dry;
using vossik_server::light::Lighting;
using vossik_server::light::LightTables;
using Clock = std::chrono::steady_clock;

constexpr material::MaterialId STONE = 2;
constexpr material::MaterialId DIRT = 3;
constexpr material::MaterialId GLASS = 4;
constexpr material::MaterialId LAMP = 5;

LightTables tables() {
  LightTables t;
  t.emission = {0, 0, 0, 0, 0, 0x0F00};
  t.passes_light = {0, 0, 0, 0, 1};
  return t;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void set(Chunks& chunks, BlockPos b, material::MaterialId m) {
  chunks.at(b.chunk()).set_block_local(static_cast<std::uint32_t>(b.x & 15), static_cast<std::uint32_t>(b.y & 15),
                                       static_cast<std::uint32_t>(b.z & 15), block::BlockValue(block::Whole{m}));
}

// ---- the plain flood over flat arrays

// Channel by channel what a source delivers into a neighbour entered in direction `dir`.
inline std::uint16_t plain_reach(std::uint16_t current, std::uint16_t source, int dir, std::uint8_t falloff) {
  const unsigned loss = falloff > 1 ? falloff : 1u;
  unsigned out = 0;
  for (unsigned shift = 0; shift < 16; shift += 4) {
    const unsigned s = (source >> shift) & 15u;
    unsigned a = s > loss ? s - loss : 0u;
    if (shift == 12 && s == 15 && dir == 2 && falloff == 0) a = 15;
    out |= std::max(a, (current >> shift) & 15u) << shift;
  }
  return static_cast<std::uint16_t>(out);
}

// A box of blocks as flat arrays: face masks (0xFF where nothing is resident), falloff, light.
struct Flat {
  int n = 0;
  BlockPos origin;
  std::vector<std::uint8_t> faces;
  std::vector<std::uint8_t> falloff;
  std::vector<std::uint16_t> light;
  std::vector<int> queue;

  [[nodiscard]] int index(int x, int y, int z) const { return x + n * (y + n * z); }

  void flood() {
    const int step[6] = {-1, 1, -n, n, -n * n, n * n};
    std::size_t head = 0;
    while (head < queue.size()) {
      const int p = queue[head++];
      const std::uint16_t v = light[static_cast<std::size_t>(p)];
      const std::uint8_t own = faces[static_cast<std::size_t>(p)];
      if (v == 0 || own == 0xFF) continue;
      const int x = p % n;
      const int y = (p / n) % n;
      const int z = p / (n * n);
      const bool inside[6] = {x > 0, x<n - 1, y> 0, y<n - 1, z> 0, z < n - 1};
      for (int i = 0; i < 6; ++i) {
        if (!inside[i] || ((own >> i) & 1) == 0) continue;
        const auto q = static_cast<std::size_t>(p + step[i]);
        const std::uint8_t m = faces[q];
        if (m == 0xFF || ((m >> (i ^ 1)) & 1) == 0) continue;
        const std::uint16_t after = plain_reach(light[q], v, i, falloff[q]);
        if (after != light[q]) {
          light[q] = after;
          queue.push_back(static_cast<int>(q));
        }
      }
    }
    queue.clear();
  }
};

// The box of `n` blocks a side from `origin`, read from the chunks and a Lighting.
Flat flatten(const Chunks& chunks, const Lighting& lighting, BlockPos origin, int n) {
  Flat f;
  f.n = n;
  f.origin = origin;
  const auto size = static_cast<std::size_t>(n * n * n);
  f.faces.assign(size, 0xFF);
  f.falloff.assign(size, 0);
  f.light.assign(size, 0);
  for (int z = 0; z < n; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) {
        const BlockPos b{origin.x + x, origin.y + y, origin.z + z};
        auto it = chunks.find(b.chunk());
        const auto i = static_cast<std::size_t>(f.index(x, y, z));
        f.light[i] = lighting.at(b);
        if (it == chunks.end()) continue;
        const auto& chunk = it->second;
        const auto& e = chunk.palette()[chunk.index().get(b.local_index())];
        const bool glass = e.kind() == chunk::PaletteEntry::Kind::Whole && e.material() == GLASS;
        f.faces[i] = glass ? 63 : e.permeability();
      }
  f.queue.reserve(size * 2);
  return f;
}

// ---- (1) a surface chunk arriving

// Rolling ground: stone up to a height that varies with x and z, a dirt top, air above, and a
// few glass blocks.
void surface(Chunks& chunks, ChunkPos c) {
  chunk::Chunk ch = chunk::Chunk::uniform(c, material::AIR);
  const BlockPos o = c.block_at(0);
  for (std::uint32_t x = 0; x < 16; ++x)
    for (std::uint32_t z = 0; z < 16; ++z) {
      const int wx = o.x + static_cast<int>(x);
      const int wz = o.z + static_cast<int>(z);
      const int height = 6 + ((wx * 7 + wz * 3) & 7) / 2 + ((wx ^ wz) & 1);
      for (std::uint32_t y = 0; y < 16; ++y) {
        const int wy = o.y + static_cast<int>(y);
        material::MaterialId m = material::AIR;
        if (wy < height - 1)
          m = STONE;
        else if (wy == height - 1)
          m = DIRT;
        else if (wy == height && ((wx * 13 + wz * 5) % 29) == 0)
          m = GLASS;
        if (m != material::AIR) ch.set_block_local(x, y, z, block::BlockValue(block::Whole{m}));
      }
    }
  chunks.emplace(c, std::move(ch));
}

void place_chunk(Chunks& chunks, ChunkPos c) {
  if (c.y < 0)
    chunks.emplace(c, chunk::Chunk::uniform(c, STONE));
  else if (c.y == 0)
    surface(chunks, c);
  else
    chunks.emplace(c, chunk::Chunk::uniform(c, material::AIR));
}

void arriving_chunk() {
  const ChunkPos centre{0, 0, 0};
  Chunks chunks;
  for (int x = -1; x <= 1; ++x)
    for (int y = -1; y <= 1; ++y)
      for (int z = -1; z <= 1; ++z)
        if (ChunkPos{x, y, z} != centre) place_chunk(chunks, {x, y, z});
  Lighting base(tables());
  const Dry dry;
  // Lit top down, as a player's view fills: nothing resident above the top layer.
  std::vector<ChunkPos> order;
  for (const auto& [c, ch] : chunks) order.push_back(c);
  std::sort(order.begin(), order.end(), [](ChunkPos a, ChunkPos b) { return a.y != b.y ? a.y > b.y : a < b; });
  for (const ChunkPos c : order) base.chunk_loaded_with_fluid(&chunks, c, dry);
  place_chunk(chunks, centre);

  constexpr int REPS = 300;
  std::vector<double> ours;
  std::vector<double> plain;
  for (int r = 0; r < REPS; ++r) {
    Lighting l = base;
    const auto t0 = Clock::now();
    l.chunk_loaded_with_fluid(&chunks, centre, dry);
    ours.push_back(seconds(Clock::now() - t0));

    Flat f = flatten(chunks, base, {-1, -1, -1}, 18);
    const auto t1 = Clock::now();
    for (int z = 1; z <= 16; ++z)
      for (int y = 1; y <= 16; ++y)
        for (int x = 1; x <= 16; ++x) f.light[static_cast<std::size_t>(f.index(x, y, z))] = 0;
    for (const BlockPos b : Lighting::shell(centre)) {
      const int i = f.index(b.x + 1, b.y + 1, b.z + 1);
      if (f.light[static_cast<std::size_t>(i)] != 0) f.queue.push_back(i);
    }
    if (!chunks.contains({0, 1, 0})) {
      for (int z = 1; z <= 16; ++z)
        for (int x = 1; x <= 16; ++x) {
          const auto i = static_cast<std::size_t>(f.index(x, 16, z));
          if (f.faces[i] != 0xFF && (f.faces[i] & 8) != 0) {
            f.light[i] = static_cast<std::uint16_t>(f.light[i] | 0xF000);
            f.queue.push_back(static_cast<int>(i));
          }
        }
    }
    f.flood();
    plain.push_back(seconds(Clock::now() - t1));
  }
  const double o = median(ours);
  const double p = median(plain);
  std::printf("(1) surface chunk arriving among 26 lit neighbours\n");
  std::printf("    chunk_loaded_with_fluid: %9.1f us  %12.0f blocks/s\n", o * 1e6, 4096 / o);
  std::printf("    plain flood (18^3):      %9.1f us  %12.0f blocks/s\n", p * 1e6, 4096 / p);
  std::printf("    ratio arriving/plain: %.2fx (target <= 3x)\n", o / p);
}

// ---- (2) a lamp in a cave

void lamp_in_cave() {
  Chunks chunks;
  for (int x = -1; x <= 1; ++x)
    for (int y = -1; y <= 1; ++y)
      for (int z = -1; z <= 1; ++z) chunks.emplace(ChunkPos{x, y, z}, chunk::Chunk::uniform({x, y, z}, STONE));
  // A closed cave 24 x 13 x 24 around the corner shared by 8 chunks; its floor at y = -7.
  for (int x = -12; x < 12; ++x)
    for (int y = -6; y <= 6; ++y)
      for (int z = -12; z < 12; ++z) set(chunks, {x, y, z}, material::AIR);
  Lighting lighting(tables());
  const Dry dry;
  for (const auto& [c, ch] : chunks) lighting.chunk_loaded_with_fluid(&chunks, c, dry);
  const BlockPos lamp{0, -6, 0};

  Flat flat = flatten(chunks, lighting, {-24, -24, -24}, 48);
  const int lamp_index = flat.index(lamp.x + 24, lamp.y + 24, lamp.z + 24);

  constexpr int REPS = 300;
  std::vector<double> placing;
  std::vector<double> removing;
  std::vector<double> plain;
  std::size_t lit_blocks = 0;
  for (int r = 0; r < REPS; ++r) {
    auto t0 = Clock::now();
    set(chunks, lamp, LAMP);
    const auto touched = lighting.edited_with_fluid(&chunks, lamp, dry);
    placing.push_back(seconds(Clock::now() - t0));
    if (r == 0 && touched.size() != 8) std::printf("    (the lamp touched %zu chunks, not 8)\n", touched.size());

    t0 = Clock::now();
    set(chunks, lamp, material::AIR);
    lighting.edited_with_fluid(&chunks, lamp, dry);
    removing.push_back(seconds(Clock::now() - t0));

    std::fill(flat.light.begin(), flat.light.end(), std::uint16_t{0});
    t0 = Clock::now();
    // The lamp's own light, its open neighbours, then the flood.
    const auto li = static_cast<std::size_t>(lamp_index);
    flat.light[li] = 0x0F00;
    flat.queue.push_back(lamp_index);
    const int step[6] = {-1, 1, -48, 48, -48 * 48, 48 * 48};
    for (int i = 0; i < 6; ++i) {
      const auto q = static_cast<std::size_t>(lamp_index + step[i]);
      if (flat.faces[q] == 0xFF || ((flat.faces[q] >> (i ^ 1)) & 1) == 0) continue;
      flat.light[q] = plain_reach(flat.light[q], 0x0F00, i, flat.falloff[q]);
      flat.queue.push_back(static_cast<int>(q));
    }
    flat.flood();
    plain.push_back(seconds(Clock::now() - t0));
    if (r == 0)
      lit_blocks =
          static_cast<std::size_t>(std::count_if(flat.light.begin(), flat.light.end(), [](auto v) { return v != 0; }));
  }
  const double pl = median(placing);
  const double rm = median(removing);
  const double p = median(plain);
  const auto n = static_cast<double>(lit_blocks);
  std::printf("(2) red 15 lamp in a closed cave across 8 chunks (%zu blocks lit)\n", lit_blocks);
  std::printf("    placing:            %9.1f us  %12.0f blocks/s\n", pl * 1e6, n / pl);
  std::printf("    removing:           %9.1f us  %12.0f blocks/s\n", rm * 1e6, n / rm);
  std::printf("    plain flood (48^3): %9.1f us  %12.0f blocks/s\n", p * 1e6, n / p);
  std::printf("    ratio placing/plain: %.2fx (target <= 3x)\n", pl / p);
  std::printf("    ratio removing/plain: %.2fx (target <= 4x)\n", rm / p);
}

// ---- (3) the solid shortcut

void solid_shortcut() {
  Chunks chunks;
  for (int y = 0; y < 2; ++y) chunks.emplace(ChunkPos{0, y, 0}, chunk::Chunk::uniform({0, y, 0}, STONE));
  const Dry dry;
  constexpr int REPS = 20000;
  Lighting lighting(tables());
  lighting.chunk_loaded_with_fluid(&chunks, {0, 0, 0}, dry);
  const auto t0 = Clock::now();
  for (int r = 0; r < REPS; ++r) lighting.chunk_loaded_with_fluid(&chunks, {0, 1, 0}, dry);
  const double per = seconds(Clock::now() - t0) / REPS;
  std::printf("(3) solid-chunk shortcut: %.3f us per chunk (%llu skips)\n", per * 1e6,
              static_cast<unsigned long long>(lighting.solid_skips()));
}

}  // namespace

int main() {
  arriving_chunk();
  lamp_in_cave();
  solid_shortcut();
  return 0;
}
