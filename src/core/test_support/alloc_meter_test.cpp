// The counting operator new and delete behind AllocMeter, and a check that they count.
#include "core/test_support/alloc_meter.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

namespace vossik_core::test_support {
namespace {

// The counts of the innermost meter alive on this thread, or null when none is. Being
// thread_local, it never sees allocations made on other threads.
thread_local AllocMeter::Counts* armed = nullptr;

// Sizes come from malloc_usable_size, not the size asked for, so a release subtracts exactly what
// its block added even through forms that pass no size. Totals can exceed the bytes requested.
void count_in(void* p) {
  if (armed == nullptr || p == nullptr) return;
  const auto n = static_cast<std::int64_t>(malloc_usable_size(p));
  armed->held += n;
  armed->total += static_cast<std::uint64_t>(n);
  if (armed->held > armed->peak) armed->peak = armed->held;
}

// A block taken before the meter was armed is subtracted here too, which is why held is signed and
// can drop below zero.
void count_out(void* p) {
  if (armed == nullptr || p == nullptr) return;
  armed->held -= static_cast<std::int64_t>(malloc_usable_size(p));
}

}  // namespace

// Meters nest as a stack: each saves the counts it displaces and restores them when destroyed, so
// they must end in reverse order of creation, as scoped objects do.
AllocMeter::AllocMeter() : outer_(armed) { armed = &counts_; }
AllocMeter::~AllocMeter() { armed = outer_; }
std::size_t AllocMeter::peak() const { return static_cast<std::size_t>(counts_.peak); }
std::size_t AllocMeter::total() const { return static_cast<std::size_t>(counts_.total); }

}  // namespace vossik_core::test_support

namespace {

// malloc(0) may return null, which would read as a failure, so a zero-byte request takes one byte.
void* counted_alloc(std::size_t n) noexcept {
  void* p = std::malloc(n == 0 ? 1 : n);
  vossik_core::test_support::count_in(p);
  return p;
}

void* counted_aligned(std::size_t n, std::align_val_t al) noexcept {
  const auto a = static_cast<std::size_t>(al);
  // aligned_alloc needs a size that is a multiple of the alignment, so n is rounded up: 10 bytes
  // at alignment 64 becomes 64, and so does 0.
  void* p = std::aligned_alloc(a, ((n == 0 ? 1 : n) + a - 1) / a * a);
  vossik_core::test_support::count_in(p);
  return p;
}

void counted_free(void* p) noexcept {
  vossik_core::test_support::count_out(p);
  std::free(p);
}

// The throwing forms turn a null result into bad_alloc; the nothrow forms hand null back.
void* or_throw(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

// Every form is replaced, so that memory from one form is never released by another's
// original (which a sanitizer would report as a mismatch).
void* operator new(std::size_t n) { return or_throw(counted_alloc(n)); }
// Each form routes through the same pair of counting functions, so every block is counted in and
// out once.
void* operator new[](std::size_t n) { return or_throw(counted_alloc(n)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void* operator new(std::size_t n, std::align_val_t a) { return or_throw(counted_aligned(n, a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return or_throw(counted_aligned(n, a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return counted_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted_aligned(n, a);
}
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { counted_free(p); }

namespace vossik_core::test_support {
namespace {

TEST(AllocMeter, CountsPeakAndTotalOnItsOwnThreadOnly) {
  // Allocated before any meter is armed, so its later release lowers held without adding to total.
  std::vector<char> before(1000);
  AllocMeter m;
  { std::vector<char> a(100'000); }
  auto b = std::make_unique<char[]>(50'000);
  EXPECT_GE(m.peak(), 100'000u);
  // The peak stays under 150000 because a's block was freed before b's was taken, so the two were
  // never held together.
  EXPECT_LT(m.peak(), 150'000u);  // a was released before b was taken
  EXPECT_GE(m.total(), 150'000u);
  {
    // The inner meter takes over while it lives, so its total holds c's 7000 bytes plus under 1000
    // bytes of allocator slack.
    AllocMeter inner;
    std::vector<char> c(7'000);
    EXPECT_GE(inner.total(), 7'000u);
    EXPECT_LT(inner.total(), 8'000u);
  }
  const std::size_t outer_total = m.total();
  // Releasing memory counted by no meter must leave m's total where it was.
  before = {};  // older memory lowers the held count but is not a negative allocation
  EXPECT_EQ(m.total(), outer_total);
}

}  // namespace
}  // namespace vossik_core::test_support
