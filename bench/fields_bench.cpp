// The field kernels in one run:
//  - fill_3d per sample per octave against a textbook scalar 3-D simplex written here from the
//    algorithm's classic description (a permutation table, doubles; its values differ from
//    ours). Target: at most 0.5x.
//  - a terrain density program over a 16^3 grid against the fill_3d calls it makes alone.
//    Target: at most 1.15x.
//  - Density::bounds of that program over the chunk against its evaluation. Target: at most
//    0.05x.
// Prints samples per second for each, then each ratio on a line of its own.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

#include "core/detgen/density.hpp"
#include "core/detgen/noise.hpp"

namespace {

using namespace vossik_core::detgen;

constexpr int RUNS = 15;
// Every timed loop folds a result into this volatile sink, so the loops' output is observably used
// and the work cannot be optimised away.
volatile float g_sink = 0.0f;

// The classic simplex noise: skew to the simplex lattice, rank the offsets to find the
// simplex, hash the four corners through a doubled permutation table, sum the radial kernels.
class Textbook {
 public:
  // Builds one shuffled permutation of 0..255 from `std::mt19937(seed)` and lays it down twice.
  // The nested lookups such as `ii + i1 + perm_[...]` reach at most 255 + 1 + 255 = 511, so they
  // stay in the table without a second wrap.
  explicit Textbook(std::uint32_t seed) {
    std::array<int, 256> p{};
    std::iota(p.begin(), p.end(), 0);
    std::shuffle(p.begin(), p.end(), std::mt19937(seed));
    for (int i = 0; i < 512; ++i) perm_[i] = p[static_cast<std::size_t>(i & 255)];
  }

  double operator()(double x, double y, double z) const {
    constexpr double F = 1.0 / 3.0;
    constexpr double G = 1.0 / 6.0;
    // Skews the point onto the simplex lattice. For example, (1, 1, 1) gives s = 1 and cell (2, 2,
    // 2). The unskew t = 6 / 6 = 1 then puts the first corner offset at x0 = 1 - (2 - 1) = 0.
    const double s = (x + y + z) * F;
    const int i = fast_floor(x + s);
    const int j = fast_floor(y + s);
    const int k = fast_floor(z + s);
    const double t = (i + j + k) * G;
    const double x0 = x - (i - t);
    const double y0 = y - (j - t);
    const double z0 = z - (k - t);
    int i1, j1, k1, i2, j2, k2;
    // The ranking of x0, y0 and z0 picks one of six tetrahedra. (i1, j1, k1) steps along the
    // largest offset and (i2, j2, k2) along the two largest. For example, x0 = 0.5, y0 = 0.3, z0 =
    // 0.1 takes the first branch: (1, 0, 0) then (1, 1, 0).
    if (x0 >= y0) {
      if (y0 >= z0) {
        i1 = 1;
        j1 = 0;
        k1 = 0;
        i2 = 1;
        j2 = 1;
        k2 = 0;
      } else if (x0 >= z0) {
        i1 = 1;
        j1 = 0;
        k1 = 0;
        i2 = 1;
        j2 = 0;
        k2 = 1;
      } else {
        i1 = 0;
        j1 = 0;
        k1 = 1;
        i2 = 1;
        j2 = 0;
        k2 = 1;
      }
    } else {
      if (y0 < z0) {
        i1 = 0;
        j1 = 0;
        k1 = 1;
        i2 = 0;
        j2 = 1;
        k2 = 1;
      } else if (x0 < z0) {
        i1 = 0;
        j1 = 1;
        k1 = 0;
        i2 = 0;
        j2 = 1;
        k2 = 1;
      } else {
        i1 = 0;
        j1 = 1;
        k1 = 0;
        i2 = 1;
        j2 = 1;
        k2 = 0;
      }
    }
    // Each further corner subtracts its unit step and adds G once per step taken, which moves the
    // offset back into unskewed space; the last corner has taken all three steps.
    const double x1 = x0 - i1 + G, y1 = y0 - j1 + G, z1 = z0 - k1 + G;
    const double x2 = x0 - i2 + 2 * G, y2 = y0 - j2 + 2 * G, z2 = z0 - k2 + 2 * G;
    const double x3 = x0 - 1 + 3 * G, y3 = y0 - 1 + 3 * G, z3 = z0 - 1 + 3 * G;
    const int ii = i & 255, jj = j & 255, kk = k & 255;
    // `% 12` picks one of the twelve edge gradients in GRAD.
    const int g0 = perm_[ii + perm_[jj + perm_[kk]]] % 12;
    const int g1 = perm_[ii + i1 + perm_[jj + j1 + perm_[kk + k1]]] % 12;
    const int g2 = perm_[ii + i2 + perm_[jj + j2 + perm_[kk + k2]]] % 12;
    const int g3 = perm_[ii + 1 + perm_[jj + 1 + perm_[kk + 1]]] % 12;
    return 32.0 * (corner(g0, x0, y0, z0) + corner(g1, x1, y1, z1) + corner(g2, x2, y2, z2) + corner(g3, x3, y3, z3));
  }

 private:
  // `static_cast<int>` truncates toward zero, so a negative non-integer needs one subtracted. For
  // example, -1.5 gives t = -1, then v < t, so -2. An exact -2.0 stays -2.
  static int fast_floor(double v) {
    const int t = static_cast<int>(v);
    return v < t ? t - 1 : t;
  }
  static double corner(int g, double x, double y, double z) {
    static constexpr int GRAD[12][3] = {{1, 1, 0},  {-1, 1, 0},  {1, -1, 0}, {-1, -1, 0}, {1, 0, 1},  {-1, 0, 1},
                                        {1, 0, -1}, {-1, 0, -1}, {0, 1, 1},  {0, -1, 1},  {0, 1, -1}, {0, -1, -1}};
    // The kernel is zero beyond radius sqrt(0.6). Inside it, the kernel is (0.6 - r²)⁴ times the
    // gradient's dot product with the offset.
    double t = 0.6 - x * x - y * y - z * z;
    if (t < 0) return 0.0;
    t *= t;
    return t * t * (GRAD[g][0] * x + GRAD[g][1] * y + GRAD[g][2] * z);
  }

  std::array<int, 512> perm_{};
};

// Nanoseconds of one run of `body`.
template <class F>
double ns_of(F&& body) {
  // Wall time on the steady clock, so the best of RUNS filters out runs slowed by other load.
  const auto t0 = std::chrono::steady_clock::now();
  body();
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count();
}

// Best-of-RUNS nanoseconds for two bodies, run alternately so that both see the same load.
template <class A, class B>
std::pair<double, double> best_of(A&& a, B&& b) {
  double best_a = 1e30, best_b = 1e30;
  // Alternating a and b within each round gives both bodies the same machine state. Keeping the
  // minimum of the RUNS rounds takes each body's least disturbed run.
  for (int r = 0; r < RUNS; ++r) {
    best_a = std::min(best_a, ns_of(a));
    best_b = std::min(best_b, ns_of(b));
  }
  return {best_a, best_b};
}

// A 16³ grid with origin (-160, 48, 320); SAMPLES is its 4,096 points.
constexpr noise::Grid3 CHUNK{16, 16, 16, -160.0f, 48.0f, 320.0f, 1.0f};
constexpr std::size_t SAMPLES = 4096;

void noise_figures() {
  const noise::FractalOptions options{4, 0.01f, 2.0f, 0.5f};
  std::vector<float> out(SAMPLES);
  const Textbook textbook(7);
  const std::uint32_t octaves = options.octaves;
  // Each body covers 16 grids, each moved 16 further along x. Both bodies therefore time the same
  // 16 × 4,096 points for each of the 4 octaves.
  const auto [ours, classic] = best_of(
      [&] {
        for (int rep = 0; rep < 16; ++rep) {
          noise::Grid3 g = CHUNK;
          g.origin_x += static_cast<float>(rep * 16);
          (void)noise::fill_3d(99, g, options, out);
          g_sink = g_sink + out[SAMPLES - 1];
        }
      },
      [&] {
        for (int rep = 0; rep < 16; ++rep) {
          double acc = 0.0;
          for (int c = 0; c < 16; ++c) {
            for (int b = 0; b < 16; ++b) {
              for (int a = 0; a < 16; ++a) {
                // The textbook samples the same points as the grid: origin plus index, one unit
                // apart. It only doubles the frequency per octave with no amplitude weighting; its
                // values are timed, not compared.
                const double x = static_cast<double>(CHUNK.origin_x) + rep * 16 + a;
                const double y = static_cast<double>(CHUNK.origin_y) + b;
                const double z = static_cast<double>(CHUNK.origin_z) + c;
                double f = options.frequency;
                for (std::uint32_t o = 0; o < octaves; ++o) {
                  acc += textbook(x * f, y * f, z * f);
                  f *= 2.0;
                }
              }
            }
          }
          g_sink = g_sink + static_cast<float>(acc);
        }
      });
  // per = 16 × 4,096 × 4 = 262,144 sample-octaves. Dividing it by nanoseconds gives samples per
  // nanosecond, and × 1e3 turns that into millions per second.
  const double per = 16.0 * SAMPLES * octaves;
  std::printf("fill_3d (%s): %.2f ns per sample per octave, %.1f M samples/s per octave\n",
              noise::detail::uses_avx2() ? "avx2" : "sse2", ours / per, per / ours * 1e3);
  std::printf("textbook simplex: %.2f ns per sample per octave, %.1f M samples/s per octave\n", classic / per,
              per / classic * 1e3);
  std::printf("ratio fill_3d / textbook: %.3f (target <= 0.5)\n", ours / classic);
}

// Terrain: a falling ramp in y, 3-D noise for overhangs and 2-D noise for hills.
void program_figures() {
  using namespace density;
  const noise::FractalOptions three_d{4, 0.01f, 2.0f, 0.5f};
  const noise::FractalOptions two_d{5, 0.004f, 2.0f, 0.5f};
  // The program is written in postfix order: 64 - y, times 0.05, plus the 3-D noise, plus the 2-D
  // noise.
  auto program = Density::compile({Const{64.0f}, Axis{1}, Sub{}, Const{0.05f}, Mul{},
                                   Noise{1.0f, {1, 1, 1}, three_d, 11}, Add{}, Noise2{2.0f, two_d, 12}, Add{}});
  // A compile failure prints its message and skips this figure; main still returns 0.
  if (!program) {
    std::printf("program: %s\n", program.error().message().c_str());
    return;
  }
  Scratch scratch;
  std::vector<float> out(SAMPLES);
  std::vector<float> alone(SAMPLES);
  std::vector<float> plane(256);
  const std::uint64_t seed = 0xC0FFEE;
  constexpr int REPS = 16;
  // The baseline makes the same two fills on their own. One is a 3-D grid with the 3-D options;
  // the other is a 16×1×16 plane at y 0 with the 2-D options. Their seeds are the nodes' stream
  // numbers XORed with the program seed.
  const auto [eval, fills] = best_of(
      [&] {
        for (int rep = 0; rep < REPS; ++rep) {
          noise::Grid3 g = CHUNK;
          g.origin_x += static_cast<float>(rep * 16);
          (void)program->evaluate_with(seed, g, out, scratch);
          g_sink = g_sink + out[SAMPLES - 1];
        }
      },
      [&] {
        for (int rep = 0; rep < REPS; ++rep) {
          noise::Grid3 g = CHUNK;
          g.origin_x += static_cast<float>(rep * 16);
          (void)noise::fill_3d(11 ^ seed, g, three_d, alone);
          const noise::Grid3 p{16, 1, 16, g.origin_x, 0.0f, g.origin_z, 1.0f};
          (void)noise::fill_3d(12 ^ seed, p, two_d, plane);
          g_sink = g_sink + alone[SAMPLES - 1] + plane[255];
        }
      });
  // The bounds results go into bound_sum, then into g_sink, so the bounds calls cannot be dropped.
  float bound_sum = 0.0f;
  // Evaluation is timed again here rather than reusing `eval`. That way bounds and evaluation
  // alternate under the same load.
  const auto [bounds, eval_again] = best_of(
      [&] {
        for (int rep = 0; rep < REPS; ++rep) {
          noise::Grid3 g = CHUNK;
          g.origin_x += static_cast<float>(rep * 16);
          bound_sum = bound_sum + program->bounds(seed, g).high;
        }
      },
      [&] {
        for (int rep = 0; rep < REPS; ++rep) {
          noise::Grid3 g = CHUNK;
          g.origin_x += static_cast<float>(rep * 16);
          (void)program->evaluate_with(seed, g, out, scratch);
          g_sink = g_sink + out[SAMPLES - 1];
        }
      });
  g_sink = g_sink + bound_sum;
  // samples = 16 × 4,096 = 65,536 per body. Dividing it by nanoseconds and multiplying by 1e3
  // gives millions of samples per second.
  const double samples = REPS * static_cast<double>(SAMPLES);
  std::printf("terrain program over 16^3: %.1f M samples/s\n", samples / eval * 1e3);
  std::printf("its fill_3d calls alone: %.1f M samples/s\n", samples / fills * 1e3);
  // Dividing by REPS gives one chunk's time, and by 1e3 converts nanoseconds to microseconds.
  std::printf("bounds of the program over the chunk: %.2f us per chunk, evaluation %.2f us\n", bounds / REPS / 1e3,
              eval_again / REPS / 1e3);
  std::printf("ratio program / fill_3d calls: %.3f (target <= 1.15)\n", eval / fills);
  std::printf("ratio bounds / evaluation: %.4f (target <= 0.05)\n", bounds / eval_again);
}

}  // namespace

int main() {
  // The noise figures print first, then the program figures, each with its ratio line.
  noise_figures();
  program_figures();
  return 0;
}
