// Number helpers with the exact semantics the game rules are written in.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>

namespace vossik_core::num {

// Float to integer as Rust's `as`: NaN gives 0, values beyond the range saturate, the
// fraction is truncated toward zero. A plain C++ cast is undefined outside the range.
template <std::integral To, std::floating_point From>
constexpr To saturating_cast(From value) {
  if (std::isnan(value)) return 0;
  constexpr To lo = std::numeric_limits<To>::min();
  constexpr To hi = std::numeric_limits<To>::max();
  // (long double)hi + 1 is exact for every integer width up to 64 bits.
  if (value <= static_cast<From>(lo)) return lo;
  if (static_cast<long double>(value) >= static_cast<long double>(hi) + 1.0L) return hi;
  return static_cast<To>(value);
}

// Division rounding toward negative infinity. `d` must not be 0.
template <std::signed_integral T>
constexpr T div_floor(T n, T d) {
  T q = static_cast<T>(n / d);
  if ((n % d != 0) && ((n < 0) != (d < 0))) --q;
  return q;
}

// Euclidean remainder (Rust's rem_euclid): always in 0..|d|. `d` must not be 0.
template <std::signed_integral T>
constexpr T rem_euclid(T n, T d) {
  T r = static_cast<T>(n % d);
  if (r < 0) r = static_cast<T>(d < 0 ? r - d : r + d);
  return r;
}

// Euclidean division (Rust's div_euclid): n == d * div_euclid(n, d) + rem_euclid(n, d).
template <std::signed_integral T>
constexpr T div_euclid(T n, T d) {
  T q = static_cast<T>(n / d);
  if (n % d < 0) return static_cast<T>(d > 0 ? q - 1 : q + 1);
  return q;
}

// Rust's f32::min / f32::max: a NaN argument is ignored.
inline float fmin(float a, float b) { return std::fmin(a, b); }
inline float fmax(float a, float b) { return std::fmax(a, b); }

}  // namespace vossik_core::num
