/*
 * Decides, for one viewer, which chunks to stream, and at what detail, around a centre position.
 * Full chunks come from a cylinder window of `radius` and `vertical` that next_needed scans in
 * window order. That scan is gated by takes, so positions behind sealed ones are held back as
 * shadowed. Summaries come from the horizon, the candidates outside that window up to the summary
 * cylinder. next_summaries sweeps them a budget at a time and sends one only if it is no farther
 * than the next full chunk's interest key. ChunkSet and SummaryMap count and log each change,
 * which lets the streamer spot quiet periods by a stamp and update its per-candidate held marks
 * incrementally. recentre, resize and switch_to rebuild the horizon and return the positions that
 * fell out of reach.
 */
#include "server/transport/stream.hpp"

#include "core/interest.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace vossik_server::transport::stream {

namespace {

// Bit mixer for the hash: each xor-shift folds high bits into low ones, and each odd-constant
// multiply spreads them back up.
constexpr std::uint64_t mix64(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Only ever given the difference of two 32-bit values, which is far inside int64, so the negation
// cannot overflow.
std::int64_t abs64(std::int64_t v) { return v < 0 ? -v : v; }

// A sweep marks the positions the sets hold once it has looked at this many candidates.
constexpr std::size_t MARK_AFTER_LOOKS = 64;

// Summary reach is four times the full radius, capped at 32 and at least 1. Radius 5 gives 20;
// radius 8 or more gives 32.
std::uint8_t summary_radius_for(std::uint8_t radius) {
  if (radius > 63) return 32;
  if (radius == 0) return 1;
  return static_cast<std::uint8_t>(std::min(4 * static_cast<unsigned>(radius), 32U));
}

std::uint8_t summary_vertical_for(std::uint8_t vertical) {
  // At least one layer and at most 16.
  if (vertical == 0) return 1;
  return std::min<std::uint8_t>(vertical, 16);
}

// One step from `q` towards `c` along the axis with the greatest remaining distance; on a tie
// y first, then x, then z.
ChunkPos step_towards(const ChunkPos& q, const ChunkPos& c) {
  const std::int64_t dx = std::int64_t{c.x} - q.x;
  const std::int64_t dy = std::int64_t{c.y} - q.y;
  const std::int64_t dz = std::int64_t{c.z} - q.z;
  const std::int64_t ax = abs64(dx);
  const std::int64_t ay = abs64(dy);
  const std::int64_t az = abs64(dz);
  ChunkPos n = q;
  // Needs q != c: with all distances zero, the y branch would still step away, so callers stop at
  // the centre first. Example: q=(0,0,0), c=(2,2,1) gives ay = ax = 2, so y moves first.
  if (ay >= ax && ay >= az) {
    n.y += dy > 0 ? 1 : -1;
  } else if (ax >= az) {
    n.x += dx > 0 ? 1 : -1;
  } else {
    n.z += dz > 0 ? 1 : -1;
  }
  return n;
}

// The six face neighbours that exist inside the 32-bit coordinate range.
template <class F>
bool any_face_neighbour(const ChunkPos& p, F f) {
  constexpr std::int32_t lo = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t hi = std::numeric_limits<std::int32_t>::max();
  // Each bound test skips a neighbour whose coordinate would overflow. Evaluation stops at the
  // first neighbour f accepts.
  if (p.x < hi && f(ChunkPos{p.x + 1, p.y, p.z})) return true;
  if (p.x > lo && f(ChunkPos{p.x - 1, p.y, p.z})) return true;
  if (p.y < hi && f(ChunkPos{p.x, p.y + 1, p.z})) return true;
  if (p.y > lo && f(ChunkPos{p.x, p.y - 1, p.z})) return true;
  if (p.z < hi && f(ChunkPos{p.x, p.y, p.z + 1})) return true;
  if (p.z > lo && f(ChunkPos{p.x, p.y, p.z - 1})) return true;
  return false;
}

// Inclusive at both ends, whichever of a and b is larger.
bool between(std::int32_t v, std::int32_t a, std::int32_t b) { return std::min(a, b) <= v && v <= std::max(a, b); }

// The first index in [from, to) whose bit is set, or `to`.
std::size_t next_held(const std::vector<std::uint64_t>& bits, std::size_t from, std::size_t to) {
  while (from < to) {
    // The shift puts bit `from` at position 0, so countr_zero is its distance to the next set bit
    // in this word. The min keeps a set bit past `to` in the same word from being returned.
    // Example: from 70 with bit 75 set gives 70 + 5 = 75.
    const std::uint64_t word = bits[from / 64] >> (from % 64);
    if (word != 0) return std::min(to, from + static_cast<std::size_t>(std::countr_zero(word)));
    // No set bit remains in this word, so jump to the start of the next word.
    from = (from / 64 + 1) * 64;
  }
  return to;
}

}  // namespace

std::size_t ChunkPosHash::operator()(const ChunkPos& p) const noexcept {
  // Casting through uint32 keeps negative coordinates from sign-extending into the other packed
  // half. x and y share one word; z is mixed on its own and folded in.
  const std::uint64_t a = static_cast<std::uint32_t>(p.x);
  const std::uint64_t b = static_cast<std::uint32_t>(p.y);
  const std::uint64_t c = static_cast<std::uint32_t>(p.z);
  return static_cast<std::size_t>(mix64((a << 32 | b) ^ mix64(c + 0x9E3779B97F4A7C15ULL)));
}

bool ChunkSet::insert(const ChunkPos& p) {
  // Only a real insertion counts. It takes the next change number in the recent log, which lets
  // mark_held replay just the changes since it last looked.
  const bool added = set_.insert(p).second;
  if (added) recent_.note(changes_++, p);
  return added;
}

bool ChunkSet::erase(const ChunkPos& p) {
  const bool gone = set_.erase(p) != 0;
  if (gone) {
    recent_.note(changes_++, p);
    // Removals are counted apart from changes because only a removal can reopen the run that
    // next_needed skips.
    ++removals_;
  }
  return gone;
}

void ChunkSet::clear() {
  if (set_.empty()) return;
  set_.clear();
  // Emptying is logged as one wholesale entry under a single change number, not per position. An
  // already-empty set records nothing.
  recent_.note_wholesale(changes_++);
  ++removals_;
}

std::vector<ChunkPos> ChunkSet::sorted() const {
  std::vector<ChunkPos> out(set_.begin(), set_.end());
  // Sorted by ChunkPos ordering, so results do not depend on the container's iteration order.
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::uint8_t> SummaryMap::level(const ChunkPos& p) const {
  auto it = map_.find(p);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void SummaryMap::set(const ChunkPos& p, std::uint8_t level) {
  auto [it, added] = map_.try_emplace(p, level);
  // Setting the same level again is no change, so stamp() and the held marks stay as they are.
  if (added || it->second != level) recent_.note(changes_++, p);
  it->second = level;
}

bool SummaryMap::erase(const ChunkPos& p) {
  const bool gone = map_.erase(p) != 0;
  if (gone) recent_.note(changes_++, p);
  return gone;
}

void SummaryMap::clear() {
  if (map_.empty()) return;
  map_.clear();
  recent_.note_wholesale(changes_++);
}

std::vector<std::pair<ChunkPos, std::uint8_t>> SummaryMap::sorted() const {
  std::vector<std::pair<ChunkPos, std::uint8_t>> out(map_.begin(), map_.end());
  std::sort(out.begin(), out.end());
  return out;
}

// Squared horizontal distance plus a vertical penalty. Up to two layers above or below cost
// nothing; each further layer adds 4 to the term that is squared. Example: offset (3, 5, 0) gives
// 9 + (4 * 3)^2 = 153.
std::int64_t interest_key(const ChunkPos& p, const ChunkPos& c) {
  const std::int64_t dx = std::int64_t{p.x} - c.x;
  const std::int64_t dz = std::int64_t{p.z} - c.z;
  const std::int64_t ady = abs64(std::int64_t{p.y} - c.y);
  const std::int64_t vertical = 4 * std::max<std::int64_t>(ady - 2, 0);
  return dx * dx + dz * dz + vertical * vertical;
}

// Horizontal distance rounded up, capped at the uint32 maximum. dx 3, dz 4 gives 5; dx 1, dz 1
// gives sqrt 2, rounded up to 2.
std::uint32_t ring_distance(const ChunkPos& p, const ChunkPos& c) {
  const auto dx = static_cast<std::uint64_t>(abs64(std::int64_t{p.x} - c.x));
  const auto dz = static_cast<std::uint64_t>(abs64(std::int64_t{p.z} - c.z));
  // Both differences fit in 33 bits; the sum of squares may pass 64 bits only far beyond any
  // window, where the answer is the cap anyway.
  constexpr std::uint64_t cap = std::numeric_limits<std::uint32_t>::max();
  if (dx > cap || dz > cap) return static_cast<std::uint32_t>(cap);
  const std::uint64_t sq = dx * dx;
  const std::uint64_t sq2 = dz * dz;
  if (sq > std::numeric_limits<std::uint64_t>::max() - sq2) return static_cast<std::uint32_t>(cap);
  const std::uint64_t n = sq + sq2;
  if (n > cap * cap) return static_cast<std::uint32_t>(cap);
  // The double square root can be off by one for large n. The loops settle s at the exact integer
  // floor, and the next step rounds up when n is not a perfect square.
  auto s = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(n)));
  while (s > 0 && s * s > n) --s;
  while ((s + 1) * (s + 1) <= n) ++s;
  if (s * s < n) ++s;
  return static_cast<std::uint32_t>(std::min(s, cap));
}

Streamer::Streamer(std::string domain_, ChunkPos centre_, std::uint8_t radius_, std::uint8_t vertical_)
    : domain(std::move(domain_)), centre(centre_), radius(radius_), vertical(vertical_) {
  // derive must run first, because reorder_horizon reads the summary radius and vertical it sets.
  derive();
  reorder_horizon();
}

void Streamer::derive() {
  summary_radius = summary_radius_for(radius);
  summary_vertical = summary_vertical_for(vertical);
  // The detail rings are built from the radius, raised to at least 1.
  rings = vossik_core::lod::Rings{std::max<std::uint32_t>(radius, 1), 1};
}

bool Streamer::beyond_reach(const ChunkPos& p) const {
  const std::int64_t dx = std::int64_t{p.x} - centre.x;
  const std::int64_t dz = std::int64_t{p.z} - centre.z;
  const std::int64_t ady = abs64(std::int64_t{p.y} - centre.y);
  const std::int64_t r = summary_radius;
  // True outside the summary cylinder. Such positions are let go from in_flight or reported by
  // departed.
  return ady > summary_vertical || dx * dx + dz * dz > r * r;
}

void Streamer::reorder_horizon() {
  // Only layers within four of the centre are kept, so the others need not be built, unless
  // the cylinder reaches the edge of the coordinate range, where saturated layers repeat.
  const std::int64_t top = std::int64_t{centre.y} + summary_vertical;
  const std::int64_t bottom = std::int64_t{centre.y} - summary_vertical;
  const bool saturates =
      top > std::numeric_limits<std::int32_t>::max() || bottom < std::numeric_limits<std::int32_t>::min();
  const auto v = saturates ? summary_vertical
                           : static_cast<std::uint8_t>(std::min<std::int64_t>(summary_vertical, HORIZON_LAYERS));
  const std::int64_t r2 = std::int64_t{radius} * radius;
  horizon.clear();
  // A candidate is a position of the summary cylinder that lies outside the full window (radius,
  // vertical) and within HORIZON_LAYERS layers of the centre.
  for (const ChunkPos& p : vossik_core::interest::chunks_around(centre, summary_radius, v)) {
    const std::int64_t dx = std::int64_t{p.x} - centre.x;
    const std::int64_t dz = std::int64_t{p.z} - centre.z;
    const std::int64_t ady = abs64(std::int64_t{p.y} - centre.y);
    const bool outside = ady > vertical || dx * dx + dz * dz > r2;
    if (outside && ady <= HORIZON_LAYERS) horizon.push_back(p);
  }
  horizon_centre_ = centre;
  horizon_keys_.clear();
  horizon_rings_.clear();
  horizon_keys_.reserve(horizon.size());
  horizon_rings_.reserve(horizon.size());
  std::array<std::int64_t, 3> low{std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(),
                                  std::numeric_limits<std::int64_t>::max()};
  std::array<std::int64_t, 3> high{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min(),
                                   std::numeric_limits<std::int64_t>::min()};
  // Keys and ring distances are cached per candidate for look, and the bounding box is gathered
  // for the cell index.
  for (const ChunkPos& p : horizon) {
    horizon_keys_.push_back(interest_key(p, centre));
    horizon_rings_.push_back(ring_distance(p, centre));
    const std::array<std::int64_t, 3> at{p.x, p.y, p.z};
    for (std::size_t a = 0; a < 3; ++a) {
      low[a] = std::min(low[a], at[a]);
      high[a] = std::max(high[a], at[a]);
    }
  }
  for (std::size_t a = 0; a < 3; ++a) {
    box_low_[a] = horizon.empty() ? 0 : low[a];
    box_size_[a] = horizon.empty() ? 0 : high[a] - low[a] + 1;
  }
  // One cell per position of the box, set to NO_CANDIDATE where no candidate lies. An empty
  // horizon gets no cells.
  box_index_.assign(horizon.empty() ? 0 : static_cast<std::size_t>(box_size_[0] * box_size_[1] * box_size_[2]),
                    NO_CANDIDATE);
  cells_distinct_ = horizon.size() < NO_CANDIDATE;
  // A repeated cell, as when saturated layers repeat, makes cells_distinct_ false and stops the
  // fill early. Readers check cells_distinct_ before trusting the index. The size test keeps every
  // index below the NO_CANDIDATE sentinel.
  for (std::size_t i = 0; i < horizon.size() && cells_distinct_; ++i) {
    std::uint32_t& slot = box_index_[*box_cell(horizon[i])];
    cells_distinct_ = slot == NO_CANDIDATE;
    slot = static_cast<std::uint32_t>(i);
  }
  // Ascending keys let next_summaries binary-search where candidates pass the next full chunk's
  // key.
  keys_ascending_ = std::is_sorted(horizon_keys_.begin(), horizon_keys_.end());
  // The held marks, sweep cursor and resume point all index the old candidate list, so they are
  // dropped. The new generation changes stamp().
  held_bits_.clear();
  held_seen_.reset();
  cursor = 0;
  resume.reset();
  ++horizon_generation_;
}

void Streamer::refresh_window() {
  // Rebuilt only when centre, radius or vertical changed since the last build.
  if (window_built_ && window_centre_ == centre && window_radius_ == radius && window_vertical_ == vertical) return;
  window_ = vossik_core::interest::chunks_around(centre, radius, vertical);
  window_keys_.clear();
  window_keys_.reserve(window_.size());
  for (const ChunkPos& p : window_) window_keys_.push_back(interest_key(p, centre));
  window_centre_ = centre;
  window_radius_ = radius;
  window_vertical_ = vertical;
  window_built_ = true;
  // A new window invalidates the skipped prefix, which restarts from zero against the current
  // removal count.
  prefix_ = 0;
  prefix_removals_ = sent.removals() + shadowed.removals();
}

bool Streamer::takes(const ChunkPos& p) {
  // A position next to a sent, unsealed chunk is always taken.
  if (any_face_neighbour(p, [&](const ChunkPos& n) { return sent.contains(n) && !sealed.contains(n); })) return true;
  ChunkPos q = p;
  // Otherwise the code walks from p towards the centre; each step shortens one axis distance, so
  // the walk ends. The first sealed position met shadows p until lift_shadows or a clear. The
  // first sent position, or the centre, admits p. Example: centre at the origin and (0,1,0)
  // sealed: p=(0,3,0) is shadowed unless (0,2,0) was sent.
  while (q != centre) {
    q = step_towards(q, centre);
    if (q == centre) return true;
    if (sealed.contains(q)) {
      shadowed.insert(p);
      return false;
    }
    if (sent.contains(q)) return true;
  }
  return true;  // p is the centre
}

std::vector<ChunkPos> Streamer::next_needed(std::size_t limit) {
  // At least one position is looked for even when limit is 0, so next_key still updates; the
  // result is emptied afterwards.
  const std::size_t target = std::max<std::size_t>(limit, 1);
  refresh_window();
  // Positions in `sent` or `shadowed` are passed over without any other effect, so a leading
  // run of them is skipped until one of the two sets loses a position.
  const std::uint64_t removals = sent.removals() + shadowed.removals();
  // Adding to either set can only lengthen the skippable run. A removal may reopen it, so the run
  // is recounted from zero.
  if (prefix_removals_ != removals) {
    prefix_ = 0;
    prefix_removals_ = removals;
  }
  while (prefix_ < window_.size() && (sent.contains(window_[prefix_]) || shadowed.contains(window_[prefix_]))) {
    ++prefix_;
  }

  std::vector<ChunkPos> out;
  std::optional<std::int64_t> first_key;
  for (std::size_t i = prefix_; i < window_.size() && out.size() < target; ++i) {
    const ChunkPos& p = window_[i];
    // Positions already sent, in flight or shadowed are passed over. takes may itself add p to
    // shadowed.
    if (sent.contains(p) || in_flight.contains(p) || shadowed.contains(p)) continue;
    if (!takes(p)) continue;
    if (out.empty()) first_key = window_keys_[i];
    out.push_back(p);
  }
  // next_key is the key of the first full chunk still wanted, or empty when none is. Each change
  // is counted so stamp() moves and the summary sweep re-judges its Wait answers.
  if (first_key != next_key) ++next_key_changes_;
  next_key = first_key;
  if (limit == 0) out.clear();
  return out;
}

// surely_unheld lets the lookup skip the three set queries while the held marks are current.
Look Streamer::look(std::size_t index) const { return look(index, surely_unheld(index)); }

Look Streamer::look(std::size_t index, bool unheld) const {
  const ChunkPos& p = horizon[index];
  std::optional<vossik_core::lod::Detail> holds;
  // When the caller knows no set holds p, the in-flight, sent and summary lookups are skipped.
  if (!unheld) {
    if (in_flight.contains(p)) return Skip{};
    if (sent.contains(p)) {
      holds = vossik_core::lod::Detail::full();
    } else if (auto l = summaries.level(p)) {
      holds = vossik_core::lod::Detail::summary(*l);
    }
  }
  const bool known = horizon_centre_ == centre && horizon_keys_.size() == horizon.size();
  // A candidate holding nothing that is farther by key than the next full chunk waits, so
  // summaries do not run ahead of full chunks. Cached keys are used only while the horizon was
  // built for this centre.
  if (!holds && next_key && (known ? horizon_keys_[index] : interest_key(p, centre)) > *next_key) return Wait{};
  const std::uint32_t ring = known ? horizon_rings_[index] : ring_distance(p, centre);
  const vossik_core::lod::Detail wanted = rings.stable_level(holds, ring);
  // Full detail is left to next_needed, and a level already held needs nothing.
  if (wanted.kind == vossik_core::lod::Detail::Kind::Full || wanted == holds) return Skip{};
  return Send{wanted.level, p};
}

std::uint64_t Streamer::stamp() const {
  // Each counter is bumped on every change it tracks, so the sum moves whenever any of them does.
  // next_summaries treats an unchanged stamp as a quiet period.
  return sent.changes() + in_flight.changes() + summaries.changes() + horizon_generation_ + next_key_changes_;
}

std::array<std::uint64_t, 3> Streamer::sets_seen() const {
  // Same order as held_seen_: in-flight, sent, summaries.
  return {in_flight.changes(), sent.changes(), summaries.changes()};
}

std::optional<std::size_t> Streamer::box_cell(const ChunkPos& p) const {
  const std::array<std::int64_t, 3> at{p.x, p.y, p.z};
  std::size_t cell = 0;
  for (std::size_t a = 0; a < 3; ++a) {
    const std::int64_t d = at[a] - box_low_[a];
    if (d < 0 || d >= box_size_[a]) return std::nullopt;
    // Row-major over x, y, z. With low corner (0,0,0) and sizes (3,2,4), the position (1,1,2) maps
    // to (1 * 2 + 1) * 4 + 2 = 14.
    cell = cell * static_cast<std::size_t>(box_size_[a]) + static_cast<std::size_t>(d);
  }
  return cell;
}

std::optional<std::size_t> Streamer::candidate_at(const ChunkPos& p) const {
  const auto cell = box_cell(p);
  if (!cell || *cell >= box_index_.size() || box_index_[*cell] == NO_CANDIDATE) return std::nullopt;
  return box_index_[*cell];
}

bool Streamer::marks_catch_up() const {
  // True when marks exist and each set can still replay every change made since they were taken.
  return held_seen_ && in_flight.recalls((*held_seen_)[0]) && sent.recalls((*held_seen_)[1]) &&
         summaries.recalls((*held_seen_)[2]);
}

bool Streamer::surely_unheld(std::size_t index) const {
  // The marks are trusted only when each candidate has its own cell and no set has changed since
  // marking. Otherwise the answer is false and look queries the sets.
  if (!cells_distinct_ || held_seen_ != sets_seen() || index >= horizon.size()) return false;
  return (held_bits_[index / 64] >> (index % 64) & 1U) == 0;
}

void Streamer::mark_held() {
  const std::array<std::uint64_t, 3> now = sets_seen();
  if (held_seen_ == now) return;
  if (marks_catch_up()) {
    // A turn changes a handful of positions: only their cells can have changed.
    const auto remark = [&](const ChunkPos& p) {
      const auto i = candidate_at(p);
      if (!i) return;
      const std::uint64_t bit = std::uint64_t{1} << (*i % 64);
      // The position is re-judged against all three sets, not only the one that logged the change,
      // since it may sit in more than one.
      if (in_flight.contains(p) || sent.contains(p) || summaries.contains(p)) {
        held_bits_[*i / 64] |= bit;
      } else {
        held_bits_[*i / 64] &= ~bit;
      }
    };
    in_flight.each_change_since((*held_seen_)[0], remark);
    sent.each_change_since((*held_seen_)[1], remark);
    summaries.each_change_since((*held_seen_)[2], remark);
    held_seen_ = now;
    return;
  }
  // Full rebuild: every position of the three sets that is a candidate is marked. Positions off
  // the horizon find no cell and are ignored.
  held_bits_.assign((horizon.size() + 63) / 64, 0);
  const auto mark = [&](const ChunkPos& p) {
    if (const auto i = candidate_at(p)) held_bits_[*i / 64] |= std::uint64_t{1} << (*i % 64);
  };
  for (const ChunkPos& p : in_flight) mark(p);
  for (const ChunkPos& p : sent) mark(p);
  for (const auto& [p, level] : summaries) mark(p);
  held_seen_ = now;
}

std::vector<std::pair<ChunkPos, std::uint8_t>> Streamer::next_summaries(std::size_t limit) {
  std::vector<std::pair<ChunkPos, std::uint8_t>> out;
  if (limit == 0 || horizon.empty()) return out;
  const std::size_t n = horizon.size();
  // At most SUMMARY_LOOK_BUDGET candidates per call, and never more than the horizon holds.
  std::size_t budget = std::min(n, SUMMARY_LOOK_BUDGET);
  // `resume` is where an earlier call stopped early. It is scanned first, up to the end of the
  // horizon, before the round-robin sweep from `cursor`.
  const std::optional<std::size_t> from = resume;
  resume.reset();

  const std::uint64_t now = stamp();
  // Any change to the sets, horizon, next key, centre or rings ends the quiet period and restarts
  // the count of consecutive Skip answers.
  if (now != quiet_stamp_ || centre != quiet_centre_ || !(rings.width == quiet_rings_.width) ||
      rings.margin != quiet_rings_.margin) {
    quiet_stamp_ = now;
    quiet_centre_ = centre;
    quiet_rings_ = rings;
    quiet_run_ = 0;
  }

  if (quiet_run_ >= n && cursor < n) {
    // Every candidate answered Skip since the last change and none can answer otherwise now:
    // only the positions of the scan and the sweep move on.
    if (from && *from < n) {
      // The budget is spent as the scans would spend it. The resume scan goes first and keeps its
      // place if the budget runs out; the sweep cursor then moves by what is left.
      const std::size_t rest = n - *from;
      if (budget < rest) {
        resume = *from + budget;
        return out;
      }
      budget -= rest;
    }
    cursor = (cursor + budget) % n;
    return out;
  }

  // The marks of what the sets hold are brought up to date at once when they only need to
  // catch up on a few changes; otherwise the first looks of a call go through the sets, and a
  // call that goes on looking rebuilds the marks, which pays for itself within a few dozen
  // looks. Once marked, a candidate held by none of the sets and beyond the next full chunk's
  // key answers Wait without a call (what look would answer, as no set changes during the
  // call), and a held one is looked up in the sets.
  std::size_t judged = 0;
  bool marked = false;
  // Once marked, with ascending keys: every candidate from `tail` on is beyond the key.
  std::size_t tail = n;
  // Marks and cached keys are usable only while the horizon matches this centre and every
  // candidate has a distinct cell.
  const bool known = horizon_centre_ == centre && horizon_keys_.size() == n && cells_distinct_;
  const auto mark = [&] {
    mark_held();
    marked = true;
    if (next_key && keys_ascending_) {
      // partition_point finds the first candidate whose key exceeds next_key. From there on, every
      // unheld candidate would answer Wait.
      tail = static_cast<std::size_t>(std::partition_point(horizon_keys_.begin(), horizon_keys_.end(),
                                                           [&](std::int64_t key) { return key <= *next_key; }) -
                                      horizon_keys_.begin());
    }
  };
  // Catching up costs only the logged changes, so it is done before any look.
  if (known && marks_catch_up()) mark();
  const auto judge = [&](std::size_t i) -> Look {
    if (!marked && ++judged == MARK_AFTER_LOOKS && known) mark();
    if (!marked) return look(i);
    const bool unheld = (held_bits_[i / 64] >> (i % 64) & 1U) == 0;
    // The same Wait that look would give, decided from the marks without querying the sets.
    if (unheld && next_key && horizon_keys_[i] > *next_key) return Wait{};
    return look(i, unheld);
  };

  if (from && *from < n) {
    for (std::size_t i = *from; i < n; ++i) {
      if (budget == 0) {
        // The budget ran out inside the resume scan, so the next call carries on from here.
        resume = i;
        return out;
      }
      --budget;
      const Look l = judge(i);
      if (const auto* send = std::get_if<Send>(&l)) {
        quiet_run_ = 0;
        out.emplace_back(send->pos, send->level);
        if (out.size() == limit) {
          // Limit reached: the next call resumes just past the candidate sent.
          resume = i + 1;
          return out;
        }
      } else if (std::holds_alternative<Wait>(l)) {
        quiet_run_ = 0;
        // A Wait ends the resume scan and stays the resume point, so later calls retry it first.
        resume = i;
        break;
      }
    }
  }

  std::size_t looks = 0;
  std::size_t idx = cursor % n;
  while (budget > 0) {
    if (idx >= tail) {
      // Past `tail`, a run of candidates no set holds answers Wait throughout: it is passed
      // over in one step, as if each had been looked at.
      const std::size_t end = next_held(held_bits_, idx, std::min(n, idx + budget));
      if (end > idx) {
        budget -= end - idx;
        looks += end - idx;
        quiet_run_ = 0;
        if (!resume) resume = idx;
        // Wraps to 0 at the end of the horizon, as single steps do.
        idx = end == n ? 0 : end;
        continue;
      }
    }
    --budget;
    ++looks;
    const Look l = judge(idx);
    if (const auto* send = std::get_if<Send>(&l)) {
      quiet_run_ = 0;
      out.emplace_back(send->pos, send->level);
      if (out.size() == limit) {
        // The next call's sweep continues after the candidate sent.
        cursor = (idx + 1) % n;
        return out;
      }
    } else if (std::holds_alternative<Wait>(l)) {
      quiet_run_ = 0;
      // Only the first Wait met becomes the resume point.
      if (!resume) resume = idx;
    } else {
      ++quiet_run_;
    }
    if (++idx == n) idx = 0;
  }
  // The cursor advances by every candidate judged or passed over in one step.
  cursor = (cursor + looks) % n;
  return out;
}

void Streamer::summarised(const ChunkPos& p, std::uint8_t level) {
  // A summarised position leaves in_flight and sent and is recorded at its level. Each step logs a
  // change for the marks.
  in_flight.erase(p);
  sent.erase(p);
  summaries.set(p, level);
}

void Streamer::unseal(const ChunkPos& p) {
  // Shadows are lifted only when p was actually sealed.
  if (sealed.erase(p)) lift_shadows(p);
}

void Streamer::lift_shadows(const ChunkPos& p) {
  const ChunkPos c = centre;
  // Drops every shadow p could have cast. The walk from s only moves towards the centre, so it
  // stays in the box spanned by s and c, and the face-neighbour test catches an s next to p.
  // Lifting too many only makes takes judge s again.
  shadowed.erase_if([&](const ChunkPos& s) {
    const bool in_box = between(p.x, s.x, c.x) && between(p.y, s.y, c.y) && between(p.z, s.z, c.z);
    const std::int64_t manhattan =
        abs64(std::int64_t{p.x} - s.x) + abs64(std::int64_t{p.y} - s.y) + abs64(std::int64_t{p.z} - s.z);
    return in_box || manhattan == 1;
  });
}

void Streamer::hold_edit(const ChunkPos& p, vossik_core::proto::ServerMessage message) {
  // held[p] creates an empty entry on first use.
  Held& h = held[p];
  if (h.overflowed) return;
  // The edit after MAX_HELD drops the queue and frees its memory. From then on, overflowed makes
  // every edit for p a no-op until the entry is erased.
  if (h.messages.size() >= MAX_HELD) {
    h.messages.clear();
    h.messages.shrink_to_fit();
    h.overflowed = true;
    return;
  }
  h.messages.push_back(std::move(message));
}

void Streamer::let_go(const ChunkPos& p) {
  in_flight.erase(p);
  held.erase(p);
}

template <class Pred>
void Streamer::let_go_if(Pred leaves) {
  in_flight.erase_if(leaves);
  // Held edits survive only for positions still in flight after the erase; entries for any other
  // position are removed too.
  std::erase_if(held, [&](const auto& entry) { return !in_flight.contains(entry.first); });
}

void Streamer::start_over() {
  sent.clear();
  summaries.clear();
  sealed.clear();
  shadowed.clear();
  // In-flight chunks stay in flight, but their queued edits are discarded and flagged overflowed,
  // so no further edits are queued for them.
  for (const ChunkPos& p : in_flight) {
    Held& h = held[p];
    h.messages.clear();
    h.messages.shrink_to_fit();
    h.overflowed = true;
  }
}

std::vector<ChunkPos> Streamer::departed() {
  std::vector<ChunkPos> gone;
  for (const ChunkPos& p : sent) {
    // Sent and summarised positions outside the summary cylinder are dropped from every set. Sent
    // chunks still inside it stay in sent.
    if (beyond_reach(p)) gone.push_back(p);
  }
  for (const auto& [p, level] : summaries) {
    if (beyond_reach(p)) gone.push_back(p);
  }
  for (const ChunkPos& p : gone) {
    sent.erase(p);
    summaries.erase(p);
    sealed.erase(p);
  }
  if (!gone.empty()) {
    // Shadows may rest on a sealed position just removed, so all are dropped for takes to
    // recompute.
    shadowed.clear();
    std::sort(gone.begin(), gone.end());
    // A position held both as sent and as a summary is collected twice; sort and unique return it
    // once, in order.
    gone.erase(std::unique(gone.begin(), gone.end()), gone.end());
  }
  return gone;
}

std::vector<ChunkPos> Streamer::recentre(const ChunkPos& c) {
  // Same centre: nothing moves and nothing is returned.
  if (c == centre) return {};
  centre = c;
  // Shadows depend on the centre. The horizon is rebuilt before in-flight chunks beyond the new
  // reach are let go, and departed reports the rest.
  shadowed.clear();
  reorder_horizon();
  let_go_if([&](const ChunkPos& p) { return beyond_reach(p); });
  return departed();
}

std::vector<ChunkPos> Streamer::resize(std::uint8_t radius_, std::uint8_t vertical_) {
  if (radius_ == radius && vertical_ == vertical) return {};
  radius = radius_;
  vertical = vertical_;
  shadowed.clear();
  // derive comes before reorder_horizon and the reach checks, because both read the summary radius
  // and vertical it sets.
  derive();
  reorder_horizon();
  let_go_if([&](const ChunkPos& p) { return beyond_reach(p); });
  return departed();
}

std::vector<ChunkPos> Streamer::switch_to(std::string domain_, const ChunkPos& c) {
  // Only a change of domain counts. The same domain with a new centre returns nothing and keeps
  // the old centre.
  if (domain_ == domain) return {};
  domain = std::move(domain_);
  centre = c;
  shadowed.clear();
  reorder_horizon();
  // Nothing of the old domain stays. Every in-flight chunk and its held edits are let go, and all
  // sent and summarised positions are returned, sent ones first, each group sorted.
  let_go_if([](const ChunkPos&) { return true; });
  sealed.clear();
  std::vector<ChunkPos> out = sent.sorted();
  for (const auto& [p, level] : summaries.sorted()) out.push_back(p);
  sent.clear();
  summaries.clear();
  return out;
}

}  // namespace vossik_server::transport::stream
