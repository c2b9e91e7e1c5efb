// Density programs: small postfix expressions over world coordinates (constants, the sample's
// axes, fractal noise, distance to a noise contour, a stored map, and arithmetic on these)
// that mods build once and the engine evaluates a whole grid at a time. Positive values are
// solid ground to the fills.
//
// A `Density` is validated once by `compile` and never changes; it may be evaluated from many
// threads at once, each with its own `Scratch`. Evaluation dispatches once per operation and
// runs each operation as one loop over a whole buffer. `bounds` gives a conservative interval
// of every value a grid can produce, so a fill can skip a chunk wholly above or below the
// surface. A `MapSample` holds a shared, immutable copy of a map; the program keeps it alive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/detgen/map.hpp"
#include "core/detgen/noise.hpp"
#include "core/error.hpp"

namespace vossik_core::detgen::density {

// The most operations a program may hold.
inline constexpr std::size_t MAX_OPERATIONS = 4096;
// The most values the evaluation stack may hold at once.
inline constexpr std::uint32_t MAX_BUFFERS = 16;
// An amplitude this close to 1 leaves a `Noise` node unscaled.
inline constexpr float UNIT_AMPLITUDE_TOLERANCE = 0x1p-23f;
// A contour whose gradient is at most this is flat: its distance is the cap.
inline constexpr float FLAT_GRADIENT = 0x1p-23f;
// The largest contour distance.
inline constexpr float CONTOUR_CAP = 256.0f;

// The operations, in postfix order (operands first). Binary operations take a = the value
// below the top and b = the top, and compute a op b.
struct Const {
  float value;
};
struct Axis {
  std::uint8_t axis;  // 0 = x, 1 = y, 2 = z
};
struct Noise {
  float amplitude;
  noise::Stretch stretch;
  noise::FractalOptions options;
  std::uint64_t stream;  // name hash of the stream; seeds the noise with stream ^ world seed
};
// Distance to the zero contour of 2-D noise, from its value and gradient.
struct Contour {
  bool is_signed;  // negative where the noise is negative
  noise::FractalOptions options;
  std::uint64_t stream;
};
// Noise over the horizontal plane, the same for every y.
struct Noise2 {
  float amplitude;
  noise::FractalOptions options;
  std::uint64_t stream;
};
struct Add {};
struct Sub {};
struct Mul {};
struct Div {};
struct Min {};  // a NaN b gives a
struct Max {};  // a NaN b gives a
struct Abs {};
struct MapSample {
  std::shared_ptr<const map::Map> map;
};
struct Clamp {
  float low;
  float high;
};

using Op = std::variant<Const, Axis, Noise, Contour, Noise2, Add, Sub, Mul, Div, Min, Max, Abs, MapSample, Clamp>;

// What evaluation does besides an operation: keep its result in a memo slot, or take the
// result of an equal operation from one instead of evaluating.
struct MemoStep {
  enum class Kind : std::uint8_t { None, Store, Reuse };
  Kind kind = Kind::None;
  std::uint32_t slot = 0;

  friend bool operator==(const MemoStep&, const MemoStep&) = default;
};

struct Interval {
  float low;
  float high;
};

struct DensityError final : ErrorWithSource {
  enum class Kind {
    TooManyOperations,  // count
    TooManyBuffers,     // count
    StackUnderflow,     // at, wanted, held
    NotOneValue,        // count
    Empty,
    NotFinite,   // what
    BadStretch,  // value
    BufferSize,  // needed, held
  };
  Kind kind;
  std::uint64_t count = 0;
  std::uint64_t at = 0;
  std::uint64_t wanted = 0;
  std::uint64_t held = 0;
  std::uint64_t needed = 0;
  std::string_view what;  // one of the fixed field descriptions
  float value = 0.0f;

  explicit DensityError(Kind k) : kind(k) {}
  static DensityError with_count(Kind k, std::uint64_t count);
  static DensityError stack_underflow(std::uint64_t at, std::uint64_t wanted, std::uint64_t held);
  static DensityError not_finite(std::string_view what);
  static DensityError bad_stretch(float value);
  static DensityError buffer_size(const noise::BufferSizeMismatch& mismatch);

  [[nodiscard]] std::string message() const override;
};

// The caller's working memory for evaluation, reused across calls; only ever grows.
struct Scratch {
  std::vector<std::vector<float>> stack;
  std::vector<std::vector<float>> memo;
  std::vector<std::vector<float>> planes;  // the 2-D planes of Noise2 and Contour

  // Appends zero-filled buffers until `list` holds `count`, sets each of the first `count` to
  // exactly `n` elements, and returns those.
  static std::span<std::vector<float>> grow(std::vector<std::vector<float>>& list, std::size_t count, std::size_t n);
};

// The memo plan of `ops`: equal Noise, Contour and Noise2 operations (fields compared bit for
// bit) are evaluated once. Returns one step per operation and the number of slots.
[[nodiscard]] std::pair<std::vector<MemoStep>, std::uint32_t> plan_memo(const std::vector<Op>& ops);

class Density {
 public:
  // Validates `ops` (first problem reported) and plans its memo slots.
  [[nodiscard]] static std::expected<Density, DensityError> compile(std::vector<Op> ops);

  // Writes sample (a, b, c) of the grid to out[(c * ny + b) * nx + a]. Fails only when `out`
  // does not hold one value per sample, before writing anything.
  std::expected<void, DensityError> evaluate_with(std::uint64_t seed, const noise::Grid3& grid, std::span<float> out,
                                                  Scratch& scratch) const;
  // An interval holding every value evaluate_with can give on the grid: a high of 0 or less
  // means no sample is positive, a low above 0 that every sample is.
  [[nodiscard]] Interval bounds(std::uint64_t seed, const noise::Grid3& grid) const;

  [[nodiscard]] const std::vector<Op>& ops() const { return ops_; }
  [[nodiscard]] const std::vector<MemoStep>& plan() const { return plan_; }
  [[nodiscard]] std::uint32_t depth() const { return depth_; }
  [[nodiscard]] std::uint32_t slots() const { return slots_; }
  // The program's identity: unique to each compilation and shared by copies, so two programs
  // with one id give the same values everywhere (a cache of samples may be keyed by it).
  [[nodiscard]] std::uint64_t id() const { return id_; }
  // The heap this program holds itself (its operations and plan; map copies are not counted:
  // they are shared and charged where they are made).
  [[nodiscard]] std::size_t heap_bytes() const;

 private:
  Density(std::vector<Op> ops, std::vector<MemoStep> plan, std::uint32_t depth, std::uint32_t slots, std::uint64_t id)
      : ops_(std::move(ops)), plan_(std::move(plan)), depth_(depth), slots_(slots), id_(id) {}

  std::vector<Op> ops_;
  std::vector<MemoStep> plan_;
  std::uint32_t depth_;
  std::uint32_t slots_;
  std::uint64_t id_;
};

}  // namespace vossik_core::detgen::density
