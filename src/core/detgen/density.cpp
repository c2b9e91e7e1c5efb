/*
 * Compiles a postfix list of density operations into a checked program and evaluates it over a 3-D
 * sample grid, or bounds it over that grid with interval arithmetic. compile checks each
 * operation's float fields and its stack effect, then plans memo slots so that repeated noise
 * leaves are filled only once. evaluate_with runs the program with one whole-grid loop per
 * operation on Scratch buffers, and the sample layout has x varying fastest, then y, then z.
 * bounds walks the same operations on intervals and widens the result by a small margin.
 */
#include "core/detgen/density.hpp"

#include <algorithm>
#include <atomic>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "core/script/readers.hpp"

namespace vossik_core::detgen::density {

namespace {

constexpr float inf = std::numeric_limits<float>::infinity();

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// How many values an operation takes off the stack.
std::uint32_t pops(const Op& op) {
  // Every operation pushes exactly one value, so its net effect on the depth is 1 − pops. Leaves
  // (Const, Axis, the noises, MapSample) fall to the generic case and pop nothing.
  return std::visit(Overloaded{
                        [](const Add&) { return 2u; },
                        [](const Sub&) { return 2u; },
                        [](const Mul&) { return 2u; },
                        [](const Div&) { return 2u; },
                        [](const Min&) { return 2u; },
                        [](const Max&) { return 2u; },
                        [](const Abs&) { return 1u; },
                        [](const Clamp&) { return 1u; },
                        [](const auto&) { return 0u; },
                    },
                    op);
}

bool finite(float v) { return std::isfinite(v); }

// The float fields of an operation that must be finite, and then the stretch rule.
std::expected<void, DensityError> check_fields(const Op& op) {
  // Reports the first non-finite field by name, so a program fails at its first bad number.
  const auto need = [](float v, std::string_view what) -> std::expected<void, DensityError> {
    if (!finite(v)) return std::unexpected(DensityError::not_finite(what));
    return {};
  };
  const auto options = [&](const noise::FractalOptions& o) -> std::expected<void, DensityError> {
    VOSSIK_TRY_VOID(need(o.frequency, "a noise frequency"));
    VOSSIK_TRY_VOID(need(o.lacunarity, "a noise lacunarity"));
    VOSSIK_TRY_VOID(need(o.gain, "a noise gain"));
    return {};
  };
  if (const auto* c = std::get_if<Const>(&op)) return need(c->value, "a constant");
  if (const auto* n = std::get_if<Noise>(&op)) {
    VOSSIK_TRY_VOID(need(n->amplitude, "a noise amplitude"));
    VOSSIK_TRY_VOID(options(n->options));
    for (float s : {n->stretch.x, n->stretch.y, n->stretch.z}) VOSSIK_TRY_VOID(need(s, "a noise stretch"));
    // Finiteness is checked first, so this loop only has to reject zero and negative stretches.
    // bounds divides the axis ranges by the stretch, and a zero stretch would make that a division
    // by zero.
    for (float s : {n->stretch.x, n->stretch.y, n->stretch.z}) {
      if (!(s > 0.0f)) return std::unexpected(DensityError::bad_stretch(s));
    }
    return {};
  }
  // Noise2 has no stretch, so only its amplitude and fractal options are checked.
  if (const auto* n = std::get_if<Noise2>(&op)) {
    VOSSIK_TRY_VOID(need(n->amplitude, "a noise amplitude"));
    return options(n->options);
  }
  if (const auto* c = std::get_if<Clamp>(&op)) {
    VOSSIK_TRY_VOID(need(c->low, "a clamp bound"));
    return need(c->high, "a clamp bound");
  }
  // Operations without float fields always pass.
  return {};
}

// The memo key of a noise operation: its variant and fields as raw bits.
class KeyWriter {
 public:
  // The leading tag byte keeps different noise variants apart even when their field bytes happen
  // to match.
  explicit KeyWriter(std::uint8_t tag) { bytes_.push_back(static_cast<char>(tag)); }
  // Floats are keyed by bit pattern, so 0.0 and −0.0 give different keys. Non-finite values were
  // rejected before keys are built.
  KeyWriter& f(float v) { return raw(std::bit_cast<std::uint32_t>(v)); }
  KeyWriter& options(const noise::FractalOptions& o) { return raw(o.octaves).f(o.frequency).f(o.lacunarity).f(o.gain); }
  template <class T>
  KeyWriter& raw(T v) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    bytes_.append(b, sizeof(T));
    return *this;
  }
  std::string take() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

// Only Noise, Contour and Noise2 get a key, and each key covers every field that changes their
// output. The world seed is left out because one evaluation uses one seed for all operations.
std::optional<std::string> memo_key(const Op& op) {
  if (const auto* n = std::get_if<Noise>(&op)) {
    return KeyWriter(0)
        .f(n->amplitude)
        .f(n->stretch.x)
        .f(n->stretch.y)
        .f(n->stretch.z)
        .options(n->options)
        .raw(n->stream)
        .take();
  }
  if (const auto* c = std::get_if<Contour>(&op)) {
    return KeyWriter(1).raw(static_cast<std::uint8_t>(c->is_signed)).options(c->options).raw(c->stream).take();
  }
  if (const auto* n = std::get_if<Noise2>(&op)) {
    return KeyWriter(2).f(n->amplitude).options(n->options).raw(n->stream).take();
  }
  return std::nullopt;
}

// The grid's sample count, or nothing when it does not fit 64 bits.
std::optional<std::uint64_t> sample_count(const noise::Grid3& g) {
  std::uint64_t xy = 0;
  std::uint64_t xyz = 0;
  // A product that overflows gives nullopt, which evaluate_with reports as a mismatch needing the
  // uint64 maximum.
  if (__builtin_mul_overflow(g.nx, g.ny, &xy) || __builtin_mul_overflow(xy, g.nz, &xyz)) return std::nullopt;
  return xyz;
}

// The coordinate of index i along an axis, as the fills compute it.
float coordinate(std::uint64_t i, float step, float origin) { return static_cast<float>(i) * step + origin; }

// Evaluation of one program over one grid: whole-buffer loops, one per operation.
class Evaluator {
 public:
  // Keeps references to the grid and scratch, so it must not outlive either. Only Noise2 and
  // Contour use scratch.planes.
  Evaluator(std::uint64_t seed, const noise::Grid3& grid, Scratch& scratch)
      : seed_(seed), grid_(grid), scratch_(scratch) {}

  // Writes the leaf's values into `out`.
  void leaf(const Const& c, std::span<float> out) const { std::fill(out.begin(), out.end(), c.value); }

  // For axis 0 the first row of nx x values is computed once and copied to all ny * nz rows. For
  // axes 1 and 2, every row of nx samples shares one coordinate, taken from b (y) or c (z).
  void leaf(const Axis& a, std::span<float> out) const {
    const std::size_t nx = grid_.nx;
    const std::size_t rows = grid_.ny * grid_.nz;
    if (a.axis == 0) {
      for (std::size_t i = 0; i < nx; ++i) out[i] = coordinate(i, grid_.step, grid_.origin_x);
      for (std::size_t r = 1; r < rows; ++r)
        std::copy_n(out.begin(), nx, out.begin() + static_cast<std::ptrdiff_t>(r * nx));
      return;
    }
    std::size_t at = 0;
    for (std::uint64_t c = 0; c < grid_.nz; ++c) {
      for (std::uint64_t b = 0; b < grid_.ny; ++b) {
        const float v =
            a.axis == 1 ? coordinate(b, grid_.step, grid_.origin_y) : coordinate(c, grid_.step, grid_.origin_z);
        std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(at), nx, v);
        at += nx;
      }
    }
  }

  void leaf(const Noise& op, std::span<float> out) const {
    // XORing the stream into the world seed gives each stream its own noise under each world seed.
    const std::uint64_t seed = op.stream ^ seed_;
    const bool unit_stretch = op.stretch.x == 1.0f && op.stretch.y == 1.0f && op.stretch.z == 1.0f;
    // The length was checked for the whole program; these cannot fail.
    if (unit_stretch) {
      (void)noise::fill_3d(seed, grid_, op.options, out);
    } else {
      (void)noise::fill_3d_stretched(seed, grid_, op.options, op.stretch, out);
    }
    // Scaling is skipped when the amplitude is within UNIT_AMPLITUDE_TOLERANCE of 1, so such
    // amplitudes leave the samples exactly as filled.
    if (!(std::fabs(op.amplitude + -1.0f) <= UNIT_AMPLITUDE_TOLERANCE)) {
      for (float& v : out) v = v * op.amplitude;
    }
  }

  // Samples the fractal only on the y = 0 plane and repeats each column's value through every y.
  void leaf(const Noise2& op, std::span<float> out) const {
    std::vector<float>& plane = scratch_.planes[0];
    fill_plane(op.stream, op.options, grid_.origin_x, grid_.origin_z, plane);
    spread_columns(out, [&](std::size_t column) { return plane[column] * op.amplitude; });
  }

  // Estimates the distance to the noise's zero contour as |f| / |∇f|. The gradient comes from
  // central differences 0.5 either side in x and z, a total spacing of 1 whatever the grid step.
  // For example, with centre 0.3, dx 0.4 and dz 0.3, g is 0.5 and the distance is 0.6, unless that
  // exceeds CONTOUR_CAP. A gradient of FLAT_GRADIENT or less gives the cap.
  void leaf(const Contour& op, std::span<float> out) const {
    auto& p = scratch_.planes;
    const float ox = grid_.origin_x;
    const float oz = grid_.origin_z;
    fill_plane(op.stream, op.options, ox, oz, p[0]);
    fill_plane(op.stream, op.options, ox + 0.5f, oz, p[1]);
    fill_plane(op.stream, op.options, ox - 0.5f, oz, p[2]);
    fill_plane(op.stream, op.options, ox, oz + 0.5f, p[3]);
    fill_plane(op.stream, op.options, ox, oz - 0.5f, p[4]);
    spread_columns(out, [&](std::size_t column) {
      const float centre = p[0][column];
      const float dx = p[1][column] - p[2][column];
      const float dz = p[3][column] - p[4][column];
      const float g = std::sqrt(dz * dz + dx * dx);
      float distance = CONTOUR_CAP;
      if (g > FLAT_GRADIENT) {
        const float q = std::fabs(centre) / g;
        // A NaN quotient fails the comparison and keeps the cap.
        if (q <= CONTOUR_CAP) distance = q;
      }
      // When signed, the distance takes the sign of the centre sample, so points below the contour
      // read negative.
      return (op.is_signed && centre < 0.0f) ? -distance : distance;
    });
  }

  void leaf(const MapSample& op, std::span<float> out) const {
    const map::Map& m = *op.map;
    spread_columns(out, [&](std::size_t column) {
      // A column index is c * nx + a, so a is the x index and c the z index.
      const std::uint64_t a = column % grid_.nx;
      const std::uint64_t c = column / grid_.nx;
      const float x = coordinate(a, grid_.step, grid_.origin_x);
      const float z = coordinate(c, grid_.step, grid_.origin_z);
      // Each sample floors its world x and z to the map's integer cell.
      return m.sample(noise::floor_i32(x), noise::floor_i32(z));
    });
  }

 private:
  // A plane of nx * nz samples of the 3-D fractal at y = 0.
  void fill_plane(std::uint64_t stream, const noise::FractalOptions& options, float ox, float oz,
                  std::vector<float>& plane) const {
    // A one-layer grid at y = 0 with the same step and the given origin; plane has already been
    // sized to nx * nz by Scratch::grow.
    const noise::Grid3 g{grid_.nx, 1, grid_.nz, ox, 0.0f, oz, grid_.step};
    (void)noise::fill_3d(stream ^ seed_, g, options, plane);
  }

  // Writes value(column) for column c * nx + a to every y of that column.
  template <class F>
  void spread_columns(std::span<float> out, F&& value) const {
    // Each z slice is ny rows of nx samples. Only the first row is computed; it is then copied to
    // the other ny − 1 rows.
    const std::size_t nx = grid_.nx;
    const std::size_t ny = grid_.ny;
    for (std::size_t c = 0; c < grid_.nz; ++c) {
      float* layer = out.data() + c * ny * nx;
      for (std::size_t a = 0; a < nx; ++a) layer[a] = value(c * nx + a);
      for (std::size_t b = 1; b < ny; ++b) std::copy_n(layer, nx, layer + b * nx);
    }
  }

  std::uint64_t seed_;
  const noise::Grid3& grid_;
  Scratch& scratch_;
};

void unary(const Abs&, std::span<float> v) {
  // Clears the sign bit: −0 becomes +0, and a NaN stays NaN.
  for (float& x : v) x = std::bit_cast<float>(std::bit_cast<std::uint32_t>(x) & 0x7FFFFFFFu);
}

// A NaN sample fails both comparisons and passes through unchanged.
void unary(const Clamp& c, std::span<float> v) {
  const float low = c.low;
  const float high = c.high;
  for (float& x : v) {
    const float t = x < low ? low : x;
    x = t > high ? high : t;
  }
}

template <class F>
void binary(std::span<float> a, std::span<const float> b, F&& f) {
  float* pa = a.data();
  const float* pb = b.data();
  const std::size_t n = a.size();
  for (std::size_t i = 0; i < n; ++i) pa[i] = f(pa[i], pb[i]);
}

// The smaller and larger of two ends, NaN skipped.
float low_of(float a, float b) { return noise::lesser(a, b); }
float high_of(float a, float b) { return noise::greater(a, b); }

Interval clamp_interval(const Clamp& c, Interval v) {
  // The same per-value rule as the Clamp loop, applied to both ends; since clamping never reorders
  // values, the ends stay ordered.
  const auto one = [&](float x) {
    const float t = x < c.low ? c.low : x;
    return t > c.high ? c.high : t;
  };
  return {one(v.low), one(v.high)};
}

// The smallest and largest of the products, in order, NaN products skipped (NaN when all are).
Interval extremes(std::initializer_list<float> products) {
  // Starting at NaN lets the first non-NaN product take both ends.
  float low = std::numeric_limits<float>::quiet_NaN();
  float high = low;
  for (float p : products) {
    low = noise::lesser(low, p);
    high = noise::greater(high, p);
  }
  return {low, high};
}

// A negative amplitude swaps the ends: for example (−1, 2) times −3 gives 3 and −6, which are
// reordered to (−6, 3).
Interval scale_interval(std::pair<float, float> b, float amplitude) {
  const float p = b.first * amplitude;
  const float q = b.second * amplitude;
  return {low_of(p, q), high_of(p, q)};
}

}  // namespace

DensityError DensityError::with_count(Kind k, std::uint64_t c) {
  DensityError e(k);
  e.count = c;
  return e;
}

DensityError DensityError::stack_underflow(std::uint64_t at_, std::uint64_t wanted_, std::uint64_t held_) {
  DensityError e(Kind::StackUnderflow);
  e.at = at_;
  e.wanted = wanted_;
  e.held = held_;
  return e;
}

DensityError DensityError::not_finite(std::string_view what_) {
  DensityError e(Kind::NotFinite);
  e.what = what_;
  return e;
}

DensityError DensityError::bad_stretch(float v) {
  DensityError e(Kind::BadStretch);
  e.value = v;
  return e;
}

DensityError DensityError::buffer_size(const noise::BufferSizeMismatch& m) {
  DensityError e(Kind::BufferSize);
  e.needed = m.needed;
  e.held = m.held;
  return e;
}

std::string DensityError::message() const {
  switch (kind) {
    case Kind::TooManyOperations:
      return fmt::format("a density program may hold at most {} operations, not {}", MAX_OPERATIONS, count);
    case Kind::TooManyBuffers:
      return fmt::format("a density program may use at most {} buffers at once, not {}", MAX_BUFFERS, count);
    case Kind::StackUnderflow:
      return fmt::format("operation {} wanted {} values and the stack held {}", at, wanted, held);
    case Kind::NotOneValue: return fmt::format("a density program must leave exactly one value, not {}", count);
    case Kind::Empty: return "a density program must have at least one operation";
    case Kind::NotFinite:
      return fmt::format("a density program may not contain {}, which is not a finite number", what);
    case Kind::BadStretch:
      return fmt::format("a noise stretch must be greater than zero, not {}", script::lua_vm::float_text(value));
    case Kind::BufferSize: return fmt::format("buffer holds {} samples but the region needs {}", held, needed);
  }
  // Reached only for a kind value outside the listed cases.
  return "density error";
}

// Never shrinks the list, and buffers past count are kept for later calls. resize leaves old
// values in place; evaluation overwrites each buffer before reading it. The returned span points
// into list and is only valid until list is resized again.
std::span<std::vector<float>> Scratch::grow(std::vector<std::vector<float>>& list, std::size_t count, std::size_t n) {
  if (list.size() < count) list.resize(count);
  for (std::size_t i = 0; i < count; ++i) list[i].resize(n, 0.0f);
  return std::span(list.data(), count);
}

// First counts each key, then gives the first occurrence of any key seen more than once a Store
// into a new slot and every later occurrence a Reuse of that slot. Single keys keep the default
// step. For example, with ops [A, B, Add, A, Mul], A is Store 0 at op 0 and Reuse 0 at op 3, B is
// untouched, and there is 1 slot.
std::pair<std::vector<MemoStep>, std::uint32_t> plan_memo(const std::vector<Op>& ops) {
  std::vector<std::optional<std::string>> keys;
  keys.reserve(ops.size());
  std::unordered_map<std::string, std::uint32_t> seen;  // key -> occurrences
  for (const Op& op : ops) {
    keys.push_back(memo_key(op));
    if (keys.back()) ++seen[*keys.back()];
  }
  std::unordered_map<std::string, std::uint32_t> slot_of;
  std::vector<MemoStep> plan(ops.size());
  std::uint32_t slots = 0;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (!keys[i]) continue;
    const std::string& key = *keys[i];
    if (const auto it = slot_of.find(key); it != slot_of.end()) {
      plan[i] = {MemoStep::Kind::Reuse, it->second};
    } else if (seen[key] > 1) {
      slot_of.emplace(key, slots);
      plan[i] = {MemoStep::Kind::Store, slots};
      ++slots;
    }
  }
  return {std::move(plan), slots};
}

std::expected<Density, DensityError> Density::compile(std::vector<Op> ops) {
  // Checks run in a fixed order: empty, too many operations, then each operation's fields and
  // stack effect in order, so the error names the first bad operation.
  if (ops.empty()) return std::unexpected(DensityError(DensityError::Kind::Empty));
  if (ops.size() > MAX_OPERATIONS) {
    return std::unexpected(DensityError::with_count(DensityError::Kind::TooManyOperations, ops.size()));
  }
  std::uint64_t depth = 0;
  std::uint64_t largest = 0;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    VOSSIK_TRY_VOID(check_fields(ops[i]));
    const std::uint32_t p = pops(ops[i]);
    if (depth < p) return std::unexpected(DensityError::stack_underflow(i, p, depth));
    // For example, [Const, Const, Add] gives depths 1, 2, 1, so largest is 2, and evaluate_with
    // allocates two stack buffers.
    depth = depth - p + 1;
    largest = std::max(largest, depth);
  }
  if (depth != 1) return std::unexpected(DensityError::with_count(DensityError::Kind::NotOneValue, depth));
  if (largest > MAX_BUFFERS) {
    return std::unexpected(DensityError::with_count(DensityError::Kind::TooManyBuffers, largest));
  }
  auto [plan, slots] = plan_memo(ops);
  // Each compiled Density gets a distinct number starting at 1. Relaxed ordering is enough because
  // only uniqueness is needed.
  static std::atomic<std::uint64_t> compiled{0};
  return Density(std::move(ops), std::move(plan), static_cast<std::uint32_t>(largest), slots,
                 compiled.fetch_add(1, std::memory_order_relaxed) + 1);
}

std::expected<void, DensityError> Density::evaluate_with(std::uint64_t seed, const noise::Grid3& grid,
                                                         std::span<float> out, Scratch& scratch) const {
  const auto needed = sample_count(grid);
  const auto held = static_cast<std::uint64_t>(out.size());
  // Checking the size here guarantees every noise fill below gets a buffer of exactly the grid's
  // length.
  if (!needed || *needed != held) {
    return std::unexpected(DensityError::buffer_size(
        noise::BufferSizeMismatch(needed.value_or(std::numeric_limits<std::uint64_t>::max()), held)));
  }
  const std::size_t n = out.size();
  const auto stack = Scratch::grow(scratch.stack, depth_, n);
  const auto memo = Scratch::grow(scratch.memo, slots_, n);
  bool planes = false;
  for (const Op& op : ops_)
    planes = planes || std::holds_alternative<Noise2>(op) || std::holds_alternative<Contour>(op);
  // Contour needs five planes (centre and four offsets); Noise2 uses only the first.
  if (planes) Scratch::grow(scratch.planes, 5, grid.nx * grid.nz);

  Evaluator eval(seed, grid, scratch);
  std::size_t d = 0;
  for (std::size_t i = 0; i < ops_.size(); ++i) {
    const MemoStep step = plan_[i];
    // A Reuse pushes the stored copy and skips the operation. plan_memo puts the Store at the
    // first occurrence, so the slot is always filled before it is read.
    if (step.kind == MemoStep::Kind::Reuse) {
      std::copy(memo[step.slot].begin(), memo[step.slot].end(), stack[d].begin());
      ++d;
      continue;
    }
    std::visit(Overloaded{
                   [&](const Abs& u) { unary(u, stack[d - 1]); },
                   [&](const Clamp& u) { unary(u, stack[d - 1]); },
                   [&](const Add&) {
                     binary(stack[d - 2], stack[d - 1], [](float a, float b) { return a + b; });
                     --d;
                   },
                   [&](const Sub&) {
                     binary(stack[d - 2], stack[d - 1], [](float a, float b) { return a - b; });
                     --d;
                   },
                   [&](const Mul&) {
                     binary(stack[d - 2], stack[d - 1], [](float a, float b) { return a * b; });
                     --d;
                   },
                   [&](const Div&) {
                     binary(stack[d - 2], stack[d - 1], [](float a, float b) { return a / b; });
                     --d;
                   },
                   [&](const Min&) {
                     // Returns a unless a is the larger or NaN with b not NaN; when b is NaN a is
                     // kept, and when only a is NaN b is chosen, so a single NaN is skipped. Max
                     // mirrors this.
                     binary(stack[d - 2], stack[d - 1], [](float a, float b) { return (a < b || b != b) ? a : b; });
                     --d;
                   },
                   [&](const Max&) {
                     binary(stack[d - 2], stack[d - 1], [](float a, float b) { return (a > b || b != b) ? a : b; });
                     --d;
                   },
                   [&](const auto& leaf) {
                     eval.leaf(leaf, stack[d]);
                     ++d;
                   },
               },
               ops_[i]);
    // Copies the top buffer after the operation so later Reuse steps see the filled values.
    if (step.kind == MemoStep::Kind::Store) {
      std::copy(stack[d - 1].begin(), stack[d - 1].end(), memo[step.slot].begin());
    }
  }
  // compile ensured exactly one value remains, so stack[0] holds the result.
  std::copy(stack[0].begin(), stack[0].end(), out.begin());
  return {};
}

Interval Density::bounds(std::uint64_t seed, const noise::Grid3& grid) const {
  const auto axis = [&](std::uint64_t count, float origin) {
    // Each axis runs from the origin to the last sample; a zero count is treated as the origin
    // alone. The ends are reordered in case the step is negative.
    const float end = static_cast<float>(count == 0 ? 0 : count - 1) * grid.step + origin;
    return Interval{low_of(origin, end), high_of(origin, end)};
  };
  const Interval ax = axis(grid.nx, grid.origin_x);
  const Interval ay = axis(grid.ny, grid.origin_y);
  const Interval az = axis(grid.nz, grid.origin_z);

  // compile capped the stack depth at MAX_BUFFERS, so this fixed array cannot overflow.
  std::array<Interval, MAX_BUFFERS> stack{};
  std::size_t d = 0;
  for (const Op& op : ops_) {
    std::visit(Overloaded{
                   [&](const Const& c) {
                     stack[d++] = {c.value, c.value};
                   },
                   [&](const Axis& a) { stack[d++] = a.axis == 0 ? ax : (a.axis == 1 ? ay : az); },
                   [&](const Noise& n) {
                     // The axis ranges are divided by the stretch before the fractal is bounded;
                     // compile ensured each stretch is finite and positive.
                     const auto b = noise::fractal_3d_bounds(
                         n.stream ^ seed, n.options, {ax.low / n.stretch.x, ax.high / n.stretch.x},
                         {ay.low / n.stretch.y, ay.high / n.stretch.y}, {az.low / n.stretch.z, az.high / n.stretch.z});
                     stack[d++] = scale_interval(b, n.amplitude);
                   },
                   [&](const Noise2& n) {
                     // Noise2 is bounded on the y = 0 plane only, matching how it is sampled.
                     const auto b = noise::fractal_3d_bounds(n.stream ^ seed, n.options, {ax.low, ax.high},
                                                             {0.0f, 0.0f}, {az.low, az.high});
                     stack[d++] = scale_interval(b, n.amplitude);
                   },
                   [&](const Contour& c) {
                     stack[d++] = {c.is_signed ? -CONTOUR_CAP : 0.0f, CONTOUR_CAP};
                   },
                   [&](const MapSample& m) {
                     const auto [low, high] = m.map->range_over(noise::floor_i32(ax.low), noise::floor_i32(ax.high),
                                                                noise::floor_i32(az.low), noise::floor_i32(az.high));
                     // A region whose samples are all NaN reads as NaN, which no interval holds;
                     // an unbounded interval keeps every caller from taking a shortcut on it.
                     stack[d++] = low <= high ? Interval{low, high} : Interval{-inf, inf};
                   },
                   [&](const Abs&) {
                     const Interval v = stack[d - 1];
                     const float a = std::fabs(v.low);
                     const float b = std::fabs(v.high);
                     // If the interval straddles zero, |x| can reach 0; otherwise the smaller
                     // magnitude is the low end.
                     const float low = (v.low <= 0.0f && 0.0f <= v.high) ? 0.0f : low_of(a, b);
                     stack[d - 1] = {low, high_of(a, b)};
                   },
                   [&](const Clamp& c) { stack[d - 1] = clamp_interval(c, stack[d - 1]); },
                   [&](const Add&) {
                     const Interval b = stack[--d];
                     Interval& a = stack[d - 1];
                     a = {a.low + b.low, a.high + b.high};
                   },
                   [&](const Sub&) {
                     const Interval b = stack[--d];
                     Interval& a = stack[d - 1];
                     // The lowest difference pairs a's low with b's high, and the highest pairs
                     // a's high with b's low.
                     a = {a.low - b.high, a.high - b.low};
                   },
                   [&](const Mul&) {
                     const Interval b = stack[--d];
                     Interval& a = stack[d - 1];
                     a = extremes({a.low * b.low, a.low * b.high, a.high * b.low, a.high * b.high});
                   },
                   [&](const Div&) {
                     const Interval b = stack[--d];
                     Interval& a = stack[d - 1];
                     // A divisor interval that includes zero can give any value, so the result is
                     // unbounded.
                     if (b.low <= 0.0f && b.high >= 0.0f) {
                       a = {-inf, inf};
                     } else {
                       const float rh = 1.0f / b.high;
                       const float rl = 1.0f / b.low;
                       a = extremes({a.low * rh, a.low * rl, a.high * rh, a.high * rl});
                     }
                   },
                   [&](const Min&) {
                     const Interval b = stack[--d];
                     Interval& a = stack[d - 1];
                     // Min and Max are monotone in both arguments, so the ends combine separately.
                     a = {noise::lesser(a.low, b.low), noise::lesser(a.high, b.high)};
                   },
                   [&](const Max&) {
                     const Interval b = stack[--d];
                     Interval& a = stack[d - 1];
                     a = {noise::greater(a.low, b.low), noise::greater(a.high, b.high)};
                   },
               },
               op);
  }
  const Interval top = stack[0];
  const float m = noise::greater(std::fabs(top.low), std::fabs(top.high));
  // Widens both ends by 1/4096 of the larger end magnitude plus 0.000001. For example, {−2, 3}
  // gives m = 3, and margin 3 / 4096 + 0.000001 ≈ 0.000733.
  const float margin = m * 0x1p-12f + 0.000001f;
  return {top.low - margin, top.high + margin};
}

// Counts the capacity of the program and its plan only, not any Scratch buffers.
std::size_t Density::heap_bytes() const { return ops_.capacity() * sizeof(Op) + plan_.capacity() * sizeof(MemoStep); }

}  // namespace vossik_core::detgen::density
