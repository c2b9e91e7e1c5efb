// Benchmarks: the mean time of one operation over a run of calls, on the steady clock.
#pragma once

#include <chrono>
#include <utility>

template <class F>
double nanoseconds_per_op(long ops, F&& f) {
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < ops; ++i) f();
  const auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(end - start).count() / static_cast<double>(ops);
}

template <class F>
double microseconds_per_op(long ops, F&& f) {
  return nanoseconds_per_op(ops, std::forward<F>(f)) / 1000.0;
}

namespace vossik_bench {

// How long `f` takes, in seconds.
template <class F>
double seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace vossik_bench
