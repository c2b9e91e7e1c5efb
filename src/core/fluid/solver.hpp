// The conserved block-volume fluid solver.
//
// Volume leaves a block only by entering another, by being squeezed out of a block that can no
// longer hold it, by soaking into an absorbing block or by evaporating one cell at a time. The
// solver never scans the world: it examines only blocks something woke, at most 512 processed
// and 4096 taken per step, and keeps the rest queued. It reads and writes the world only through
// a `Neighbourhood`, so the same rules run over any store of chunks.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "core/coords.hpp"
#include "core/fluid/layer.hpp"
#include "core/fluid/tunings.hpp"

namespace vossik_core::fluid::solver {

using coords::BlockPos;

// One recorded change of a block's fluid.
struct Flow {
  BlockPos pos;
  Fluid old_state = 0;
  Fluid new_state = 0;
  friend bool operator==(const Flow&, const Flow&) = default;
};

// A refused flow, for the mods' fluid-flow hook.
struct Blocked {
  BlockPos from;
  BlockPos into;
  std::uint32_t volume = 0;
  FluidId fluid = 0;
  bool other = false;
  std::uint8_t other_fluid = 0;
  friend bool operator==(const Blocked&, const Blocked&) = default;
};

// Fluid soaked up by an absorbing block.
struct Absorbed {
  BlockPos block;
  std::uint32_t amount = 0;
  FluidId fluid = 0;
  friend bool operator==(const Absorbed&, const Absorbed&) = default;
};

// What the solver needs of a world of blocks.
template <class N>
concept Neighbourhood = requires(N& n, BlockPos p, FluidId f, Fluid s) {
  // Cells per step the block can soak up of that fluid; 0 for none.
  { n.absorbency(p, f) } -> std::convertible_to<std::uint32_t>;
  // Whether entering fluid destroys the block.
  { n.washes_away(p) } -> std::convertible_to<bool>;
  // The block's cell state; 0 where there is no layer.
  { n.fluid(p) } -> std::convertible_to<Fluid>;
  // Cells of the block taken by material fluid cannot enter; none when its chunk is not resident.
  { n.occupancy(p) } -> std::convertible_to<std::optional<std::uint32_t>>;
  // Stores a cell state, read back by `fluid`; it changes nothing the other operations read.
  n.set_fluid(p, s);
};

inline constexpr std::size_t MAX_PROCESSED = 512;
inline constexpr std::size_t MAX_TAKEN = 4096;
inline constexpr std::size_t BLOCKED_REPORT = 64;

// The stateless evaporation hash of a block at a fluid tick under a world seed.
[[nodiscard]] std::uint64_t evaporation_hash(BlockPos pos, std::uint64_t tick, std::uint64_t seed);
// Whether a fluid that evaporates with odds 1 in `evaporates` loses a cell at the block this tick.
[[nodiscard]] inline bool evaporation_roll(BlockPos pos, std::uint64_t tick, std::uint64_t seed,
                                           std::uint32_t evaporates) {
  return evaporates > 0 && evaporation_hash(pos, tick, seed) % evaporates == 0;
}

// An ordered set of positions kept as one sorted vector. `append` adds without ordering, for
// sets filled in bulk; `settle` then sorts and drops repeats before the set is read.
class BlockSet {
 public:
  using const_iterator = std::vector<BlockPos>::const_iterator;

  BlockSet() = default;
  BlockSet(std::initializer_list<BlockPos> init) : v_(init) { settle(); }

  // Adds in order; answers whether p was new.
  bool insert(BlockPos p) {
    auto it = std::lower_bound(v_.begin(), v_.end(), p);
    if (it != v_.end() && *it == p) return false;
    v_.insert(it, p);
    return true;
  }
  bool erase(BlockPos p) {
    auto it = std::lower_bound(v_.begin(), v_.end(), p);
    if (it == v_.end() || *it != p) return false;
    v_.erase(it);
    return true;
  }
  void append(BlockPos p) { v_.push_back(p); }
  // Takes a vector already in order and free of repeats.
  void assign_settled(std::vector<BlockPos>&& sorted) { v_ = std::move(sorted); }
  // Gives up the storage, emptied, for reuse.
  std::vector<BlockPos> release() {
    std::vector<BlockPos> out = std::move(v_);
    v_ = {};
    out.clear();
    return out;
  }
  void clear() { v_.clear(); }
  void settle() {
    std::sort(v_.begin(), v_.end());
    v_.erase(std::unique(v_.begin(), v_.end()), v_.end());
  }
  [[nodiscard]] bool contains(BlockPos p) const { return std::binary_search(v_.begin(), v_.end(), p); }
  [[nodiscard]] std::size_t size() const { return v_.size(); }
  [[nodiscard]] bool empty() const { return v_.empty(); }
  [[nodiscard]] const_iterator begin() const { return v_.begin(); }
  [[nodiscard]] const_iterator end() const { return v_.end(); }
  [[nodiscard]] const BlockPos& operator[](std::size_t i) const { return v_[i]; }

  friend bool operator==(const BlockSet&, const BlockSet&) = default;

 private:
  std::vector<BlockPos> v_;
};

// Positions, or rows of them, as one unsigned number ordered as positions are: x, then y, then
// z, each signed.
__extension__ typedef unsigned __int128 OrderKey;

// A set of blocks waiting in the queue, taken one at a time in the set's order. It is kept as
// bit masks of 64 blocks along z: the sets a step wakes are mostly rows of neighbours, so a long
// queue holds a fraction of the memory of its blocks.
class Queued {
 public:
  explicit Queued(const BlockSet& set);

  [[nodiscard]] bool done() const { return word_ >= words_.size(); }
  // The next block in order; the set must not be done.
  BlockPos take() {
    const Word& w = words_[word_];
    const auto bit = static_cast<std::int32_t>(std::countr_zero(left_));
    left_ &= left_ - 1;
    if (left_ == 0 && ++word_ < words_.size()) left_ = words_[word_].bits;
    ++taken_;
    return {w.x, w.y, w.z64 * 64 + bit};
  }
  // The number of blocks in the set, and of those already taken.
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::size_t taken() const { return taken_; }
  // Every block of the set, taken or not.
  [[nodiscard]] BlockSet blocks() const;

 private:
  // The blocks (x, y, 64 * z64 + i) for every bit i set in `bits`.
  struct Word {
    std::uint64_t bits = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t z64 = 0;
  };
  std::vector<Word> words_;
  std::size_t word_ = 0;
  std::uint64_t left_ = 0;  // the bits of the current word not yet taken
  std::size_t size_ = 0;
  std::size_t taken_ = 0;
};

namespace detail {

inline constexpr std::array<BlockPos, 4> HORIZONTAL = {BlockPos{-1, 0, 0}, BlockPos{1, 0, 0}, BlockPos{0, 0, -1},
                                                       BlockPos{0, 0, 1}};

inline BlockPos add(BlockPos p, BlockPos d) { return p.offset(d.x, d.y, d.z); }
inline BlockPos below(BlockPos p) { return p.offset(0, -1, 0); }
inline BlockPos above(BlockPos p) { return p.offset(0, 1, 0); }

// The four horizontal neighbours of a block, in its rotation order.
inline std::array<BlockPos, 4> rotated(BlockPos p) {
  const std::uint32_t rotation =
      (static_cast<std::uint32_t>(p.x) + static_cast<std::uint32_t>(p.y) + static_cast<std::uint32_t>(p.z)) & 3u;
  std::array<BlockPos, 4> out{};
  for (std::uint32_t k = 0; k < 4; ++k) out[k] = add(p, HORIZONTAL[(rotation + k) & 3u]);
  return out;
}

inline Fluid with_volume(Fluid state, std::uint32_t volume) {
  return volume == 0 ? Fluid{0} : static_cast<Fluid>((state & ID_MASK) | volume);
}

}  // namespace detail

// The wake state of one domain and the outputs of its steps.
class Solver {
 public:
  // Wakes a block and its six face neighbours.
  void touch(BlockPos pos);
  // Wakes the block alone.
  void wake(BlockPos pos) {
    active_.append(pos);
    active_settled_ = false;
  }
  // Queues a block to be examined at a fluid tick.
  void defer(std::uint64_t tick, BlockPos pos);
  // Removes and returns, in ascending tick order, the sets deferred to ticks up to `tick`.
  std::vector<BlockSet> take_due(std::uint64_t tick);

  // Moves `amount` cells of `fluid` from `from` into `into`, recording the two flows.
  template <Neighbourhood N>
  static void transfer(N& world, BlockPos from, BlockPos into, FluidId fluid, std::uint32_t amount, bool washes,
                       std::vector<Flow>& flows, std::vector<BlockPos>& washed);

  // One step at fluid tick `tick`; every change is appended to `flows` in the order made.
  template <Neighbourhood N>
  void step(N& world, const Tunings& tunings, std::uint64_t tick, std::uint64_t seed, std::vector<Flow>& flows);

  // The cells a fluid whose blocks waterlog at `waterlogs_at` may fill in block n: 0 when n is
  // not resident or too full.
  template <Neighbourhood N>
  static std::uint32_t capacity(N& world, BlockPos n, std::uint32_t waterlogs_at);
  // The cells fluid `id` can still move into n: 0 when n holds another fluid.
  template <Neighbourhood N>
  static std::uint32_t room(N& world, BlockPos n, FluidId id, std::uint32_t waterlogs_at);

  // Blocks woken since the last step. Woken blocks are appended and put in order when read;
  // the solver is used by one thread at a time.
  [[nodiscard]] const BlockSet& active() const {
    settle_active();
    return active_;
  }
  [[nodiscard]] const std::deque<Queued>& carried() const { return carried_; }
  [[nodiscard]] std::size_t carried_count() const { return carried_count_; }
  [[nodiscard]] const std::map<std::uint64_t, BlockSet>& deferred() const { return deferred_; }
  [[nodiscard]] std::uint64_t deferred_count() const { return deferred_count_; }
  [[nodiscard]] const std::set<BlockPos>& evaporating() const { return evaporating_; }
  [[nodiscard]] const std::vector<Blocked>& blocked() const { return blocked_; }
  [[nodiscard]] const std::vector<BlockPos>& washed() const { return washed_; }
  [[nodiscard]] const std::vector<Absorbed>& absorbed() const { return absorbed_; }

  // The outputs, handed over and emptied.
  std::vector<Blocked> take_blocked() { return std::exchange(blocked_, {}); }
  std::vector<BlockPos> take_washed() { return std::exchange(washed_, {}); }
  std::vector<Absorbed> take_absorbed() { return std::exchange(absorbed_, {}); }

  // Blocks (x, y, 64 * z64 + i) for every bit i, keyed x, then y, then z64, for the work of
  // waking.
  struct Row64 {
    OrderKey key;
    std::uint64_t bits;
  };

 private:
  // Per-step facts about the moving fluid of one block.
  struct Moving {
    FluidId id;
    Tuning tuning;
  };

  template <Neighbourhood N>
  static std::uint32_t room(N& world, BlockPos n, const Moving& f) {
    return room(world, n, f.id, f.tuning.waterlogs_at);
  }
  template <Neighbourhood N>
  void process(N& world, BlockPos b, Fluid s, const Tunings& tunings, std::uint64_t tick, std::uint64_t seed,
               std::vector<Flow>& flows);

  // Wakes the block of every change and the block above it, each with its six face neighbours,
  // as `touch` of each would.
  void wake_around(std::span<const Flow> changes);

  void settle_active() const {
    if (active_settled_) return;
    active_.settle();
    active_settled_ = true;
  }
  static bool all_due(const Tunings& tunings, std::uint64_t tick);
  // The tick to which a dry block taken at `tick` is deferred when not every fluid is due.
  static std::uint64_t dry_deferral(const Tunings& tunings, std::uint64_t tick);

  mutable BlockSet active_;
  mutable bool active_settled_ = true;
  std::deque<Queued> carried_;
  std::size_t carried_count_ = 0;
  std::map<std::uint64_t, BlockSet> deferred_;
  std::uint64_t deferred_count_ = 0;
  // Kept as a tree: a lake's surface joins and leaves it one block at a time.
  std::set<BlockPos> evaporating_;
  std::vector<Blocked> blocked_;
  std::vector<BlockPos> washed_;
  std::vector<Absorbed> absorbed_;
  // The work space of `wake_around`, kept between steps.
  std::array<std::vector<Row64>, 8> rows_;
};

// ---- templates ----

template <Neighbourhood N>
std::uint32_t Solver::capacity(N& world, BlockPos n, std::uint32_t waterlogs_at) {
  const std::optional<std::uint32_t> occ = world.occupancy(n);
  if (!occ || *occ >= MAX_VOLUME || *occ >= waterlogs_at) return 0;
  return MAX_VOLUME - *occ;
}

template <Neighbourhood N>
std::uint32_t Solver::room(N& world, BlockPos n, FluidId id, std::uint32_t waterlogs_at) {
  const Fluid e = world.fluid(n);
  if (is_wet(e) && state_id(e) != id) return 0;
  const std::uint32_t cap = capacity(world, n, waterlogs_at);
  const std::uint32_t vol = state_volume(e);
  return cap > vol ? cap - vol : 0;
}

template <Neighbourhood N>
void Solver::transfer(N& world, BlockPos from, BlockPos into, FluidId fluid, std::uint32_t amount, bool washes,
                      std::vector<Flow>& flows, std::vector<BlockPos>& washed) {
  if (washes && world.washes_away(into) && std::find(washed.begin(), washed.end(), into) == washed.end()) {
    washed.push_back(into);
  }
  const Fluid c = world.fluid(from);
  const Fluid e = world.fluid(into);
  const std::uint32_t vc = state_volume(c);
  const Fluid from_state = has_id(c) && amount != vc ? static_cast<Fluid>((c & ID_MASK) | (vc - amount)) : Fluid{0};
  const std::uint32_t vi = std::min<std::uint32_t>(MAX_VOLUME, state_volume(e) + amount);
  const Fluid into_state = static_cast<Fluid>(((static_cast<std::uint32_t>(fluid) << 5) & 0x1FFFu) | vi);
  world.set_fluid(from, from_state);
  world.set_fluid(into, into_state);
  flows.push_back({from, c, from_state});
  flows.push_back({into, e, into_state});
}

template <Neighbourhood N>
void Solver::process(N& world, BlockPos b, Fluid s, const Tunings& tunings, std::uint64_t tick, std::uint64_t seed,
                     std::vector<Flow>& flows) {
  const Moving f{state_id(s), tunings.get(state_id(s))};
  const std::uint32_t v = state_volume(s);
  if (!is_wet(s) && (v <= 1 || blocked_.size() >= BLOCKED_REPORT)) return;

  // The block and its neighbours: each one's state read once and then kept as this processing
  // writes it, and its occupancy read once (writing fluid changes no material). Only the block,
  // the one below and the four beside it are written here, always through `move` or `set_own`.
  constexpr std::size_t SELF = 0, DOWN = 1, UP = 2, SIDE = 3;  // SIDE + k: k-th in rotation order
  const std::uint32_t rotation =
      (static_cast<std::uint32_t>(b.x) + static_cast<std::uint32_t>(b.y) + static_cast<std::uint32_t>(b.z)) & 3u;
  const std::array<BlockPos, 4> sides = detail::rotated(b);
  const std::array<BlockPos, 7> at = {b, detail::below(b), detail::above(b), sides[0], sides[1], sides[2], sides[3]};
  std::array<Fluid, 7> known{};
  std::array<std::optional<std::uint32_t>, 7> occupied{};
  unsigned read_state = 1u;
  unsigned read_occupancy = 0u;
  known[SELF] = s;
  const auto state = [&](std::size_t i) -> Fluid {
    if ((read_state >> i & 1u) == 0) {
      known[i] = world.fluid(at[i]);
      read_state |= 1u << i;
    }
    return known[i];
  };
  const auto occupancy = [&](std::size_t i) -> std::optional<std::uint32_t> {
    if ((read_occupancy >> i & 1u) == 0) {
      occupied[i] = world.occupancy(at[i]);
      read_occupancy |= 1u << i;
    }
    return occupied[i];
  };
  const auto capacity_of = [&](std::size_t i) -> std::uint32_t {
    const std::optional<std::uint32_t> occ = occupancy(i);
    if (!occ || *occ >= MAX_VOLUME || *occ >= f.tuning.waterlogs_at) return 0;
    return MAX_VOLUME - *occ;
  };
  const auto room_of = [&](std::size_t i) -> std::uint32_t {
    const Fluid e = state(i);
    if (is_wet(e) && state_id(e) != f.id) return 0;
    const std::uint32_t cap = capacity_of(i);
    const std::uint32_t vol = state_volume(e);
    return cap > vol ? cap - vol : 0;
  };
  const auto own = [&] { return known[SELF]; };
  const auto own_volume = [&]() -> std::uint32_t { return state_volume(known[SELF]); };
  // Moves cells from the block into neighbour i, as `transfer` does.
  const auto move = [&](std::size_t i, std::uint32_t amount) {
    const BlockPos into = at[i];
    if (f.tuning.washes && world.washes_away(into) &&
        std::find(washed_.begin(), washed_.end(), into) == washed_.end()) {
      washed_.push_back(into);
    }
    const Fluid c = known[SELF];
    const Fluid e = state(i);
    const std::uint32_t vc = state_volume(c);
    const Fluid from_state = has_id(c) && amount != vc ? static_cast<Fluid>((c & ID_MASK) | (vc - amount)) : Fluid{0};
    const std::uint32_t vi = std::min<std::uint32_t>(MAX_VOLUME, state_volume(e) + amount);
    const Fluid into_state = static_cast<Fluid>(((static_cast<std::uint32_t>(f.id) << 5) & 0x1FFFu) | vi);
    world.set_fluid(b, from_state);
    world.set_fluid(into, into_state);
    flows.push_back({b, c, from_state});
    flows.push_back({into, e, into_state});
    known[SELF] = from_state;
    known[i] = into_state;
  };
  // Writes the block's own state, recording the flow.
  const auto set_own = [&](Fluid left) {
    const Fluid now = known[SELF];
    world.set_fluid(b, left);
    flows.push_back({b, now, left});
    known[SELF] = left;
  };

  // Report the neighbours the fluid cannot enter: the four beside it in table order, then below.
  if (blocked_.size() < BLOCKED_REPORT && v > 1) {
    for (std::size_t t = 0; t < 5; ++t) {
      const std::size_t i = t < 4 ? SIDE + ((t - rotation) & 3u) : DOWN;
      if (!occupancy(i)) continue;
      const Fluid fn = state(i);
      if (is_wet(fn) && state_id(fn) != f.id) {
        blocked_.push_back({b, at[i], v, f.id, true, state_id(fn)});
        continue;
      }
      if (i == DOWN || capacity_of(i) > 0 || (is_wet(fn) && state_id(fn) == f.id)) continue;
      blocked_.push_back({b, at[i], v, f.id, false, state_id(fn)});
    }
  }
  if (!is_wet(s)) return;

  [&] {
    // Overfull: push the excess below, then sideways; what finds no room is destroyed.
    const std::uint32_t c = capacity_of(SELF);
    if (v > c) {
      std::uint32_t excess = v - c;
      for (const std::size_t i : {DOWN, SIDE, SIDE + 1, SIDE + 2, SIDE + 3}) {
        if (excess == 0) break;
        const std::uint32_t r = room_of(i);
        if (r == 0) continue;
        const std::uint32_t m = std::min(excess, r);
        move(i, m);
        excess -= m;
      }
      if (excess > 0) set_own(detail::with_volume(own(), own_volume() - excess));
      if (!is_wet(own())) return;
    }

    // Fall.
    if (const std::uint32_t r = room_of(DOWN); r > 0) {
      move(DOWN, std::min(own_volume(), r));
      if (!is_wet(own())) return;
    }

    // Spread towards the emptier neighbours first, halving each difference.
    std::array<std::pair<std::uint32_t, std::size_t>, 4> order{};
    for (std::size_t k = 0; k < 4; ++k) order[k] = {state_volume(state(SIDE + k)), SIDE + k};
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& c2) { return a.first < c2.first; });
    for (const auto& [unused, i] : order) {
      const std::uint32_t vb = own_volume();
      const std::uint32_t vn = state_volume(state(i));
      if (vn >= vb) continue;
      const std::uint32_t m = std::min(room_of(i), (vb - vn) / 2);
      if (m >= 1) move(i, m);
    }

    // A thin film runs whole into an empty neighbour that can drain further.
    if (const std::uint32_t vb = own_volume(); vb == 1 || vb == 2) {
      for (std::size_t k = 0; k < 4; ++k) {
        const std::size_t i = SIDE + k;
        if (is_wet(state(i)) || room_of(i) < vb) continue;
        if (room(world, BlockPos{at[i].x, at[DOWN].y, at[i].z}, f) == 0) continue;
        move(i, vb);
        return;
      }
    }

    // Absorption by the blocks below and beside.
    for (const std::size_t i : {DOWN, SIDE, SIDE + 1, SIDE + 2, SIDE + 3}) {
      const std::uint32_t vb = own_volume();
      if (vb == 0) break;
      const std::uint32_t a = world.absorbency(at[i], f.id);
      if (a == 0 || !occupancy(i)) continue;
      const std::uint32_t taken = std::min(vb, a);
      set_own(detail::with_volume(own(), vb - taken));
      absorbed_.push_back({at[i], taken, f.id});
    }

    // Evaporation of one cell under open air.
    if (is_wet(own()) && f.tuning.evaporates > 0 && !is_wet(state(UP)) &&
        occupancy(UP) == std::optional<std::uint32_t>(0) && evaporation_roll(b, tick, seed, f.tuning.evaporates)) {
      set_own(detail::with_volume(own(), own_volume() - 1));
    }
  }();

  // Last: keep the evaporation candidates. The step wakes around every change once it ends.
  const Fluid now = own();
  if (is_wet(now) && tunings.get(state_id(now)).evaporates > 0 && !is_wet(state(UP)) &&
      occupancy(UP) == std::optional<std::uint32_t>(0)) {
    evaporating_.insert(b);
  } else if (!evaporating_.empty()) {
    evaporating_.erase(b);
  }
}

template <Neighbourhood N>
void Solver::step(N& world, const Tunings& tunings, std::uint64_t tick, std::uint64_t seed, std::vector<Flow>& flows) {
  // Evaporation candidates: rolled every step, woken or not.
  BlockSet rolled;
  for (auto it = evaporating_.begin(); it != evaporating_.end();) {
    const Fluid s = world.fluid(*it);
    if (!is_wet(s)) {
      it = evaporating_.erase(it);
      continue;
    }
    if (evaporation_roll(*it, tick, seed, tunings.get(state_id(s)).evaporates)) rolled.append(*it);  // in order
    ++it;
  }

  const auto queue = [&](const BlockSet& set) {
    if (set.empty()) return;
    carried_count_ += set.size();
    carried_.emplace_back(set);
  };
  for (const BlockSet& set : take_due(tick)) queue(set);
  settle_active();
  queue(active_);
  active_.clear();  // keeps its storage for the blocks this step wakes
  queue(rolled);

  const bool every_due = all_due(tunings, tick);
  std::optional<std::uint64_t> dry_tick;
  std::size_t processed = 0;
  std::size_t taken = 0;
  const std::size_t first_flow = flows.size();
  while (!carried_.empty()) {
    Queued& front = carried_.front();
    if (front.done()) {
      carried_.pop_front();
    } else {
      const BlockPos b = front.take();
      --carried_count_;
      ++taken;
      const Fluid s = world.fluid(b);
      bool examine = true;
      if (is_wet(s)) {
        const std::uint64_t r = std::max<std::uint64_t>(tunings.get(state_id(s)).tick_rate, 1);
        if (tick % r != 0) {
          defer(tick + r - tick % r, b);
          examine = false;
        }
      } else if (!every_due) {
        if (!dry_tick) dry_tick = dry_deferral(tunings, tick);
        defer(*dry_tick, b);
        examine = false;
      }
      if (examine) {
        process(world, b, s, tunings, tick, seed, flows);
        ++processed;
      }
    }
    if (processed >= MAX_PROCESSED || taken >= MAX_TAKEN) break;
  }
  while (!carried_.empty() && carried_.front().done()) carried_.pop_front();

  wake_around(std::span<const Flow>(flows).subspan(first_flow));
}

}  // namespace vossik_core::fluid::solver
