// What a generation kernel tells its caller before it works: how much native work it is about
// to do, which density evaluations it is about to run, and how much scratch memory it is about
// to hold. A caller that answers to a budget (the Lua API) charges these and may end the kernel
// by throwing, before the work is done; the kernels hold nothing that a throw would leak.
// Native callers (benchmarks, tests of the kernels) use `unmetered`.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vossik_core::detgen::density {
class Density;
}

namespace vossik_core::detgen::meter {

class Meter {
 public:
  virtual ~Meter() = default;
  // `units` units of native work follow (a cell of a shape's box, a square, a column height,
  // a schematic block examined).
  virtual void work(std::uint64_t units) = 0;
  // `d` is about to be evaluated over `samples` samples.
  virtual void evaluation(const density::Density& d, std::uint64_t samples) = 0;
  // `bytes` more scratch memory are about to be held until the kernel's call ends.
  virtual void hold(std::size_t bytes) = 0;
};

// The meter that charges nothing.
[[nodiscard]] Meter& unmetered();

}  // namespace vossik_core::detgen::meter
