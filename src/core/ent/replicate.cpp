#include "core/ent/replicate.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "core/detgen/trig.hpp"

namespace vossik_core::ent::replicate {

namespace {
// 1/12 cell as an f32.
constexpr float THRESHOLD = 1.0F / 12.0F;

// Whether an axis of the offset moved by THRESHOLD or more.
bool moved_apart(const std::array<float, 3>& now, const std::array<float, 3>& before) {
  for (std::size_t a = 0; a < 3; ++a) {
    if (std::fabs(now[a] - before[a]) >= THRESHOLD) return true;
  }
  return false;
}

// Clamps keeping NaN, which the cast below then turns into 0.
float clamp_keep_nan(float v, float lo, float hi) { return v < lo ? lo : v > hi ? hi : v; }

// A value already clamped into To's range, or NaN, truncated toward zero as the saturating
// cast would, without its range tests.
template <class To>
To truncate_clamped(float v) {
  return std::isnan(v) ? To{0} : static_cast<To>(v);
}
}  // namespace

std::uint8_t yaw_byte(float yaw) {
  const float turns = yaw / detgen::trig::TWO_PI;
  // Inside one turn either way the remainder is the value itself (fmod is exact), so only a
  // yaw beyond a turn, infinite or NaN pays for the division's remainder.
  float f = turns > -1.0F && turns < 1.0F ? turns : std::fmod(turns, 1.0F);
  if (f < 0) f = f + 1.0F;
  return truncate_clamped<std::uint8_t>(clamp_keep_nan(f * 256.0F, 0.0F, 255.0F));
}

std::int8_t pitch_byte(float pitch) {
  const float p = clamp_keep_nan(pitch, -detgen::trig::HALF_PI, detgen::trig::HALF_PI);
  return truncate_clamped<std::int8_t>(clamp_keep_nan(p / detgen::trig::HALF_PI * 127.0F, -128.0F, 127.0F));
}

Rgb effective_tint(const Entity& e) {
  if (!e.flash || e.flash->total == 0) return e.tint;
  Rgb out{};
  const std::int32_t remaining = e.flash->remaining;
  const std::int32_t total = e.flash->total;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::int32_t base = e.tint[i];
    const std::int32_t v = base + (std::int32_t{e.flash->colour[i]} - base) * remaining / total;
    out[i] = static_cast<std::uint8_t>(std::clamp(v, 0, 255));
  }
  return out;
}

Sent Sent::of(const Entity& e) {
  return Sent{e.hands, e.transform.chunk, e.transform.local, yaw_byte(e.transform.yaw), pitch_byte(e.transform.pitch),
              e.anim,  effective_tint(e)};
}

bool Sent::differs_from(const Sent& other) const { return moved_apart(local, other.local); }

namespace {
// Numbers for hands, shared by every index so that no two builds anywhere hand out the same.
std::atomic<std::uint64_t> next_hands_number{1};

bool empty_hands(const component::Hands& h) { return !h.main && !h.off; }
// Byte by byte: a comparison of the arrays calls memcmp.
bool same_tint(const Rgb& a, const Rgb& b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }
bool same_hands(const component::Hands* kept, const component::Hands& now) {
  return kept == nullptr ? empty_hands(now) : *kept == now;
}
// Keeps `now` in `kept`, allocating only when something is held.
void keep_hands(std::unique_ptr<component::Hands>& kept, const component::Hands& now) {
  if (empty_hands(now)) {
    kept.reset();
  } else if (kept) {
    *kept = now;
  } else {
    kept = std::make_unique<component::Hands>(now);
  }
}
}  // namespace

namespace {
// A coordinate with its sign bit flipped, so that it orders as an unsigned number.
std::uint32_t biased(std::int64_t v) { return static_cast<std::uint32_t>(v) ^ 0x8000'0000U; }
std::int64_t unbiased(std::uint32_t v) { return static_cast<std::int32_t>(v ^ 0x8000'0000U); }

// A column as one number that orders as (x, z) does.
std::uint64_t column_key(std::int64_t x, std::int64_t z) { return (std::uint64_t{biased(x)} << 32) | biased(z); }

// The first of `keys[from .. to)`, ascending, not below `key`, found without a branch on the
// keys, so a search costs a few loads and no mispredictions.
std::size_t first_not_below(const std::vector<std::uint32_t>& keys, std::size_t from, std::size_t to,
                            std::uint32_t key) {
  if (from == to) return from;
  const std::uint32_t* base = keys.data() + from;
  std::size_t n = to - from;
  while (n > 1) {
    const std::size_t half = n / 2;
    base = base[half] < key ? base + half : base;
    n -= half;
  }
  return static_cast<std::size_t>(base - keys.data()) + (*base < key ? 1 : 0);
}

// The widest dz with dx² + dz² ≤ r², for |dx| ≤ r.
std::int64_t reach_at(std::int64_t dx, std::int64_t r) {
  const std::int64_t room = r * r - dx * dx;
  auto reach = static_cast<std::int64_t>(std::sqrt(static_cast<double>(room)));
  while (reach * reach > room) --reach;
  while ((reach + 1) * (reach + 1) <= room) ++reach;
  return reach;
}
}  // namespace

void ColumnIndex::build(const Entities& store) {
  keyed_.clear();
  const auto slots = store.slots();
  looks_.resize(slots.size());
  held_.resize(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    Held& held = held_[i];
    if (!slots[i].entity) {
      held.id = EntityId{};
      held.hands.reset();
      continue;
    }
    const Entity& e = *slots[i].entity;
    const coords::ChunkPos c = e.transform.chunk;
    keyed_.push_back(Keyed{column_key(c.x, c.z), c.y, static_cast<std::uint32_t>(i)});
    const EntityId id = EntityId::of(static_cast<std::uint32_t>(i), slots[i].generation);
    Look& look = looks_[i];
    if (look.hands == 0 || held.id != id || !same_hands(held.hands.get(), e.hands)) {
      held.id = id;
      keep_hands(held.hands, e.hands);
      look.hands = next_hands_number.fetch_add(1, std::memory_order_relaxed);
    }
    look.delta = Delta{id.value,
                       c,
                       e.transform.local,
                       e.velocity,
                       yaw_byte(e.transform.yaw),
                       pitch_byte(e.transform.pitch),
                       e.anim,
                       effective_tint(e)};
  }
  // Give back the room a spike of slots left behind.
  if (held_.capacity() > 2 * held_.size() + 1024) {
    held_.shrink_to_fit();
    looks_.shrink_to_fit();
  }

  rows_.clear();
  row_starts_.clear();
  zs_.clear();
  starts_.clear();
  entries_.clear();
  grid_rows_ = 0;
  if (!keyed_.empty() && grid(keyed_)) {
    slots_ = slots.size();
    return;
  }

  // Order by column, then slot: a radix sort by the column's bytes, lowest first, which keeps
  // the slot order the entities came in within a column. Bytes every column shares are
  // skipped, so a crowd within a few hundred chunks takes two to four passes.
  std::uint64_t differ = 0;
  for (const Keyed& k : keyed_) differ |= k.column ^ keyed_.front().column;
  sorted_.resize(keyed_.size());
  for (unsigned shift = 0; shift < 64; shift += 8) {
    if (((differ >> shift) & 0xFF) == 0) continue;
    std::array<std::uint32_t, 257> at{};
    for (const Keyed& k : keyed_) ++at[((k.column >> shift) & 0xFF) + 1];
    for (std::size_t b = 1; b < at.size(); ++b) at[b] += at[b - 1];
    for (const Keyed& k : keyed_) sorted_[at[(k.column >> shift) & 0xFF]++] = k;
    std::swap(keyed_, sorted_);
  }

  std::uint64_t column = 0;
  for (const Keyed& k : keyed_) {
    if (entries_.empty() || k.column != column) {
      const auto x = static_cast<std::uint32_t>(k.column >> 32);
      if (rows_.empty() || rows_.back() != x) {
        rows_.push_back(x);
        row_starts_.push_back(static_cast<std::uint32_t>(zs_.size()));
      }
      zs_.push_back(static_cast<std::uint32_t>(k.column));
      starts_.push_back(static_cast<std::uint32_t>(entries_.size()));
      column = k.column;
    }
    entries_.push_back(Entry{k.y, k.slot});
  }
  row_starts_.push_back(static_cast<std::uint32_t>(zs_.size()));
  starts_.push_back(static_cast<std::uint32_t>(entries_.size()));
  shrink();
  slots_ = slots.size();
}

bool ColumnIndex::grid(const std::vector<Keyed>& keyed) {
  std::uint32_t x_low = UINT32_MAX, x_high = 0, z_low = UINT32_MAX, z_high = 0;
  for (const Keyed& k : keyed) {
    const auto x = static_cast<std::uint32_t>(k.column >> 32);
    const auto z = static_cast<std::uint32_t>(k.column);
    x_low = std::min(x_low, x);
    x_high = std::max(x_high, x);
    z_low = std::min(z_low, z);
    z_high = std::max(z_high, z);
  }
  const std::uint64_t rows = std::uint64_t{x_high} - x_low + 1;
  const std::uint64_t columns = std::uint64_t{z_high} - z_low + 1;
  // At most 16 cells an entity (and 4,096 for a few): a crowd spread thinner, or far apart,
  // is searched by rows instead.
  const std::uint64_t most = 16 * std::uint64_t{keyed.size()} + 4096;
  if (rows > most || columns > most / rows) return false;
  grid_rows_ = static_cast<std::size_t>(rows);
  grid_columns_ = static_cast<std::size_t>(columns);
  grid_x_ = unbiased(x_low);
  grid_z_ = unbiased(z_low);
  // A counting sort by cell, rows of x, then z: stable, so the slot order holds within a cell.
  const auto cell = [&](const Keyed& k) {
    return static_cast<std::size_t>(static_cast<std::uint32_t>(k.column >> 32) - x_low) * grid_columns_ +
           (static_cast<std::uint32_t>(k.column) - z_low);
  };
  cells_.assign(grid_rows_ * grid_columns_ + 1, 0);
  for (const Keyed& k : keyed) ++cells_[cell(k) + 1];
  for (std::size_t c = 1; c < cells_.size(); ++c) cells_[c] += cells_[c - 1];
  entries_.resize(keyed.size());
  // Each cell's start moves on as it fills, ending at the next cell's start; shifted back after.
  for (const Keyed& k : keyed) entries_[cells_[cell(k)]++] = Entry{k.y, k.slot};
  for (std::size_t c = cells_.size() - 1; c > 0; --c) cells_[c] = cells_[c - 1];
  cells_[0] = 0;
  shrink();
  return true;
}

void ColumnIndex::shrink() {
  // Give back the room a spike of entities left behind.
  if (keyed_.capacity() > 2 * keyed_.size() + 1024) {
    for (auto* v : {&keyed_, &sorted_}) v->shrink_to_fit();
    for (auto* v : {&rows_, &row_starts_, &zs_, &starts_}) v->shrink_to_fit();
    entries_.shrink_to_fit();
  }
  if (cells_.capacity() > 2 * cells_.size() + 4096) cells_.shrink_to_fit();
}

void ColumnIndex::gather(coords::ChunkPos viewer, std::uint8_t horizontal, std::uint8_t vertical,
                         std::vector<std::uint64_t>& marks) const {
  const std::int64_t r = horizontal;
  constexpr std::int64_t LOW = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t HIGH = std::numeric_limits<std::int32_t>::max();
  // The widest dz with dx² + dz² ≤ r², by |dx|.
  std::array<std::uint8_t, 256> reach;  // filled as far as the radius, the rest never read
  for (std::int64_t dx = 0; dx <= r; ++dx)
    reach[static_cast<std::size_t>(dx)] = static_cast<std::uint8_t>(reach_at(dx, r));
  const auto mark = [&](std::size_t from, std::size_t to) {
    for (std::size_t e = from; e < to; ++e) {
      const Entry& entry = entries_[e];
      const std::int64_t dy = std::int64_t{entry.y} - viewer.y;
      if (dy > vertical || -dy > vertical) continue;
      marks[entry.slot / 64] |= std::uint64_t{1} << (entry.slot % 64);
      // The viewer reads the entity's look next, and the entities of a view lie scattered
      // over the slots: start the load now.
      __builtin_prefetch(&looks_[entry.slot]);
    }
  };
  if (grid_rows_ != 0) {
    // The rows of the grid in reach, and in each the run of cells in reach: no search.
    const auto x_end = grid_x_ + static_cast<std::int64_t>(grid_rows_);
    const auto z_end = grid_z_ + static_cast<std::int64_t>(grid_columns_);
    for (std::int64_t x = std::max(grid_x_, std::int64_t{viewer.x} - r); x < x_end && x <= viewer.x + r; ++x) {
      const std::int64_t dx = x - viewer.x;
      const std::int64_t wide = reach[static_cast<std::size_t>(dx < 0 ? -dx : dx)];  // |dx| ≤ r
      const std::int64_t z_low = std::max(grid_z_, std::int64_t{viewer.z} - wide);
      const std::int64_t z_high = std::min(z_end - 1, std::int64_t{viewer.z} + wide);
      if (z_low > z_high) continue;
      const auto row = static_cast<std::size_t>(x - grid_x_) * grid_columns_;
      mark(cells_[row + static_cast<std::size_t>(z_low - grid_z_)],
           cells_[row + static_cast<std::size_t>(z_high - grid_z_) + 1]);
    }
    return;
  }
  const std::uint32_t last_row = biased(std::min(HIGH, std::int64_t{viewer.x} + r));
  // The rows in reach, one search for the first, then in order.
  for (std::size_t row = first_not_below(rows_, 0, rows_.size(), biased(std::max(LOW, std::int64_t{viewer.x} - r)));
       row < rows_.size() && rows_[row] <= last_row; ++row) {
    const std::int64_t dx = unbiased(rows_[row]) - viewer.x;
    const std::int64_t wide = reach[static_cast<std::size_t>(dx < 0 ? -dx : dx)];  // |dx| ≤ r
    const std::uint32_t z_low = biased(std::max(LOW, std::int64_t{viewer.z} - wide));
    const std::uint32_t z_high = biased(std::min(HIGH, std::int64_t{viewer.z} + wide));
    const std::size_t end = row_starts_[row + 1];
    for (std::size_t k = first_not_below(zs_, row_starts_[row], end, z_low); k < end && zs_[k] <= z_high; ++k) {
      mark(starts_[k], starts_[k + 1]);
    }
  }
}

void Tracker::begin() {
  next_.clear();
  cursor_ = 0;
  out_ = Update{};
  // What moves tends to keep moving: room for the last update's deltas and a quarter more
  // saves most regrowth, and the list, which goes out as it is, holds little spare room. The
  // room is taken when the first delta comes, so an update without any allocates nothing.
  delta_room_ = std::min(memory_.size(), last_deltas_ + last_deltas_ / 4 + 8);
  next_.reserve(memory_.size());
}

namespace {
// Room a list keeps past what it holds before it is given back: twice as much and a little.
template <class T>
void trim(std::vector<T>& v, std::size_t wanted) {
  if (v.capacity() > 2 * wanted + 64) {
    std::vector<T> fitted;
    fitted.reserve(wanted);
    for (T& e : v) fitted.push_back(std::move(e));
    v = std::move(fitted);
  }
}
}  // namespace

ColumnIndex::Look Tracker::look_of(EntityId id, const Entity& e) {
  ColumnIndex::Look look;
  look.delta = Delta{id.value,   e.transform.chunk,         e.transform.local,
                     e.velocity, yaw_byte(e.transform.yaw), pitch_byte(e.transform.pitch),
                     e.anim,     effective_tint(e)};
  return look;
}

void Tracker::see(std::size_t slot, EntityId id, const Entity& e, const ColumnIndex::Look& look) {
  passed(slot);
  const Delta& now = look.delta;
  Memo& m = next_.emplace_back();
  Memo* old = nullptr;
  if (cursor_ < memory_.size() && memory_[cursor_].id.slot() == slot) {
    old = &memory_[cursor_];
    ++cursor_;
    if (old->id != id) {
      // Another entity took the slot: the one seen before is gone.
      out_.removed.push_back(old->id);
      old = nullptr;
    }
  }
  if (old != nullptr && !resend_) {
    if (now.origin != old->chunk || now.anim != old->anim || !same_tint(now.tint, old->tint) || now.yaw != old->yaw ||
        now.pitch != old->pitch || moved_apart(now.position, old->local)) {
      if (out_.deltas.capacity() == 0) out_.deltas.reserve(delta_room_);
      out_.deltas.push_back(now);
    }
    m.hands = std::move(old->hands);
    // The same number: the hands are those the viewer saw, and the memo already holds them.
    const bool known = look.hands != 0 && old->hands_number == look.hands;
    if (!known && !same_hands(m.hands.get(), e.hands)) {
      out_.armed.push_back(Armed{e.hands, id});
      keep_hands(m.hands, e.hands);
    }
  } else {
    out_.spawns.push_back(
        Spawn{e.model, e.item, e.hands, e.nametag, id, e.transform, e.collider, e.velocity, e.anim, now.tint});
    keep_hands(m.hands, e.hands);
  }
  m.hands_number = look.hands;
  m.id = id;
  m.chunk = now.origin;
  m.local = now.position;
  m.yaw = now.yaw;
  m.pitch = now.pitch;
  m.anim = now.anim;
  m.tint = now.tint;
}

namespace {
// `a` with `b` added, both sorted, without repeats.
void merge_into(std::vector<EntityId>& a, const std::vector<EntityId>& b) {
  if (b.empty()) return;
  const auto middle = a.insert(a.end(), b.begin(), b.end());
  std::inplace_merge(a.begin(), middle, a.end());
  a.erase(std::unique(a.begin(), a.end()), a.end());
}
// `a` without what `b` holds, both sorted.
void remove_from(std::vector<EntityId>& a, const std::vector<EntityId>& b) {
  if (b.empty() || a.empty()) return;
  std::size_t kept = 0;
  auto j = b.begin();
  for (std::size_t i = 0; i < a.size(); ++i) {
    while (j != b.end() && *j < a[i]) ++j;
    if (j != b.end() && *j == a[i]) continue;
    a[kept++] = a[i];
  }
  a.resize(kept);
}
}  // namespace

Update Tracker::finish() {
  passed(static_cast<std::size_t>(UINT32_MAX) + 1);
  if (resend_) {
    // Whatever the client may hold and is not in view now is removed, unless the entity is
    // back in view and spawned anew (`next_` is in slot order, one entity a slot): what it
    // holds by the messages it took, and what the updates still waiting for it spawn.
    const auto tell_gone = [&](EntityId id) {
      const auto at = std::lower_bound(next_.begin(), next_.end(), id.slot(),
                                       [](const Memo& m, std::uint32_t slot) { return m.id.slot() < slot; });
      if (at == next_.end() || at->id != id) out_.removed.push_back(id);
    };
    for (const EntityId id : held_) tell_gone(id);
    for (const Waiting& w : waiting_) {
      for (const EntityId id : w.spawned) tell_gone(id);
    }
    resend_ = false;
  }
  if (!withheld_.empty()) {
    // Withheld from a resend, one of them may still be on the client from before.
    for (const EntityId id : withheld_) {
      const auto at = std::lower_bound(next_.begin(), next_.end(), id.slot(),
                                       [](const Memo& m, std::uint32_t slot) { return m.id.slot() < slot; });
      if (at == next_.end() || at->id != id) out_.removed.push_back(id);
    }
    withheld_.clear();
  }
  if (out_.removed.size() > 1) {
    std::sort(out_.removed.begin(), out_.removed.end());
    out_.removed.erase(std::unique(out_.removed.begin(), out_.removed.end()), out_.removed.end());
  }
  last_spawned_.clear();
  for (const Spawn& s : out_.spawns) last_spawned_.push_back(s.id);
  std::sort(last_spawned_.begin(), last_spawned_.end());
  last_removed_.assign(out_.removed.begin(), out_.removed.end());
  std::swap(memory_, next_);
  next_.clear();
  // A spike of entities in view leaves no high-water mark behind.
  trim(memory_, memory_.size());
  trim(next_, memory_.size());
  last_deltas_ = out_.deltas.size();
  return std::move(out_);
}

void Tracker::withhold(const std::vector<EntityId>& ids) {
  if (ids.empty()) return;
  std::vector<EntityId> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  const auto is_withheld = [&](EntityId id) { return std::binary_search(sorted.begin(), sorted.end(), id); };
  std::erase_if(memory_, [&](const Memo& m) { return is_withheld(m.id); });
  remove_from(last_spawned_, sorted);
  withheld_.insert(withheld_.end(), sorted.begin(), sorted.end());
}

void Tracker::queued(std::size_t messages) {
  queued_ += messages;
  if (last_spawned_.empty() && last_removed_.empty()) return;
  waiting_.push_back(Waiting{queued_, std::move(last_spawned_), std::move(last_removed_)});
  last_spawned_.clear();
  last_removed_.clear();
}

void Tracker::taken(std::uint64_t count) {
  std::size_t done = 0;
  for (; done < waiting_.size() && waiting_[done].end <= count; ++done) {
    // Removed first: an entity removed and spawned again in one update is held.
    remove_from(held_, waiting_[done].removed);
    merge_into(held_, waiting_[done].spawned);
  }
  waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(done));
}

void Tracker::dropped(std::uint64_t count) {
  taken(count);
  waiting_.clear();
  queued_ = count;
  resend_ = true;
}

void Tracker::resumed() {
  // Some of what waited may have been taken just before the client lost its place: its spawns
  // count as held, so that a removal is told for each that is gone.
  for (const Waiting& w : waiting_) merge_into(held_, w.spawned);
  waiting_.clear();
  queued_ = 0;
  resend_ = true;
}

void Tracker::clear() {
  resend_ = false;
  held_.clear();
  trim(held_, 0);
  withheld_.clear();
  waiting_.clear();
  queued_ = 0;
  memory_.clear();
  trim(memory_, 0);
  trim(next_, 0);
}

std::size_t Tracker::memory_bytes() const {
  std::size_t bytes = (memory_.capacity() + next_.capacity()) * sizeof(Memo) + held_.capacity() * sizeof(EntityId);
  for (const Waiting& w : waiting_) bytes += (w.spawned.capacity() + w.removed.capacity()) * sizeof(EntityId);
  for (const Memo& m : memory_) {
    if (m.hands) bytes += sizeof(component::Hands);
  }
  return bytes;
}

}  // namespace vossik_core::ent::replicate
