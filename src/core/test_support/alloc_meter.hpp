// Tests: how much memory a piece of code takes from operator new, on this thread.
//
// The test executable replaces the global operator new and delete (alloc_meter_test.cpp)
// with versions that count into the meter armed on the calling thread, if any. Everything
// that allocates through operator new is seen: containers, strings, and the zstd decoder,
// which is given operator new as its allocator.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vossik_core::test_support {

class AllocMeter {
 public:
  AllocMeter();
  ~AllocMeter();
  AllocMeter(const AllocMeter&) = delete;
  AllocMeter& operator=(const AllocMeter&) = delete;

  // The most bytes held at once since the meter was armed, counting only what was handed
  // out since (a release of older memory lowers the count it was made from).
  [[nodiscard]] std::size_t peak() const;
  // Every byte handed out since the meter was armed, released or not.
  [[nodiscard]] std::size_t total() const;

  struct Counts {
    std::int64_t held = 0;
    std::int64_t peak = 0;
    std::uint64_t total = 0;
  };

 private:
  Counts counts_;
  Counts* outer_;
};

}  // namespace vossik_core::test_support
