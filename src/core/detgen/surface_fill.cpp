// The surface fills of the chunk buffer: depth bands chosen by a per-block code
// (`fill_layers`), and runs of cover cells stood on every surface the buffer holds
// (`fill_cover`).
//
// `fill_layers` asks the cheap bounds first and lets the code field gate the depth field, so a
// chunk no layer reaches evaluates nothing, and it evaluates everything before its first
// write. `fill_cover` reads each block as the buffer holds it before the block is written, so
// nothing it writes ever counts as ground, and evaluates `take` only in blocks with a start.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "core/detgen/buffer.hpp"
#include "core/detgen/lattice.hpp"

namespace vossik_core::detgen::buffer {

namespace {

using density::Density;
using density::Scratch;
using noise::Grid3;

constexpr std::int32_t wrapping_add(std::int32_t a, std::int64_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

// Calls `visit(cx)` for every cell of a 48-cell row that is empty over a filled cell of the
// row under it, in increasing cx. Most rows of a chunk have none, and the rest a few: the row
// is compared eight cells at a time, and only the cells found are visited.
template <class Visit>
void empty_over_filled(const material::MaterialId* row, const material::MaterialId* under, Visit&& visit) {
  static_assert(sizeof(material::MaterialId) == 2 && material::AIR == 0);
  using Lanes = std::uint16_t __attribute__((vector_size(16)));
  using Masks = std::int16_t __attribute__((vector_size(16)));
  constexpr std::uint32_t LANES = sizeof(Lanes) / sizeof(std::uint16_t);
  for (std::uint32_t i = 0; i < 48; i += LANES) {
    Lanes here;
    Lanes below;
    std::memcpy(&here, row + i, sizeof here);
    std::memcpy(&below, under + i, sizeof below);
    const Masks found = (here == 0) & (below != 0);
    std::array<std::uint64_t, 2> words{};
    std::memcpy(words.data(), &found, sizeof found);
    for (std::uint32_t w = 0; w < 2; ++w) {
      // Four 16-bit lanes a word, each all ones or all zeros.
      for (std::uint64_t bits = words[w]; bits != 0;) {
        const auto lane = static_cast<std::uint32_t>(std::countr_zero(bits)) / 16;
        bits &= ~(std::uint64_t{0xFFFF} << (16 * lane));
        visit(i + 4 * w + lane);
      }
    }
  }
}

// The first layer matching depth t under block code c, or none.
const Layer* layer_for(std::span<const Layer> layers, std::int32_t c, float t) {
  for (const Layer& l : layers) {
    if ((l.code == -1 || l.code == c) && l.from <= t && t < l.to) return &l;
  }
  return nullptr;
}

}  // namespace

std::int32_t block_code(float v) {
  const float r = v + 0.5f;
  // Truncation saturating at the 32-bit bounds (both exact in a float), NaN giving 0; asked
  // for every lattice sample, so it stays in float compares.
  if (std::isnan(r)) return 0;
  if (r >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (r < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  const auto t = static_cast<std::int32_t>(r);
  if (r < static_cast<float>(t) && t != std::numeric_limits<std::int32_t>::min()) return t - 1;
  return t;
}

std::expected<void, BufferError> ChunkBuffer::fill_layers(const Density& depth, const Density& code, std::uint64_t seed,
                                                          std::span<const Layer> layers, meter::Meter& meter) {
  float max_to = 0.0f;
  for (const Layer& l : layers) {
    if (!std::isnan(l.to)) max_to = std::max(max_to, l.to);
  }
  const Grid3 grid = lattice_grid(pos_);
  const auto [low, high] = depth.bounds(seed, grid);
  if (high <= 0.0f || low >= max_to) return {};

  const bool every_block = std::any_of(layers.begin(), layers.end(), [](const Layer& l) { return l.code == -1; });
  const auto some_layer_codes = [&](std::int32_t lo, std::int32_t hi) {
    return std::any_of(layers.begin(), layers.end(), [&](const Layer& l) { return l.code >= lo && l.code <= hi; });
  };
  if (!every_block) {
    const auto [clow, chigh] = code.bounds(seed, grid);
    const std::int32_t lo = block_code(clow);
    const std::int32_t hi = block_code(chigh);
    if (lo > hi || !some_layer_codes(lo, hi)) return {};
  }

  // A lattice the buffer kept from the detail fill of the same program is read, not evaluated
  // again: the bands of a terrain cost no second evaluation of it.
  Scratch scratch;
  const auto lattice_of = [&](const Density& field,
                              std::vector<float>& own) -> std::expected<const std::vector<float>*, BufferError> {
    if (const std::vector<float>* kept = kept_lattice(field, seed)) return kept;
    meter.hold(LATTICE_SAMPLES * sizeof(float));
    own.resize(LATTICE_SAMPLES);
    meter.evaluation(field, LATTICE_SAMPLES);
    if (auto done = field.evaluate_with(seed, grid, own, scratch); !done) {
      return std::unexpected(BufferError::density_failed(std::move(done).error()));
    }
    return &own;
  };
  std::vector<float> code_values;
  const auto code_lattice = lattice_of(code, code_values);
  if (!code_lattice) return std::unexpected(code_lattice.error());
  meter.hold(LATTICE_SAMPLES * sizeof(std::int32_t));
  std::vector<std::int32_t> codes(LATTICE_SAMPLES);
  std::transform((*code_lattice)->begin(), (*code_lattice)->end(), codes.begin(), block_code);
  if (!every_block) {
    // The codes layers name, sorted, for the gate over every sample.
    std::vector<std::int32_t> named;
    for (const Layer& l : layers) named.push_back(l.code);
    std::sort(named.begin(), named.end());
    const bool reached = std::any_of(codes.begin(), codes.end(),
                                     [&](std::int32_t c) { return std::binary_search(named.begin(), named.end(), c); });
    if (!reached) return {};
  }
  std::vector<float> depth_values;
  const auto depth_lattice = lattice_of(depth, depth_values);
  if (!depth_lattice) return std::unexpected(depth_lattice.error());

  meter.work(BLOCKS);
  const std::vector<float>& d = **depth_lattice;
  constexpr std::size_t DY = LATTICE;
  constexpr std::size_t DZ = LATTICE * LATTICE;
  for (std::uint32_t z = 0; z < 16; ++z) {
    for (std::uint32_t y = 0; y < 16; ++y) {
      for (std::uint32_t x = 0; x < 16; ++x) {
        const std::size_t s = lattice_index(x + 1, y + 1, z + 1);
        const float own = d[s];
        const std::int32_t c = codes[s];
        const bool solid = own > 0.0f;
        bool crossed = false;
        for (const std::size_t n : {s - 1, s + 1, s - DY, s + DY, s - DZ, s + DZ}) {
          if ((d[n] > 0.0f) != solid || codes[n] != c) {
            crossed = true;
            break;
          }
        }
        if (!crossed) {
          if (!solid) continue;
          if (const Layer* l = layer_for(layers, c, own)) set_block(x, y, z, l->material);
          continue;
        }
        std::array<float, 8> corners{};
        bool some_positive = false;
        for (std::uint32_t k = 0; k < 8; ++k) {
          corners[k] = d[lattice_index(x + 1 + (k & 1), y + 1 + ((k >> 1) & 1), z + 1 + ((k >> 2) & 1))];
          some_positive = some_positive || corners[k] > 0.0f;
        }
        // Every cell weighs each corner by at least 1/6 along each axis, so where no corner is
        // above 0 no cell is either (a NaN corner makes every cell NaN): nothing is claimed.
        if (!some_positive) continue;
        const std::array<float, 27> cell_depths = trilinear_cells(corners);
        block::Cells cells = block_cells(x, y, z);
        bool claimed = false;
        for (std::size_t i = 0; i < 27; ++i) {
          if (!(cell_depths[i] > 0.0f)) continue;
          if (const Layer* l = layer_for(layers, c, cell_depths[i])) {
            cells[i] = l->material;
            claimed = true;
          }
        }
        if (claimed) set_block_cells(x, y, z, cells);
      }
    }
  }
  return {};
}

std::expected<void, BufferError> ChunkBuffer::fill_cover(MaterialId material, std::uint32_t cells, const Density* take,
                                                         std::uint64_t seed, std::span<const MaterialId> passable,
                                                         meter::Meter& meter) {
  const std::uint32_t run = cells == 0 ? 1 : std::min<std::uint32_t>(cells, 9);
  const bool tall = run >= 4;
  if (!is_expanded() && std::all_of(ids_.begin(), ids_.end(), [&](MaterialId m) { return m == ids_[0]; })) {
    return {};
  }
  meter.work(BLOCKS);
  // The class of the last material asked is kept: neighbouring cells mostly share one.
  MaterialId last = material::AIR;
  bool last_ground = false;
  const auto is_ground = [&](MaterialId m) {
    if (m == material::AIR) return false;
    if (m != last) {
      last = m;
      last_ground = !std::binary_search(passable.begin(), passable.end(), m);
    }
    return last_ground;
  };
  // The offset of cell row r of cell column `col` (sx + 3sz) from its block's first cell.
  const auto offset = [](std::uint32_t col, std::uint32_t r) {
    return static_cast<std::size_t>(col % 3) + 48 * static_cast<std::size_t>(r) +
           2304 * static_cast<std::size_t>(col / 3);
  };
  // The starts of every block, found before anything is written: an empty cell over a ground
  // cell, bit 3·col + r for cell row r of cell column col. A write lands only in the block
  // being visited, after its starts are read, so what the buffer holds now is what each
  // block's starts would be read from in turn.
  std::array<std::uint32_t, BLOCKS> starts{};
  if (is_expanded()) {
    const MaterialId* ids = ids_.data();
    for (std::uint32_t cz = 0; cz < 48; ++cz) {
      for (std::uint32_t cy = 1; cy < 48; ++cy) {
        const MaterialId* row = ids + 48 * static_cast<std::size_t>(cy) + 2304 * static_cast<std::size_t>(cz);
        const MaterialId* under = row - 48;
        const std::uint32_t bit_base = 3 * (3 * (cz % 3)) + cy % 3;
        empty_over_filled(row, under, [&](std::uint32_t cx) {
          if (is_ground(under[cx])) starts[block_index(cx / 3, cy / 3, cz / 3)] |= 1u << (bit_base + 3 * (cx % 3));
        });
      }
    }
  } else {
    // One id per block: a start is the lowest cell row of every column of an empty block over
    // a ground block.
    constexpr std::uint32_t ROW0 = 0b001'001'001'001'001'001'001'001'001;
    for (std::uint32_t z = 0; z < 16; ++z) {
      for (std::uint32_t y = 1; y < 16; ++y) {
        for (std::uint32_t x = 0; x < 16; ++x) {
          if (ids_[block_index(x, y, z)] == material::AIR && is_ground(ids_[block_index(x, y - 1, z)])) {
            starts[block_index(x, y, z)] = ROW0;
          }
        }
      }
    }
  }
  Cover cover;
  const auto origin = pos_.origin();
  for (std::uint32_t z = 0; z < 16; ++z) {
    for (std::uint32_t x = 0; x < 16; ++x) {
      std::array<std::uint32_t, 9> carried{};
      bool carrying = false;
      for (std::uint32_t y = 0; y < 16; ++y) {
        const std::uint32_t block_starts = starts[block_index(x, y, z)];
        const bool any_start = block_starts != 0;
        if (!any_start && !carrying) continue;
        // The block as the buffer holds it now: its cells, or one id for all 27 in block form.
        bool cells_form = is_expanded();
        MaterialId* base = cells_form ? ids_.data() + cell_base(x, y, z) : nullptr;
        const MaterialId whole = cells_form ? material::AIR : ids_[block_index(x, y, z)];
        const auto at = [&](std::uint32_t col, std::uint32_t r) { return cells_form ? base[offset(col, r)] : whole; };
        // The lowest start of each cell column, or -1.
        std::array<std::int8_t, 9> start{};
        for (std::uint32_t col = 0; col < 9; ++col) {
          const std::uint32_t rows = (block_starts >> (3 * col)) & 7u;
          start[col] = rows == 0 ? std::int8_t{-1} : static_cast<std::int8_t>(std::countr_zero(rows));
        }
        if (any_start && take != nullptr) {
          const Grid3 grid{3,
                           3,
                           3,
                           static_cast<float>(wrapping_add(origin.x, x)),
                           static_cast<float>(wrapping_add(origin.y, y)),
                           static_cast<float>(wrapping_add(origin.z, z)),
                           THIRD};
          meter.evaluation(*take, 27);
          if (auto done = take->evaluate_with(seed, grid, cover.samples, cover.scratch); !done) {
            return std::unexpected(BufferError::density_failed(std::move(done).error()));
          }
        }
        // Writes go straight into the cells; the first one expands a block-form buffer.
        const auto put = [&](std::uint32_t col, std::uint32_t r) {
          if (!cells_form) {
            expand();
            cells_form = true;
            base = ids_.data() + cell_base(x, y, z);
          }
          base[offset(col, r)] = material;
        };
        carrying = false;
        for (std::uint32_t col = 0; col < 9; ++col) {  // sz outer, sx inner: col = sx + 3sz
          const std::uint32_t n = std::exchange(carried[col], 0);
          if (n > 0) {
            std::uint32_t wrote = 0;
            bool stopped = false;
            for (std::uint32_t r = 0; r < 3 && wrote < n; ++r) {
              if (at(col, r) != material::AIR) {
                stopped = true;
                break;
              }
              put(col, r);
              ++wrote;
            }
            if (!stopped && wrote == 3) carried[col] = n > 3 ? n - 3 : 0;
          }
          if (start[col] >= 0) {
            const auto r0 = static_cast<std::uint32_t>(start[col]);
            const std::uint32_t sx = col % 3;
            const std::uint32_t sz = col / 3;
            if (take == nullptr || !(cover.samples[sx + 3 * r0 + 9 * sz] <= 0.0f)) {
              std::uint32_t wrote = 0;
              for (std::uint32_t r = r0; r < 3 && wrote < run; ++r) {
                if (at(col, r) != material::AIR) break;
                put(col, r);
                ++wrote;
              }
              const bool reached_top = wrote > 0 && r0 + wrote == 3;
              const std::uint32_t rest = reached_top && run > 3 - r0 ? run - (3 - r0) : 0;
              carried[col] = tall ? rest : 0;
            }
          }
          carrying = carrying || carried[col] != 0;
        }
      }
    }
  }
  return {};
}

}  // namespace vossik_core::detgen::buffer
