// The chunk while the mods' generators write it.
//
// A buffer keeps one material id per block (4,096 ids, 8 KiB) until something needs finer
// detail; the first cell-level write expands it to one id per cell (110,592 ids, 216 KiB,
// the chunk's 48 × 48 × 48 cell grid). Only the whole-buffer write (`fill_all`) returns it to
// block form. Ids are stored as given and never looked up: 0 is air, anything else counts as
// filled. Beside the ids the buffer holds the chunk's fluid layer, which starts dry, and the
// chunk's position. At the end a buffer becomes a stored `Chunk` through `to_chunk`; the fluid
// layer is copied out beside it.
//
// Local block coordinates are 0..15 and the caller guarantees the range. A buffer belongs to
// one generation call on one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/block.hpp"
#include "core/chunk.hpp"
#include "core/coords.hpp"
#include "core/detgen/density.hpp"
#include "core/detgen/meter.hpp"
#include "core/error.hpp"
#include "core/fluid/layer.hpp"
#include "core/material.hpp"

namespace vossik_core::detgen::buffer {

using coords::ChunkPos;
using coords::SubNodePos;
using material::MaterialId;

// Blocks of a chunk, and cells along one side of the chunk's cell grid.
inline constexpr std::size_t BLOCKS = 4096;
inline constexpr std::int32_t CELL_SIDE = 48;
inline constexpr std::size_t CELLS = 110'592;

// The index of block (x, y, z) in block form, and of its first cell in cell form.
[[nodiscard]] constexpr std::size_t block_index(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return x + 16 * y + 256 * z;
}
[[nodiscard]] constexpr std::size_t cell_base(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return 3 * x + 144 * y + 6912 * z;
}
// The offset of cell i (cell order sx + 3sy + 9sz) from its block's first cell.
[[nodiscard]] constexpr std::size_t cell_offset(std::uint8_t i) {
  return static_cast<std::size_t>(i % 3) + 48 * static_cast<std::size_t>((i / 3) % 3) +
         2304 * static_cast<std::size_t>(i / 9);
}

// The error of a fill writing into a buffer; its message is what the calling Lua method raises.
class BufferError final : public ErrorWithSource {
 public:
  enum class Kind {
    HeightmapColumns,   // expected, found
    WithinReadsHeight,  // height: the lowest block row of the chunk
    DensityFailed,      // density: the evaluation error, printed as its own message
  };

  Kind kind;
  std::uint64_t expected = 0;
  std::uint64_t found = 0;
  std::int32_t height = 0;
  std::optional<density::DensityError> density;

  static BufferError heightmap_columns(std::uint64_t found, std::uint64_t expected = 256);
  static BufferError within_reads_height(std::int32_t height);
  static BufferError density_failed(density::DensityError error);

  [[nodiscard]] std::string message() const override;
  [[nodiscard]] std::string to_string() const { return message(); }

 private:
  explicit BufferError(Kind k) : kind(k) {}
};

// One palette band: values strictly above `above` (and at or under the next band's
// threshold) take `material`.
struct Band {
  float above;
  MaterialId material;
};

// Why a palette is refused.
struct PaletteError final : ErrorWithSource {
  enum class Kind {
    NoBand,
    TooManyBands,  // count
    ThresholdNotANumber,
    SharedThreshold,  // threshold
  };
  Kind kind;
  std::size_t count = 0;
  float threshold = 0.0f;

  explicit PaletteError(Kind k) : kind(k) {}
  [[nodiscard]] std::string message() const override;
};

// The most bands a palette may hold.
inline constexpr std::size_t MAX_BANDS = 16;

// Checks a palette and sorts it by threshold (stably): 1 to 16 bands, no NaN threshold, no
// two thresholds equal (0 and -0 are equal). The palette fills take only a checked palette.
std::expected<void, PaletteError> check_palette(std::vector<Band>& bands);

// The 27 cell values of a block from its eight corner samples, corner (a, b, d) at
// corners[a + 2b + 4d], interpolated at the cell centres (1/6, 1/2, 5/6 along each axis).
[[nodiscard]] std::array<float, 27> trilinear_cells(const std::array<float, 8>& corners);

// One band of `fill_layers`: blocks whose code is `code` (-1: every block) and whose depth t
// has from <= t < to take `material`. The first matching layer of a list wins.
struct Layer {
  std::int32_t code = -1;
  float from = 0.0f;
  float to = 0.0f;
  MaterialId material = 0;
};

// The code of a value: floor(v + 0.5) as a saturating 32-bit integer, NaN giving 0.
[[nodiscard]] std::int32_t block_code(float v);

// The working state of one `fill_cover` call: the 27 samples of `take` for one block and the
// scratch that evaluates them, made once per call.
struct Cover {
  std::array<float, 27> samples{};
  density::Scratch scratch;
};

// The cell mask of a whole block.
inline constexpr std::uint32_t FULL_MASK = (1u << 27) - 1;

// One block of a schematic: its offset from the root, the material written into the cells
// its mask names (0 carves), and the mask (only its low 27 bits name cells).
struct StampBlock {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::int32_t dz = 0;
  MaterialId material = 0;
  std::uint32_t mask = 0;
  friend bool operator==(const StampBlock&, const StampBlock&) = default;
};

// A structure laid out around a root block, immutable once built. Blocks are written in list
// order, so a later block lands over an earlier one at the same offset. The extents are the
// largest |dx| and |dz| (|-2^31| saturating to 2^31 - 1) and the lowest and highest dy,
// each folded in from 0.
class Schematic {
 public:
  Schematic() = default;
  explicit Schematic(std::vector<StampBlock> blocks);

  [[nodiscard]] const std::vector<StampBlock>& blocks() const { return blocks_; }
  [[nodiscard]] std::int32_t reach_x() const { return reach_x_; }
  [[nodiscard]] std::int32_t reach_z() const { return reach_z_; }
  [[nodiscard]] std::int32_t low() const { return low_; }
  [[nodiscard]] std::int32_t high() const { return high_; }
  // The blocks turned `turns & 3` quarter turns about the vertical through the root, in the
  // same order: one turn takes (dx, dy, dz) to (dz, dy, -dx), negation saturating, and turns
  // the mask (cut to 27 bits). The work is reported to `meter` first, one unit a block.
  [[nodiscard]] std::vector<StampBlock> turned(std::uint32_t turns, meter::Meter& meter = meter::unmetered()) const;
  // Heap bytes of the block list.
  [[nodiscard]] std::size_t heap_bytes() const { return blocks_.capacity() * sizeof(StampBlock); }

 private:
  std::vector<StampBlock> blocks_;
  std::int32_t reach_x_ = 0;
  std::int32_t reach_z_ = 0;
  std::int32_t low_ = 0;
  std::int32_t high_ = 0;
};

// The request of `scatter`.
struct ScatterSpec {
  const density::Density* depth = nullptr;       // never null: positive in the ground
  std::span<const Schematic* const> schematics;  // repeating one weights it; none null
  const density::Density* stand = nullptr;       // optional: a surface is used only where positive
  std::uint64_t salt = 0;
  std::uint32_t cell = 4;  // side of a square in blocks
  float chance = 1.0f;     // probability that a square holds a structure
  std::int32_t sink = 1;   // blocks the root sits below the block over the surface
};

// The request of the terraced fluid fill.
struct Terrace {
  const density::Density* level = nullptr;   // never null: a world height per column
  const density::Density* within = nullptr;  // optional: positive where the body may lie
  fluid::FluidId fluid = 0;
  std::optional<MaterialId> lip;
};

class ChunkBuffer {
 public:
  // Block form, every block `start`, dry, at `pos`.
  ChunkBuffer(ChunkPos pos, MaterialId start);

  [[nodiscard]] ChunkPos pos() const { return pos_; }
  // True in cell form.
  [[nodiscard]] bool is_expanded() const { return ids_.size() == CELLS; }
  // The ids: 4,096 in block form (index x + 16y + 256z), 110,592 in cell form
  // (index cx + 48cy + 2304cz).
  [[nodiscard]] std::span<const MaterialId> ids() const { return ids_; }

  // Block form: the block's id. Cell form: all 27 cells of the block. Never expands.
  void set_block(std::uint32_t x, std::uint32_t y, std::uint32_t z, MaterialId material);
  // Expands (always), then writes the block's 27 cells, given in cell order.
  void set_block_cells(std::uint32_t x, std::uint32_t y, std::uint32_t z, const block::Cells& cells);
  // Writes one cell when its block lies in this chunk and answers whether it did; a cell of
  // another chunk changes nothing and does not expand.
  bool set_subnode_world(SubNodePos cell, MaterialId material);
  // Expands, then writes cell (cx, cy, cz) of the chunk's cell grid, each 0..47.
  void set_cell(std::uint32_t cx, std::uint32_t cy, std::uint32_t cz, MaterialId material);
  // The block's 27 cells in cell order (block form: the block's id in all 27).
  [[nodiscard]] block::Cells block_cells(std::uint32_t x, std::uint32_t y, std::uint32_t z) const;
  // Expands when `mask` names a cell, then writes `material` into the cells it names (its low
  // 27 bits); the other cells keep what they held.
  void merge_cells(std::uint32_t x, std::uint32_t y, std::uint32_t z, MaterialId material, std::uint32_t mask);
  // The block's non-air cells: 0 or 27 in block form.
  [[nodiscard]] std::uint32_t filled_cells(std::uint32_t x, std::uint32_t y, std::uint32_t z) const;
  // Switches to cell form, each block's id copied into its 27 cells; nothing in cell form.
  void expand();
  // The whole-buffer write: block form, every block `material`. The fluid is untouched.
  void fill_all(MaterialId material);

  // The stored chunk. Block form: a chunk of block 0's material, then every block that
  // differs from block 0 written whole, so block 0's material is the palette's first entry.
  // Cell form: all air, then every block's 27 cells in block order. The buffer is unchanged.
  [[nodiscard]] chunk::Chunk to_chunk() const;

  [[nodiscard]] fluid::layer::FluidLayer& fluid() { return fluid_; }
  [[nodiscard]] const fluid::layer::FluidLayer& fluid() const { return fluid_; }

  // ---- Fills (the whole-buffer write of each is `fill_all`) ----
  // `material` in every block whose own corner sample is positive. A density error is
  // returned before anything is written.
  std::expected<void, BufferError> fill_density(const density::Density& d, std::uint64_t seed, MaterialId material);
  // The same at cell resolution in the blocks the surface crosses (smooth: cells
  // interpolated from the block's corners; sampled: cells evaluated at their lowest corners).
  std::expected<void, BufferError> fill_density_detail(const density::Density& d, std::uint64_t seed,
                                                       MaterialId material, bool smooth);
  // Several materials from one evaluation; `bands` must have passed check_palette.
  std::expected<void, BufferError> fill_palette(const density::Density& d, std::uint64_t seed,
                                                std::span<const Band> bands);
  std::expected<void, BufferError> fill_palette_detail(const density::Density& d, std::uint64_t seed,
                                                       std::span<const Band> bands, bool smooth);
  // `fluid` in every block below world height `level` that is not wholly filled.
  void fill_fluid_below(std::int32_t level, fluid::FluidId fluid);
  // A body of fluid whose level is read once per column; answers how many blocks became lips.
  std::expected<std::uint32_t, BufferError> fill_fluid_terraced(const Terrace& terrace, std::uint64_t seed);

  // Paints depth bands chosen by a per-block code over the surface (see surface_fill.cpp).
  // Everything is evaluated before the first write, so an error leaves the buffer as it was.
  std::expected<void, BufferError> fill_layers(const density::Density& depth, const density::Density& code,
                                               std::uint64_t seed, std::span<const Layer> layers,
                                               meter::Meter& meter = meter::unmetered());
  // Stands runs of `cells` cells (0 taken as 1, above 9 as 9) of `material` on every surface
  // the buffer holds, where `take` (when given) is not at or below 0. `passable` is sorted.
  // An error keeps the runs of the blocks visited before it.
  std::expected<void, BufferError> fill_cover(MaterialId material, std::uint32_t cells, const density::Density* take,
                                              std::uint64_t seed, std::span<const MaterialId> passable,
                                              meter::Meter& meter = meter::unmetered());
  // Places schematics on the terrain surface of squares of ground, writing the part of each
  // that lies in this chunk (see scatter.cpp); answers the placements that reached it.
  std::expected<std::uint64_t, BufferError> scatter(std::uint64_t seed, const ScatterSpec& spec,
                                                    meter::Meter& meter = meter::unmetered());

  // Heap bytes the buffer holds: its ids, a full fluid layer's states and the kept lattice.
  [[nodiscard]] std::size_t heap_bytes() const;

 private:
  // The corner lattice of the program with id `program` under `seed`, when it is the one
  // kept, else null.
  [[nodiscard]] const std::vector<float>* kept_lattice(const density::Density& d, std::uint64_t seed) const;
  // Keeps the corner lattice just evaluated, so that a later fill over the same program (the
  // bands of the terrain just filled) reads it instead of evaluating it again.
  void keep_lattice(const density::Density& d, std::uint64_t seed, std::vector<float> values);

  // The last corner lattice a detail fill evaluated, with its program's id and seed; its
  // values depend on nothing the buffer holds but its position, which never changes.
  struct Lattice {
    std::uint64_t program = 0;
    std::uint64_t seed = 0;
    std::vector<float> values;
  };

  std::vector<MaterialId> ids_;
  fluid::layer::FluidLayer fluid_;
  ChunkPos pos_;
  Lattice lattice_;
};

}  // namespace vossik_core::detgen::buffer
