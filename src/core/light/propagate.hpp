// The three passes that move light: seeding an emitting block, flooding light outward
// breadth-first, and removing light whose source went away.
//
// The passes know nothing of chunks, fluids or domains: they read faces, falloff, emission and
// light and write light through a `Neighbourhood`, a small static interface the caller
// implements over its own storage. Directions are always tried in the order -x, +x, -y, +y,
// -z, +z (index i; the face of the block entered is i ^ 1). A step costs max(1, falloff of the
// block entered) levels per channel, except that sun 15 falls straight down at full strength
// into a block without falloff. Seeding and flooding only ever raise a channel; the removal
// only lowers. The passes keep no state between calls: the caller owns the flood queue.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/coords.hpp"
#include "core/light/layer.hpp"

namespace vossik_core::light::propagate {

using coords::BlockPos;

inline constexpr std::size_t DOWN = 2;

// What the passes read and write. `faces` is none for a block whose chunk is not resident: it
// is never entered and never spreads light. `set_light` may drop the write (a block where no
// light is kept); the block then reads 0.
template <class N>
concept Neighbourhood = requires(N& nb, BlockPos p, std::uint16_t v) {
  { nb.light(p) } -> std::convertible_to<std::uint16_t>;
  { nb.faces(p) } -> std::same_as<std::optional<std::uint8_t>>;
  { nb.falloff(p) } -> std::convertible_to<std::uint8_t>;
  { nb.emission(p) } -> std::convertible_to<std::uint16_t>;
  nb.set_light(p, v);
};

// The neighbour of `p` in direction `dir` (0..5). Coordinates wrap in 32 bits.
[[nodiscard]] constexpr BlockPos neighbour(BlockPos p, std::size_t dir) {
  auto add = [](std::int32_t a, std::int32_t d) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(d));
  };
  switch (dir) {
    case 0: return {add(p.x, -1), p.y, p.z};
    case 1: return {add(p.x, 1), p.y, p.z};
    case 2: return {p.x, add(p.y, -1), p.z};
    case 3: return {p.x, add(p.y, 1), p.z};
    case 4: return {p.x, p.y, add(p.z, -1)};
    default: return {p.x, p.y, add(p.z, 1)};
  }
}

// A first-in-first-out queue in one circular buffer that doubles when full.
template <class T>
class Ring {
 public:
  Ring() = default;
  explicit Ring(std::size_t capacity) { grow_to(std::bit_ceil(std::max<std::size_t>(capacity, 16))); }

  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::size_t capacity() const { return slots_.size(); }
  void clear() { head_ = size_ = 0; }

  void push_back(const T& value) {
    if (size_ == slots_.size()) [[unlikely]]
      grow();
    slots_[(head_ + size_) & (slots_.size() - 1)] = value;
    ++size_;
  }
  // The front entry, removed. The queue must not be empty.
  T pop_front() {
    T value = slots_[head_];
    head_ = (head_ + 1) & (slots_.size() - 1);
    --size_;
    return value;
  }
  // Entry `i` from the front.
  [[nodiscard]] const T& operator[](std::size_t i) const { return slots_[(head_ + i) & (slots_.size() - 1)]; }

  // Keeps, in order, the entries for which `keep` answers true.
  template <class F>
  void retain(F keep) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < size_; ++i) {
      const T value = (*this)[i];
      if (keep(value)) slots_[(head_ + kept++) & (slots_.size() - 1)] = value;
    }
    size_ = kept;
  }

 private:
  [[gnu::noinline]] void grow() { grow_to(slots_.empty() ? 16 : slots_.size() * 2); }
  void grow_to(std::size_t n) {
    std::vector<T> next(n);
    for (std::size_t i = 0; i < size_; ++i) next[i] = (*this)[i];
    slots_ = std::move(next);
    head_ = 0;
  }

  std::vector<T> slots_;  // a power of two long
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

using FloodQueue = Ring<BlockPos>;

// The value of a neighbour entered in direction `dir` whose light is `current` and whose
// falloff is `falloff`, once light of value `source` reaches it: channel by channel the larger
// of what it had and what arrives.
//
// The four channels are worked on at once, each in a byte of its own: 0x80 + a - b keeps its
// top bit exactly when a >= b, and no byte borrows from the next.
[[nodiscard]] constexpr std::uint16_t reach(std::uint16_t current, std::uint16_t source, std::size_t dir,
                                            std::uint8_t falloff) {
  constexpr std::uint32_t ONES = 0x01010101u;
  constexpr std::uint32_t TOPS = 0x80808080u;
  auto spread = [](std::uint32_t v) {
    return (v & 0xFu) | ((v & 0xF0u) << 4) | ((v & 0xF00u) << 8) | ((v & 0xF000u) << 12);
  };
  // Any loss past 15 darkens every channel, as 16 does, and 16 cannot borrow.
  const std::uint32_t loss = falloff > 16 ? 16u : falloff > 1 ? falloff : 1u;
  const std::uint32_t less = (spread(source) | TOPS) - loss * ONES;
  std::uint32_t arrives = less & (((less >> 7) & ONES) * 0x7Fu);
  if (dir == DOWN && falloff == 0 && (source >> 12) == 15u) arrives |= 0x0F000000u;
  const std::uint32_t had = spread(current);
  const std::uint32_t keep = ((((arrives | TOPS) - had) >> 7) & ONES) * 0xFFu;
  const std::uint32_t out = (arrives & keep) | (had & ~keep);
  return static_cast<std::uint16_t>((out & 0xFu) | ((out >> 4) & 0xF0u) | ((out >> 8) & 0xF00u) |
                                    ((out >> 12) & 0xF000u));
}

// Channel by channel the larger of two light values.
[[nodiscard]] constexpr std::uint16_t brighter(std::uint16_t a, std::uint16_t b) {
  unsigned out = 0;
  for (unsigned shift = 0; shift < 16; shift += 4) out |= std::max((a >> shift) & 15u, (b >> shift) & 15u) << shift;
  return static_cast<std::uint16_t>(out);
}

// Makes an emitting block shine on itself and its open neighbours; queues the block always and
// each neighbour whose light rose. The emitter's own faces are not consulted.
template <Neighbourhood N>
void seed_emission(N& nb, BlockPos pos, FloodQueue& queue) {
  const std::uint16_t e = nb.emission(pos);
  if (e == 0) return;
  const std::uint16_t own = nb.light(pos);
  const std::uint16_t merged = brighter(own, e);
  if (merged != own) nb.set_light(pos, merged);
  queue.push_back(pos);
  for (std::size_t i = 0; i < 6; ++i) {
    const BlockPos n = neighbour(pos, i);
    const std::optional<std::uint8_t> m = nb.faces(n);
    if (!m || ((*m >> (i ^ 1)) & 1u) == 0) continue;
    const std::uint16_t before = nb.light(n);
    const std::uint16_t after = reach(before, e, i, nb.falloff(n));
    if (after != before) {
      nb.set_light(n, after);
      queue.push_back(n);
    }
  }
}

// Spreads light from every queued block until the queue is empty. A block is queued again
// whenever one of its channels rises, so the result does not depend on the queue's order.
template <Neighbourhood N>
void flood(N& nb, FloodQueue& queue) {
  while (!queue.empty()) {
    const BlockPos p = queue.pop_front();
    const std::uint16_t v = nb.light(p);
    if (v == 0) continue;
    const std::optional<std::uint8_t> own = nb.faces(p);
    if (!own) continue;
    for (std::size_t i = 0; i < 6; ++i) {
      if (((*own >> i) & 1u) == 0) continue;
      const BlockPos n = neighbour(p, i);
      const std::uint16_t before = nb.light(n);
      // Nothing rises even at the smallest loss: the neighbour's faces need not be read.
      if (reach(before, v, i, 0) == before) continue;
      const std::optional<std::uint8_t> m = nb.faces(n);
      if (!m || ((*m >> (i ^ 1)) & 1u) == 0) continue;
      const std::uint16_t after = reach(before, v, i, nb.falloff(n));
      if (after != before) {
        nb.set_light(n, after);
        queue.push_back(n);
      }
    }
  }
}

// Takes away one channel (0 sun .. 3 blue) of the light that came from `start`, whose own value
// the caller has already lowered; `level` is what the channel was there. Blocks lit from
// elsewhere go on `border`. Emitters of that channel inside the cleared region or beside it
// shine again into `border` once the removal is done, so flooding the border afterwards gives
// exactly the light that a fresh lighting gives.
template <Neighbourhood N>
void remove(N& nb, BlockPos start, std::size_t channel, std::uint8_t level, FloodQueue& border) {
  const unsigned shift = static_cast<unsigned>(12 - 4 * (channel & 3));
  Ring<std::pair<BlockPos, std::uint8_t>> queue(64);
  std::vector<BlockPos> emitters;
  queue.push_back({start, level});
  while (!queue.empty()) {
    const auto [p, l] = queue.pop_front();
    for (std::size_t i = 0; i < 6; ++i) {
      const BlockPos n = neighbour(p, i);
      const std::optional<std::uint8_t> m = nb.faces(n);
      if (!m) continue;
      if (((nb.emission(n) >> shift) & 15u) != 0 && (emitters.empty() || emitters.back() != n)) {
        emitters.push_back(n);
      }
      if (((*m >> (i ^ 1)) & 1u) == 0) continue;
      const std::uint16_t v = nb.light(n);
      const unsigned c = (v >> shift) & 15u;
      if (c == 0) continue;
      const std::uint8_t f = nb.falloff(n);
      unsigned expected = 0;
      if (l == 15 && i == DOWN && channel == SUN && f == 0) {
        expected = 15;
      } else {
        const unsigned loss = f > 1 ? f : 1u;
        expected = l > loss ? l - loss : 0u;
      }
      if (c > expected) {
        border.push_back(n);
        continue;
      }
      nb.set_light(n, static_cast<std::uint16_t>(v & ~(15u << shift)));
      queue.push_back({n, static_cast<std::uint8_t>(c)});
    }
  }
  std::sort(emitters.begin(), emitters.end());
  emitters.erase(std::unique(emitters.begin(), emitters.end()), emitters.end());
  for (const BlockPos e : emitters) seed_emission(nb, e, border);
}

// A box of blocks between two inclusive corners. `blocks()` walks it y outermost, then z, then
// x innermost; a box whose maximum is below its minimum on any axis holds nothing.
struct Region {
  BlockPos min;
  BlockPos max;

  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = BlockPos;
    using difference_type = std::ptrdiff_t;
    using pointer = const BlockPos*;
    using reference = BlockPos;
    Iterator() = default;
    Iterator(const Region* r, BlockPos at, bool done) : region_(r), at_(at), done_(done) {}
    BlockPos operator*() const { return at_; }
    Iterator& operator++() {
      if (at_.x < region_->max.x) {
        ++at_.x;
      } else if (at_.z < region_->max.z) {
        at_.x = region_->min.x;
        ++at_.z;
      } else if (at_.y < region_->max.y) {
        at_.x = region_->min.x;
        at_.z = region_->min.z;
        ++at_.y;
      } else {
        done_ = true;
      }
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) {
      return a.done_ == b.done_ && (a.done_ || a.at_ == b.at_);
    }

   private:
    const Region* region_ = nullptr;
    BlockPos at_{};
    bool done_ = true;
  };

  struct Blocks {
    const Region* region;
    [[nodiscard]] Iterator begin() const {
      const bool empty =
          region->max.x < region->min.x || region->max.y < region->min.y || region->max.z < region->min.z;
      return {region, region->min, empty};
    }
    [[nodiscard]] Iterator end() const { return {region, {}, true}; }
  };
  [[nodiscard]] Blocks blocks() const { return {this}; }
};

}  // namespace vossik_core::light::propagate
