// The density and palette fills of the chunk buffer.
//
// Every comparison with a sample is ordered, so a NaN never fills and never takes a shortcut.
// Each fill bounds its grid first (an all-air or all-ground chunk costs no sampling), then
// evaluates the whole grid once with one scratch.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "core/detgen/buffer.hpp"
#include "core/detgen/lattice.hpp"
#include "core/float_text.hpp"

namespace vossik_core::detgen::buffer {

namespace {

using density::Density;
using density::Scratch;
using noise::Grid3;

// A 16×16×16 grid with unit spacing that starts at the chunk origin, with one sample at each
// block's lowest corner. With x varying fastest, output index i is block (i & 15, (i >> 4) & 15, i
// >> 8), which is the split that fill_density and fill_palette use.
Grid3 block_grid(ChunkPos pos) {
  const auto origin = pos.origin();
  return Grid3{16,  16, 16, static_cast<float>(origin.x), static_cast<float>(origin.y), static_cast<float>(origin.z),
               1.0f};
}

// The block's own lattice sample and its six face neighbours.
struct Neighbourhood {
  float own;
  std::array<float, 6> faces;
};

// Block (x, y, z) reads lattice point (x + 1, y + 1, z + 1), so the lattice reaches one point
// below the chunk and block 0's -1 face stays inside it. The faces are the samples at offsets ±1,
// ±LATTICE and ±LATTICE² from it.
Neighbourhood neighbourhood(const std::vector<float>& lattice, std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  const std::size_t s = lattice_index(x + 1, y + 1, z + 1);
  return {lattice[s],
          {lattice[s - 1], lattice[s + 1], lattice[s - LATTICE], lattice[s + LATTICE], lattice[s - LATTICE * LATTICE],
           lattice[s + LATTICE * LATTICE]}};
}

// Both sides use a strict >, so a value equal to the threshold, or a NaN, counts as not above. Own
// 0.5 with one face at -1 crosses 0; own 0 with every face at -1 does not.
bool crosses(const Neighbourhood& n, float threshold) {
  const bool own = n.own > threshold;
  return std::any_of(n.faces.begin(), n.faces.end(), [&](float f) { return (f > threshold) != own; });
}

// The 27 cell values of crossed block (x, y, z): interpolated from its corners, or
// evaluated at the cells' lowest corners.
std::expected<std::array<float, 27>, BufferError> cell_values(const Density& d, std::uint64_t seed, ChunkPos pos,
                                                              const std::vector<float>& lattice, std::uint32_t x,
                                                              std::uint32_t y, std::uint32_t z, bool smooth,
                                                              Scratch& scratch) {
  std::array<float, 27> values{};
  // Smooth mode evaluates nothing. Corner c takes bit 0 as +x, bit 1 as +y and bit 2 as +z, so
  // corner 0 is the block's own sample and corner 7 is its far corner.
  if (smooth) {
    std::array<float, 8> corners{};
    for (std::uint32_t c = 0; c < 8; ++c) {
      corners[c] = lattice[lattice_index(x + 1 + (c & 1), y + 1 + ((c >> 1) & 1), z + 1 + ((c >> 2) & 1))];
    }
    return trilinear_cells(corners);
  }
  const auto origin = pos.origin();
  // The sum is done in unsigned arithmetic so that it wraps instead of overflowing a signed int,
  // and then it becomes a float world coordinate.
  const auto at = [](std::int32_t base, std::uint32_t local) {
    return static_cast<float>(static_cast<std::int32_t>(static_cast<std::uint32_t>(base) + local));
  };
  // Sampled mode uses a 3×3×3 grid spaced THIRD from the block's lowest corner, so cell 0 is
  // evaluated exactly at the corner. Its output order, sx + 3·sy + 9·sz, matches that of
  // trilinear_cells.
  const Grid3 grid{3, 3, 3, at(origin.x, x), at(origin.y, y), at(origin.z, z), THIRD};
  if (auto done = d.evaluate_with(seed, grid, values, scratch); !done) {
    return std::unexpected(BufferError::density_failed(std::move(done).error()));
  }
  return values;
}

// In block form all 27 cells take the block's id; in cell form they are read as stored. Starting
// from these lets a cell keep its content wherever the fill does not write.
block::Cells current_cells(const ChunkBuffer& buffer, std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  block::Cells cells{};
  const auto ids = buffer.ids();
  if (!buffer.is_expanded()) {
    cells.fill(ids[block_index(x, y, z)]);
    return cells;
  }
  const std::size_t base = cell_base(x, y, z);
  for (std::uint8_t i = 0; i < 27; ++i) cells[i] = ids[base + cell_offset(i)];
  return cells;
}

// The band of value v (scanning from the highest down), or none.
const Band* band_of(std::span<const Band> bands, float v) {
  // check_palette sorts bands by ascending threshold, so the first match from the top is the
  // highest threshold strictly below v. With thresholds 0, 1 and 2, a value of 1 gives band 0. A
  // value at or below the lowest threshold, or a NaN, gives none.
  for (std::size_t k = bands.size(); k-- > 0;) {
    if (v > bands[k].above) return &bands[k];
  }
  return nullptr;
}

// The material of the whole-buffer shortcut over bound (low, high): the one material every
// band from low's up to high's carries, when low lies in a band.
std::optional<MaterialId> one_material(std::span<const Band> bands, float low, float high) {
  const Band* lo = band_of(bands, low);
  const Band* hi = band_of(bands, high);
  // With no band at low, some samples may fall in no band and must keep their content, so the
  // shortcut is refused. Pointer order is threshold order.
  if (lo == nullptr || hi == nullptr || hi < lo) return std::nullopt;
  // Every sample lies in [low, high] and so lands in a band from lo to hi. With thresholds 0 (A)
  // and 1 (A) and a bound of (0.5, 2.375), both ends are A and the whole chunk becomes A.
  for (const Band* b = lo; b <= hi; ++b) {
    if (b->material != lo->material) return std::nullopt;
  }
  return lo->material;
}

}  // namespace

std::string PaletteError::message() const {
  switch (kind) {
    case Kind::NoBand: return "a palette needs at least one band";
    case Kind::TooManyBands: return fmt::format("a palette may hold at most {} bands, not {}", MAX_BANDS, count);
    case Kind::ThresholdNotANumber: return "a palette threshold is not a number";
    case Kind::SharedThreshold:
      return fmt::format("two palette bands share the threshold {}", float_text::display(threshold));
  }
  // Reached only for a kind outside the enumerators.
  return {};
}

// Reports the first failure, in this order: empty, more than MAX_BANDS, any NaN threshold, then a
// duplicate. On success `bands` is left sorted by ascending threshold, which band_of and the fills
// rely on.
std::expected<void, PaletteError> check_palette(std::vector<Band>& bands) {
  if (bands.empty()) return std::unexpected(PaletteError(PaletteError::Kind::NoBand));
  if (bands.size() > MAX_BANDS) {
    PaletteError e(PaletteError::Kind::TooManyBands);
    e.count = bands.size();
    return std::unexpected(e);
  }
  // NaN is refused before sorting, because it breaks the ordering that < gives the sort.
  if (std::any_of(bands.begin(), bands.end(), [](const Band& b) { return std::isnan(b.above); })) {
    return std::unexpected(PaletteError(PaletteError::Kind::ThresholdNotANumber));
  }
  // Sorting makes equal thresholds adjacent, so one pass finds them. == treats 0 and -0 as equal,
  // and two infinities of the same sign as equal.
  std::stable_sort(bands.begin(), bands.end(), [](const Band& a, const Band& b) { return a.above < b.above; });
  for (std::size_t k = 1; k < bands.size(); ++k) {
    if (bands[k - 1].above == bands[k].above) {
      PaletteError e(PaletteError::Kind::SharedThreshold);
      e.threshold = bands[k - 1].above;
      return std::unexpected(e);
    }
  }
  return {};
}

// Trilinear blend of the eight corners (bit 0 +x, bit 1 +y, bit 2 +z) at the 27 cell positions. F
// holds the per-axis fraction for cell positions 0, 1 and 2, the middle one being 0.5.
std::array<float, 27> trilinear_cells(const std::array<float, 8>& c) {
  static constexpr std::array<float, 3> F = {std::bit_cast<float>(std::uint32_t{0x3E2AAAAB}), 0.5f,
                                             std::bit_cast<float>(std::uint32_t{0x3F555555})};
  const auto lerp = [](float a, float b, float t) {
    const float d = b - a;
    const float m = d * t;
    return a + m;
  };
  std::array<float, 27> out{};
  for (std::size_t sz = 0; sz < 3; ++sz) {
    for (std::size_t sy = 0; sy < 3; ++sy) {
      for (std::size_t sx = 0; sx < 3; ++sx) {
        std::array<float, 2> g{};
        for (std::size_t d = 0; d < 2; ++d) {
          // For z layer d, e0 and e1 interpolate along x on the y = 0 and y = 1 edges, and y then
          // blends them. The two layers are blended along z and stored at sx + 3·sy + 9·sz.
          const float e0 = lerp(c[0 + 4 * d], c[1 + 4 * d], F[sx]);
          const float e1 = lerp(c[2 + 4 * d], c[3 + 4 * d], F[sx]);
          g[d] = lerp(e0, e1, F[sy]);
        }
        out[sx + 3 * sy + 9 * sz] = lerp(g[0], g[1], F[sz]);
      }
    }
  }
  return out;
}

std::expected<void, BufferError> ChunkBuffer::fill_density(const Density& d, std::uint64_t seed, MaterialId material) {
  const Grid3 grid = block_grid(pos_);
  // The whole chunk is bounded before any evaluation. With no positive sample possible, the buffer
  // is left untouched in whatever form it has; with all samples positive, fill_all writes it
  // whole.
  const auto [low, high] = d.bounds(seed, grid);
  if (high <= 0.0f) return {};
  if (low > 0.0f) {
    fill_all(material);
    return {};
  }
  std::vector<float> values(BLOCKS);
  Scratch scratch;
  if (auto done = d.evaluate_with(seed, grid, values, scratch); !done) {
    return std::unexpected(BufferError::density_failed(std::move(done).error()));
  }
  // In block form, ids_ is indexed like the grid's output, so each positive sample writes its
  // block directly; in cell form each block goes through set_block.
  if (!is_expanded()) {
    for (std::size_t i = 0; i < BLOCKS; ++i) {
      // Strict > 0, so a sample of exactly 0, or a NaN, leaves the block as it was.
      if (values[i] > 0.0f) ids_[i] = material;
    }
    return {};
  }
  for (std::uint32_t i = 0; i < BLOCKS; ++i) {
    if (values[i] > 0.0f) set_block(i & 15, (i >> 4) & 15, i >> 8, material);
  }
  return {};
}

std::expected<void, BufferError> ChunkBuffer::fill_density_detail(const Density& d, std::uint64_t seed,
                                                                  MaterialId material, bool smooth) {
  // The lattice grid is bounded as a whole, and the face samples the neighbourhoods read come from
  // that same lattice, so the shortcuts cover them too.
  const Grid3 grid = lattice_grid(pos_);
  const auto [low, high] = d.bounds(seed, grid);
  if (high <= 0.0f) return {};
  if (low > 0.0f) {
    fill_all(material);
    return {};
  }
  std::vector<float> lattice(LATTICE_SAMPLES);
  Scratch scratch;
  if (auto done = d.evaluate_with(seed, grid, lattice, scratch); !done) {
    return std::unexpected(BufferError::density_failed(std::move(done).error()));
  }
  for (std::uint32_t z = 0; z < 16; ++z) {
    for (std::uint32_t y = 0; y < 16; ++y) {
      for (std::uint32_t x = 0; x < 16; ++x) {
        const Neighbourhood n = neighbourhood(lattice, x, y, z);
        // When all six faces agree with the block's own sample, that sample alone decides: the
        // whole block is filled or it is left untouched.
        if (!crosses(n, 0.0f)) {
          if (n.own > 0.0f) set_block(x, y, z, material);
          continue;
        }
        // Cells not above 0 keep what current_cells read, so a crossed block with no positive cell
        // is still written back through set_block_cells.
        auto values = cell_values(d, seed, pos_, lattice, x, y, z, smooth, scratch);
        // A failed evaluation returns at once, with the blocks before this one already written.
        if (!values) return std::unexpected(std::move(values).error());
        block::Cells cells = current_cells(*this, x, y, z);
        for (std::size_t i = 0; i < 27; ++i) {
          if ((*values)[i] > 0.0f) cells[i] = material;
        }
        set_block_cells(x, y, z, cells);
      }
    }
  }
  // Reached only after every block is written, never after a shortcut; the lattice is moved into
  // keep_lattice together with the program and seed.
  keep_lattice(d, seed, std::move(lattice));
  return {};
}

std::expected<void, BufferError> ChunkBuffer::fill_palette(const Density& d, std::uint64_t seed,
                                                           std::span<const Band> bands) {
  const Grid3 grid = block_grid(pos_);
  const auto [low, high] = d.bounds(seed, grid);
  // bands must be non-empty and sorted, as check_palette leaves them. If the lowest threshold is
  // at or above the bound's high, no sample exceeds any threshold and nothing is written.
  if (bands.front().above >= high) return {};
  if (const auto whole = one_material(bands, low, high)) {
    fill_all(*whole);
    return {};
  }
  std::vector<float> values(BLOCKS);
  Scratch scratch;
  if (auto done = d.evaluate_with(seed, grid, values, scratch); !done) {
    return std::unexpected(BufferError::density_failed(std::move(done).error()));
  }
  for (std::uint32_t i = 0; i < BLOCKS; ++i) {
    // A sample in no band (at or below the lowest threshold, or NaN) leaves its block as it was.
    if (const Band* b = band_of(bands, values[i])) set_block(i & 15, (i >> 4) & 15, i >> 8, b->material);
  }
  return {};
}

std::expected<void, BufferError> ChunkBuffer::fill_palette_detail(const Density& d, std::uint64_t seed,
                                                                  std::span<const Band> bands, bool smooth) {
  const Grid3 grid = lattice_grid(pos_);
  const auto [low, high] = d.bounds(seed, grid);
  if (bands.front().above >= high) return {};
  if (const auto whole = one_material(bands, low, high)) {
    fill_all(*whole);
    return {};
  }
  std::vector<float> lattice(LATTICE_SAMPLES);
  Scratch scratch;
  if (auto done = d.evaluate_with(seed, grid, lattice, scratch); !done) {
    return std::unexpected(BufferError::density_failed(std::move(done).error()));
  }
  // One flag per band. check_palette keeps bands.size() within MAX_BANDS.
  std::array<bool, MAX_BANDS> crossed{};
  for (std::uint32_t z = 0; z < 16; ++z) {
    for (std::uint32_t y = 0; y < 16; ++y) {
      for (std::uint32_t x = 0; x < 16; ++x) {
        const Neighbourhood n = neighbourhood(lattice, x, y, z);
        bool any = false;
        for (std::size_t k = 0; k < bands.size(); ++k) {
          crossed[k] = crosses(n, bands[k].above);
          any = any || crossed[k];
        }
        if (!any) {
          if (const Band* b = band_of(bands, n.own)) set_block(x, y, z, b->material);
          continue;
        }
        auto values = cell_values(d, seed, pos_, lattice, x, y, z, smooth, scratch);
        if (!values) return std::unexpected(std::move(values).error());
        block::Cells cells = current_cells(*this, x, y, z);
        for (std::size_t i = 0; i < 27; ++i) {
          for (std::size_t k = bands.size(); k-- > 0;) {
            // Bands are scanned from the highest. A crossed band tests the cell's value; an
            // uncrossed band tests the block's own sample, which all of its faces agree with.
            // Block x = 4 of the test ramp has own 1 and +x 1.125: band 1 is crossed, so its cells
            // above 1 take band 1, although own 1 alone would give band 0.
            const float v = crossed[k] ? (*values)[i] : n.own;
            if (v > bands[k].above) {
              cells[i] = bands[k].material;
              break;
            }
          }
        }
        // A cell that matches no band keeps what current_cells read.
        set_block_cells(x, y, z, cells);
      }
    }
  }
  keep_lattice(d, seed, std::move(lattice));
  return {};
}

}  // namespace vossik_core::detgen::buffer
