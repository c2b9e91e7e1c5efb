// Known answers come from known_answers.py beside this file.
#include "core/detgen/density.hpp"
#include "core/test_support/densities.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/detgen/rng.hpp"

namespace vossik_core::detgen::density {
namespace {

using noise::FractalOptions;
using noise::Grid3;
using noise::Stretch;

// Compares floats by bit pattern, so -0.0 and 0.0 count as different and the exact known answers
// below must match to the last bit.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }
float from_bits(std::uint32_t b) { return std::bit_cast<float>(b); }
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// The second field is the frequency, the third the lacunarity and the fourth the gain, as the
// compile errors for each field show.
const FractalOptions OPTS{2, 0.05f, 2.0f, 0.5f};

// With no arguments every call builds a node equal in every field, which the memo test uses to get
// one shared slot.
Op noise_op(float amplitude = 1.0f, Stretch stretch = {1, 1, 1}, std::uint64_t stream = 7) {
  return Noise{amplitude, stretch, OPTS, stream};
}

// Sizes the output from nx*ny*nz and uses a fresh Scratch. A failed evaluation is recorded without
// stopping the test, and the buffer is still returned.
std::vector<float> run(const Density& d, std::uint64_t seed, const Grid3& grid) {
  std::vector<float> out(grid.nx * grid.ny * grid.nz);
  Scratch scratch;
  EXPECT_TRUE(d.evaluate_with(seed, grid, out, scratch).has_value());
  return out;
}

using test_support::compiled;

// Each case keeps only the first error compile reports, so the list pins the order in which the
// checks run, not just which inputs fail.
TEST(DensityCompile, ErrorsInTheirOrder) {
  const auto consts = [](int n) { return std::vector<Op>(static_cast<std::size_t>(n), Const{1.0f}); };
  // 2049 constants and 2048 adds reduce to one value, but the total of 4097 is one over the
  // operation limit, so only the length check can fail.
  std::vector<Op> too_many = consts(2049);
  for (int i = 0; i < 2048; ++i) too_many.push_back(Add{});
  // Seventeen constants before sixteen adds leave one value, but seventeen values are live at the
  // peak, one over the buffer limit.
  std::vector<Op> seventeen = consts(17);
  for (int i = 0; i < 16; ++i) seventeen.push_back(Add{});
  // With one add fewer, two values remain and the peak is still seventeen; the expected message
  // shows the leftover check is reported before the buffer check.
  std::vector<Op> seventeen_left_two = consts(17);
  for (int i = 0; i < 15; ++i) seventeen_left_two.push_back(Add{});

  struct Case {
    const char* why;
    std::vector<Op> ops;
    const char* message;
  };
  // The NaN stretch case puts -1 before NaN yet expects the finiteness error, so the finite check
  // on a stretch comes before the positive check. The last case shows field checks come before
  // stack checks.
  const std::vector<Case> cases = {
      {"empty", {}, "a density program must have at least one operation"},
      {"4097 operations", too_many, "a density program may hold at most 4096 operations, not 4097"},
      {"add alone", {Add{}}, "operation 0 wanted 2 values and the stack held 0"},
      {"abs of nothing after a value", {Const{1}, Add{}}, "operation 1 wanted 2 values and the stack held 1"},
      {"two values left", {Axis{0}, Axis{1}}, "a density program must leave exactly one value, not 2"},
      {"17 buffers", seventeen, "a density program may use at most 16 buffers at once, not 17"},
      {"the one-value check comes first", seventeen_left_two, "a density program must leave exactly one value, not 2"},
      {"NaN constant", {Const{NaN}}, "a density program may not contain a constant, which is not a finite number"},
      {"infinite amplitude",
       {noise_op(inf)},
       "a density program may not contain a noise amplitude, which is not a finite number"},
      {"NaN frequency",
       {Noise{1, {1, 1, 1}, {1, NaN, 2, 0.5f}, 0}},
       "a density program may not contain a noise frequency, which is not a finite number"},
      {"infinite lacunarity",
       {Noise2{1, {1, 1, inf, 0.5f}, 0}},
       "a density program may not contain a noise lacunarity, which is not a finite number"},
      {"NaN gain",
       {Noise2{1, {1, 1, 2, NaN}, 0}},
       "a density program may not contain a noise gain, which is not a finite number"},
      {"stretch 0", {noise_op(1, {1, 0, 1})}, "a noise stretch must be greater than zero, not 0"},
      {"negative stretch", {noise_op(1, {-0.1f, 1, 1})}, "a noise stretch must be greater than zero, not -0.1"},
      {"NaN stretch is not finite before it is not positive",
       {noise_op(1, {-1, NaN, 1})},
       "a density program may not contain a noise stretch, which is not a finite number"},
      {"clamp bound",
       {Const{1}, Clamp{0, inf}},
       "a density program may not contain a clamp bound, which is not a finite number"},
      {"fields before the stack",
       {Clamp{NaN, 1}},
       "a density program may not contain a clamp bound, which is not a finite number"},
  };
  for (const auto& c : cases) {
    const auto result = Density::compile(c.ops);
    ASSERT_FALSE(result.has_value()) << c.why;
    EXPECT_EQ(result.error().message(), c.message) << c.why;
  }
  // Besides its message, an underflow error carries its kind and the count of values the operation
  // wanted.
  const auto under = Density::compile({Add{}});
  EXPECT_EQ(under.error().kind, DensityError::Kind::StackUnderflow);
  EXPECT_EQ(under.error().wanted, 2u);
  // A contour's fields are not checked.
  EXPECT_TRUE(Density::compile({Contour{false, {1, NaN, NaN, NaN}, 0}}).has_value());
}

// Starting from one constant, each pass adds two operations, so the loop stops at 4095 and the abs
// brings it to exactly 4096. The stack never holds more than two values, so the depth is 2.
TEST(DensityCompile, ExactlyTheLimitsPass) {
  std::vector<Op> ops{Const{1}};
  while (ops.size() < MAX_OPERATIONS - 1) {
    ops.push_back(Const{1});
    ops.push_back(Add{});
  }
  ops.push_back(Abs{});
  ASSERT_EQ(ops.size(), 4096u);
  EXPECT_EQ(compiled(ops).depth(), 2u);

  // Sixteen constants then fifteen adds peak at exactly sixteen live values and leave one, the
  // largest depth compile accepts.
  std::vector<Op> deep(16, Const{1});
  for (int i = 0; i < 15; ++i) deep.push_back(Add{});
  EXPECT_EQ(compiled(deep).depth(), 16u);
}

// plan_memo gives the first of a set of equal noise nodes a Store into a new slot, and each later
// equal node a Reuse of it. Every other operation gets a default step.
TEST(DensityMemo, EqualNoiseNodesShareOneSlot) {
  using K = MemoStep::Kind;
  struct Case {
    const char* why;
    std::vector<Op> ops;
    std::vector<MemoStep> plan;
    std::uint32_t slots;
  };
  // The 0.0 and -0.0 case shows that node fields are compared in a way that tells signed zeros
  // apart. The ordering case numbers slots by first appearance: the Noise2 takes slot 0 and the
  // contour slot 1, whatever order the repeats come in.
  const std::vector<Case> cases = {
      {"equal in every field", {noise_op(), noise_op(), Add{}}, {{K::Store, 0}, {K::Reuse, 0}, {}}, 1},
      {"amplitudes differ", {noise_op(1.0f), noise_op(2.0f), Add{}}, {{}, {}, {}}, 0},
      {"0.0 against -0.0", {noise_op(0.0f), noise_op(-0.0f), Add{}}, {{}, {}, {}}, 0},
      {"streams differ", {noise_op(1, {1, 1, 1}, 1), noise_op(1, {1, 1, 1}, 2), Add{}}, {{}, {}, {}}, 0},
      {"slots in order of first appearance",
       {Noise2{1, OPTS, 3}, Contour{true, OPTS, 3}, Add{}, Contour{true, OPTS, 3}, Add{}, Noise2{1, OPTS, 3}, Add{},
        Noise2{1, OPTS, 3}, Add{}},
       {{K::Store, 0}, {K::Store, 1}, {}, {K::Reuse, 1}, {}, {K::Reuse, 0}, {}, {K::Reuse, 0}, {}},
       2},
      {"a contour and its signed twin differ",
       {Contour{true, OPTS, 3}, Contour{false, OPTS, 3}, Add{}},
       {{}, {}, {}},
       0},
  };
  for (const auto& c : cases) {
    const auto [plan, slots] = plan_memo(c.ops);
    EXPECT_EQ(plan, c.plan) << c.why;
    EXPECT_EQ(slots, c.slots) << c.why;
  }
  // A reused value is the value: twice the same noise minus itself is 0 everywhere.
  const Grid3 grid{5, 4, 3, -7.5f, 2.0f, 11.0f, 0.75f};
  for (float v : run(compiled({noise_op(3.0f), noise_op(3.0f), Sub{}}), 9, grid)) EXPECT_EQ(v, 0.0f);
  // x + x and x * 2 round to the same float. Matching bits therefore show that the reused value is
  // the very same float, not just a close one.
  const auto twice = run(compiled({noise_op(3.0f), noise_op(3.0f), Add{}}), 9, grid);
  const auto once = run(compiled({noise_op(3.0f), Const{2}, Mul{}}), 9, grid);
  for (std::size_t i = 0; i < once.size(); ++i) EXPECT_EQ(bits(twice[i]), bits(once[i])) << i;
}

// One program uses every operation kind, and the exact outputs and bounds are compared as bit
// patterns. It pushes y*-0.05 + n1 - Noise2, then takes the max with the clamped contour, then the
// min with |map + (x - z)/16|, and finally adds n1*0.25.
TEST(DensityEvaluate, KnownAnswersForEveryOperation) {
  auto m = std::make_shared<map::Map>(map::Map{5, 3, -4, 7, {}, 0});
  // The map samples are given as bit patterns so that each value is exact.
  const std::uint32_t samples[] = {0x00000000u, 0x3EBD70A4u, 0x3F3D70A4u, 0x3F8E147Bu, 0x3FBD70A4u,
                                   0xBFA66666u, 0xBF51EB84u, 0xBEAE1479u, 0xBE428F58u, 0x3E947AE4u,
                                   0xC0266666u, 0xC000A3D7u, 0xBFDFFFFFu, 0xBFBEB851u, 0xBF666664u,
                                   0xC079999Au, 0xC061EB86u, 0xC04A3D71u, 0xC0328F5Cu, 0xC01AE148u,
                                   0xC0A66666u, 0xC0970A3Du, 0xC087AE14u, 0xC082E147u, 0xC0670A3Du};
  for (std::uint32_t b : samples) m->samples.push_back(from_bits(b));
  // n1 appears twice in the program, so its second use goes through the memo.
  const Op n1 = Noise{8.0f, {2.0f, 1.0f, 0.5f}, {3, 0.03f, 2.1f, 0.4f}, 111};
  const Density d = compiled({
      Axis{1},
      Const{-0.05f},
      Mul{},
      n1,
      Add{},
      Noise2{3.0f, {2, 0.02f, 2.5f, 0.5f}, 222},
      Sub{},
      Contour{true, {2, 0.05f, 2.0f, 0.5f}, 333},
      Clamp{-4.0f, 4.0f},
      Max{},
      MapSample{m},
      Axis{0},
      Axis{2},
      Sub{},
      Const{16.0f},
      Div{},
      Add{},
      Abs{},
      Min{},
      n1,
      Const{0.25f},
      Mul{},
      Add{},
  });
  // The 3x2x2 grid gives 12 points, one per entry of want. Points run x fastest, then y, then z.
  const Grid3 grid{3, 2, 2, -5.5f, 10.25f, 3.75f, 1.5f};
  const std::uint32_t want[] = {0x3F52257Eu, 0x3F2B2796u, 0x3ECA6EA2u, 0x3F58BCE4u, 0x3F37C272u, 0x3EE4FB19u,
                                0xBE1D1076u, 0xBE904360u, 0xBF30928Cu, 0xBEF4E266u, 0xBED87CE8u, 0xBF2BF887u};
  const auto out = run(d, 0xABCDEF, grid);
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(bits(out[i]), want[i]) << i;
  const Interval b = d.bounds(0xABCDEF, grid);
  EXPECT_EQ(bits(b.low), 0xC0A11083u);
  EXPECT_EQ(bits(b.high), 0x3FD36773u);
}

// A 16x16x16 region needs 4096 samples and the buffer holds 4095. The call must fail before
// writing, so every preset 5.0 must survive.
TEST(DensityEvaluate, WrongLengthWritesNothing) {
  const Density d = compiled({Axis{0}});
  std::vector<float> out(4095, 5.0f);
  Scratch scratch;
  const auto result = d.evaluate_with(1, Grid3{16, 16, 16, 0, 0, 0, 1}, out, scratch);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "buffer holds 4095 samples but the region needs 4096");
  for (float v : out) ASSERT_EQ(v, 5.0f);
}

// For Noise, an amplitude one step above 1 gives the same output as amplitude 1. For Noise2, each
// output equals the unit output times that amplitude.
TEST(DensityEvaluate, UnitAmplitudeRule) {
  const float next_above_one = std::nextafter(1.0f, 2.0f);
  ASSERT_EQ(bits(next_above_one), 0x3F800001u);
  const Grid3 grid{7, 3, 5, -13.25f, 4.5f, 2.0f, 1.25f};
  EXPECT_EQ(run(compiled({noise_op(next_above_one)}), 3, grid), run(compiled({noise_op(1.0f)}), 3, grid));
  const auto plain = run(compiled({Noise2{1.0f, OPTS, 7}}), 3, grid);
  const auto scaled = run(compiled({Noise2{next_above_one, OPTS, 7}}), 3, grid);
  std::size_t differ = 0;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    EXPECT_EQ(bits(scaled[i]), bits(plain[i] * next_above_one)) << i;
    differ += bits(scaled[i]) != bits(plain[i]) ? 1 : 0;
  }
  // At least one point must change, so the Noise2 comparison is not passing only because scaling
  // had no effect.
  EXPECT_GT(differ, 0u);
}

// Each column is compared with its own y = 0 row: with 4 by 6 by 3 points, index c*24 + a is row b
// = 0 of column (a, c).
TEST(DensityEvaluate, Noise2AndMapIgnoreY) {
  const Grid3 grid{4, 6, 3, -2.0f, -100.0f, 9.0f, 2.5f};
  auto m = std::make_shared<map::Map>(map::Map{8, 2, -4, 6, std::vector<float>(64), 0});
  for (std::size_t i = 0; i < 64; ++i) m->samples[i] = static_cast<float>(i * i % 17) - 3.0f;
  for (const Op& op : {Op{Noise2{2.0f, OPTS, 5}}, Op{MapSample{m}}, Op{Contour{false, OPTS, 5}}}) {
    const auto out = run(compiled({op}), 11, grid);
    for (std::size_t c = 0; c < 3; ++c)
      for (std::size_t b = 1; b < 6; ++b)
        for (std::size_t a = 0; a < 4; ++a) ASSERT_EQ(bits(out[(c * 6 + b) * 4 + a]), bits(out[c * 24 + a]));
  }
  // The map node reads each sample at the block holding it.
  const auto out = run(compiled({MapSample{m}}), 11, grid);
  // The map is read at the floor of the world x and z. For example, a = 1 gives x = 0.5, read at
  // 0, and c = 2 gives z = 14.
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t a = 0; a < 4; ++a) {
      const float x = static_cast<float>(a) * 2.5f + -2.0f;
      const float z = static_cast<float>(c) * 2.5f + 9.0f;
      EXPECT_EQ(bits(out[c * 24 + a]), bits(m->sample(noise::floor_i32(x), noise::floor_i32(z))));
    }
  }
}

TEST(DensityEvaluate, FlatContourIsAtTheCap) {
  // Past the input limit every plane reads the same clamped point: a flat field.
  const Grid3 far{3, 2, 3, 1e9f, 0.0f, 1e9f, 1.0f};
  const FractalOptions one{1, 1.0f, 2.0f, 0.5f};
  // Searches upward from stream 0 for one whose noise is negative at the clamped far point, so the
  // signed contour takes the negative cap.
  std::uint64_t negative_stream = 0;
  while (noise::simplex_3d(negative_stream, noise::INPUT_LIMIT, 0.0f, noise::INPUT_LIMIT) >= 0.0f) ++negative_stream;
  // The unsigned contour reads the positive cap and the signed one takes the field's sign, giving
  // -256.
  for (float v : run(compiled({Contour{false, one, negative_stream}}), 0, far)) EXPECT_EQ(v, 256.0f);
  for (float v : run(compiled({Contour{true, one, negative_stream}}), 0, far)) EXPECT_EQ(v, -256.0f);
  // Frequency 0 makes every plane 0: flat, and 0 is not negative.
  for (float v : run(compiled({Contour{true, {1, 0.0f, 2.0f, 0.5f}, 1}}), 0, Grid3{4, 1, 4, 3, 0, 3, 1})) {
    EXPECT_EQ(v, 256.0f);
  }
  // A NaN field has a NaN gradient: also the cap.
  for (float v : run(compiled({Contour{true, {1, NaN, 2.0f, 0.5f}, 1}}), 0, Grid3{2, 1, 2, 3, 0, 3, 1})) {
    EXPECT_EQ(v, 256.0f);
  }
}

// 0/0 supplies a NaN operand without putting a NaN constant in the program, which compile would
// reject.
TEST(DensityEvaluate, ArithmeticNanRules) {
  const std::vector<Op> nan{Const{0}, Const{0}, Div{}};
  // Joins the two operand programs, applies op and returns the single value at a one-point grid.
  // The first operand is pushed first, so Sub gives 1 - 2 = -1.
  const auto value = [&](std::vector<Op> a, std::vector<Op> b, Op op) {
    std::vector<Op> ops = std::move(a);
    ops.insert(ops.end(), b.begin(), b.end());
    ops.push_back(op);
    return run(compiled(ops), 0, Grid3{1, 1, 1, 0, 0, 0, 1})[0];
  };
  const std::vector<Op> one{Const{1}};
  const std::vector<Op> two{Const{2}};
  struct Case {
    const char* why;
    float got, want;
  };
  // Min and max return the non-NaN operand in either order, and only two NaNs give NaN. Clamp
  // passes NaN through, and a low bound above the high one gives the high bound.
  const Case cases[] = {
      {"min of NaN and 1", value(nan, one, Min{}), 1.0f},
      {"min of 1 and NaN", value(one, nan, Min{}), 1.0f},
      {"max of NaN and 1", value(nan, one, Max{}), 1.0f},
      {"max of 1 and NaN", value(one, nan, Max{}), 1.0f},
      {"min of two NaN", value(nan, nan, Min{}), NaN},
      {"min", value(two, one, Min{}), 1.0f},
      {"max", value(one, two, Max{}), 2.0f},
      {"div by zero", value(one, {Const{0}}, Div{}), inf},
      {"sub is a - b", value(one, two, Sub{}), -1.0f},
      {"clamp keeps NaN", value(nan, {}, Clamp{0, 1}), NaN},
      {"clamp with low above high yields high", value(one, {}, Clamp{3, 2}), 2.0f},
      {"abs of -0", value({Const{-0.0f}}, {}, Abs{}), 0.0f},
  };
  // A NaN result is checked only with isnan, since its bit pattern is not pinned.
  for (const auto& c : cases) {
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(c.got)) << c.why;
    } else {
      EXPECT_EQ(bits(c.got), bits(c.want)) << c.why;
    }
  }
}

TEST(DensityBounds, SimpleIntervals) {
  const Grid3 grid{16, 16, 16, 0, 0, 0, 1};
  // A constant's bounds are padded by |v|*2^-12 + 1e-6. For example, v = 1000 gives a margin of
  // about 0.24414, and v = 0 gives just 1e-6.
  for (float v : {0.0f, 1.0f, -3.5f, 1000.0f}) {
    const Interval b = compiled({Const{v}}).bounds(0, grid);
    const float margin = std::fabs(v) * 0x1p-12f + 0.000001f;
    EXPECT_EQ(bits(b.low), bits(v - margin)) << v;
    EXPECT_EQ(bits(b.high), bits(v + margin)) << v;
  }
  // Division by an interval holding 0 cannot be bounded.
  const Interval div = compiled({Const{1}, Axis{1}, Div{}}).bounds(0, grid);
  EXPECT_EQ(div.low, -inf);
  EXPECT_EQ(div.high, inf);
  // Clamp with low above high: [high, high].
  const Interval clamp = compiled({Axis{0}, Clamp{3, 2}}).bounds(0, grid);
  EXPECT_LT(clamp.low, 2.0f);
  EXPECT_GT(clamp.high, 2.0f);
  EXPECT_LT(clamp.high - clamp.low, 0.01f);
  // Abs of an interval across 0 starts at 0.
  const Interval abs = compiled({Axis{0}, Const{-5}, Add{}, Abs{}}).bounds(0, grid);
  EXPECT_LT(abs.low, 0.0f);
  EXPECT_GT(abs.low, -0.01f);
  EXPECT_GT(abs.high, 10.0f);
}

// The only non-NaN sample, at index 0, lies outside the read columns. Taking the max with y does
// not rescue the interval: it stays infinite at both ends.
TEST(DensityBounds, MapRegionWithoutValuesIsUnbounded) {
  auto m = std::make_shared<map::Map>(map::Map{4, 1, 0, 0, std::vector<float>(16, NaN), 0});
  m->samples[0] = 5.0f;
  // Only samples 10, 11, 14, 15 are read: all NaN.
  const Interval b = compiled({MapSample{m}, Axis{1}, Max{}}).bounds(0, Grid3{1, 4, 1, 2.5f, -10.0f, 2.5f, 1});
  EXPECT_EQ(b.low, -inf);
  EXPECT_EQ(b.high, inf);
}

// Programs shaped like terrain: every sample lies inside the bounds over random seeds and grid
// origins, negative gains included.
TEST(DensityBounds, TerrainProgramsHoldTheirSamples) {
  auto heights = std::make_shared<map::Map>(map::Map{64, 8, -256, -256, std::vector<float>(64 * 64), 0});
  heights->noise(5, {4, 0.004f, 2.0f, 0.5f}, 40.0f);
  // Gains of 0 and below are included so that the noise bounds are tested where octave weights
  // vanish or change sign.
  const auto programs = [&](float gain) -> std::vector<std::vector<Op>> {
    const FractalOptions o{4, 0.01f, 2.1f, gain};
    return {
        {Const{64}, Axis{1}, Sub{}, Noise{24, {1, 1, 1}, o, 1}, Add{}},
        {Const{32}, Axis{1}, Sub{}, Const{0.1f}, Mul{}, Noise{1, {2, 0.5f, 2}, o, 2}, Add{}},
        {MapSample{heights}, Axis{1}, Sub{}, Noise2{8, o, 3}, Add{}, Contour{true, o, 4}, Const{0.1f}, Mul{}, Max{}},
        {Noise{1, {1, 1, 1}, o, 5}, Abs{}, Const{-0.2f}, Add{}, Axis{1}, Const{-30}, Div{}, Min{}, Clamp{-1, 1}},
        {Axis{0}, Axis{2}, Mul{}, Const{0.001f}, Mul{}, Noise2{10, o, 6}, Sub{}, Axis{1}, Sub{}},
    };
  };
  // A seeded stream makes the trials repeatable.
  rng::StreamRng r(21, 0, 0, 0, "density:bounds");
  Scratch scratch;
  std::vector<float> out(16 * 16 * 16);
  for (float gain : {0.5f, 0.0f, -0.6f, -1.3f}) {
    for (const auto& ops : programs(gain)) {
      const Density d = compiled(ops);
      for (int trial = 0; trial < 6; ++trial) {
        const std::uint64_t seed = r.next_u64();
        // Picks an origin on a 16-block step within about span steps of 0 on either side.
        const auto coord = [&](int span) {
          return static_cast<float>(static_cast<std::int64_t>(r.below(2 * span)) - span) * 16.0f;
        };
        const Grid3 grid{16, 16, 16, coord(20), coord(6), coord(20), 1.0f};
        ASSERT_TRUE(d.evaluate_with(seed, grid, out, scratch).has_value());
        const Interval b = d.bounds(seed, grid);
        for (float v : out) {
          // A NaN sample cannot be ordered against the bounds, so it is skipped.
          if (std::isnan(v)) continue;
          ASSERT_GE(v, b.low) << "gain " << gain << " trial " << trial;
          ASSERT_LE(v, b.high) << "gain " << gain << " trial " << trial;
        }
      }
    }
  }
  // A chunk far above the height field is all empty.
  const Density terrain = compiled({MapSample{heights}, Axis{1}, Sub{}, Noise{6, {1, 1, 1}, OPTS, 9}, Add{}});
  EXPECT_LE(terrain.bounds(1, Grid3{16, 16, 16, 0, 512, 0, 1}).high, 0.0f);
  // Far below the height field the lower bound is positive, so the whole chunk is inside.
  EXPECT_GT(terrain.bounds(1, Grid3{16, 16, 16, 0, -512, 0, 1}).low, 0.0f);
}

// grow resizes the list to the count and each buffer up to that count to the length, zeroing the
// new elements. It returns the first count buffers. A later call with a smaller count leaves the
// extra buffers at their old length.
TEST(DensityScratch, GrowSetsExactLengths) {
  std::vector<std::vector<float>> list(1, std::vector<float>(10, 3.0f));
  auto grown = Scratch::grow(list, 3, 4);
  ASSERT_EQ(grown.size(), 3u);
  EXPECT_EQ(list.size(), 3u);
  for (const auto& b : grown) EXPECT_EQ(b.size(), 4u);
  EXPECT_EQ(list[2], std::vector<float>(4, 0.0f));
  Scratch::grow(list, 2, 6);
  EXPECT_EQ(list[0].size(), 6u);
  EXPECT_EQ(list[2].size(), 4u);
  // list[0] was cut from 10 to 4 and then grown to 6, and the regrown tail reads 0, not the old
  // 3.0.
  EXPECT_EQ(list[0][5], 0.0f);
}

}  // namespace
}  // namespace vossik_core::detgen::density
