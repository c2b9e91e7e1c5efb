#include "core/ent/replicate.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <tuple>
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

void ColumnIndex::build(const Entities& store) {
  entries_.clear();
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
    entries_.push_back(Entry{c.x, c.z, c.y, static_cast<std::uint32_t>(i)});
    const EntityId id = EntityId::of(static_cast<std::uint32_t>(i), slots[i].generation);
    Look& look = looks_[i];
    if (look.hands == 0 || held.id != id || !same_hands(held.hands.get(), e.hands)) {
      held.id = id;
      keep_hands(held.hands, e.hands);
      look.hands = next_hands_number.fetch_add(1, std::memory_order_relaxed);
    }
    look.yaw = yaw_byte(e.transform.yaw);
    look.pitch = pitch_byte(e.transform.pitch);
    look.tint = effective_tint(e);
  }
  // Give back the room a spike of slots left behind.
  if (held_.capacity() > 2 * held_.size() + 1024) {
    held_.shrink_to_fit();
    looks_.shrink_to_fit();
  }
  std::sort(entries_.begin(), entries_.end(),
            [](const Entry& a, const Entry& b) { return std::tie(a.x, a.z, a.slot) < std::tie(b.x, b.z, b.slot); });
  // Give back the room a spike of entities left behind.
  if (entries_.capacity() > 2 * entries_.size() + 1024) entries_.shrink_to_fit();
  slots_ = slots.size();
}

void ColumnIndex::gather(coords::ChunkPos viewer, std::uint8_t horizontal, std::uint8_t vertical,
                         std::vector<std::uint64_t>& marks) const {
  marks.assign((slots_ + 63) / 64, 0);
  const std::int64_t r = horizontal;
  const std::int64_t r2 = r * r;
  constexpr std::int64_t LOW = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t HIGH = std::numeric_limits<std::int32_t>::max();
  const auto before = [](const Entry& e, std::pair<std::int64_t, std::int64_t> at) {
    return std::pair<std::int64_t, std::int64_t>(e.x, e.z) < at;
  };
  for (std::int64_t dx = -r; dx <= r; ++dx) {
    const std::int64_t x = std::int64_t{viewer.x} + dx;
    if (x < LOW || x > HIGH) continue;
    // The widest dz with dx² + dz² ≤ r².
    std::int64_t reach = r;
    while (dx * dx + reach * reach > r2) --reach;
    const std::int64_t z_low = std::max(LOW, std::int64_t{viewer.z} - reach);
    const std::int64_t z_high = std::min(HIGH, std::int64_t{viewer.z} + reach);
    auto it = std::lower_bound(entries_.begin(), entries_.end(), std::pair(x, z_low), before);
    for (; it != entries_.end() && it->x == x && it->z <= z_high; ++it) {
      const std::int64_t dy = std::int64_t{it->y} - viewer.y;
      if (dy > vertical || -dy > vertical) continue;
      marks[it->slot / 64] |= std::uint64_t{1} << (it->slot % 64);
    }
  }
}

void Tracker::begin() {
  next_.clear();
  cursor_ = 0;
  out_ = Update{};
  // What moves tends to keep moving: room for the last update's deltas and a quarter more
  // saves most regrowth, and the list, which goes out as it is, holds little spare room.
  out_.deltas.reserve(std::min(memory_.size(), last_deltas_ + last_deltas_ / 4 + 8));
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

void Tracker::passed(std::size_t slot) {
  while (cursor_ < memory_.size() && memory_[cursor_].slot < slot) {
    out_.removed.push_back(memory_[cursor_].id);
    ++cursor_;
  }
}

ColumnIndex::Look Tracker::look_of(const Entity& e) {
  return ColumnIndex::Look{0, yaw_byte(e.transform.yaw), pitch_byte(e.transform.pitch), effective_tint(e)};
}

void Tracker::see(std::size_t slot, EntityId id, const Entity& e, const ColumnIndex::Look& look) {
  passed(slot);
  const std::uint8_t yaw = look.yaw;
  const std::int8_t pitch = look.pitch;
  const Rgb tint = look.tint;
  const coords::ChunkPos chunk = e.transform.chunk;
  const std::array<float, 3>& local = e.transform.local;
  Memo& m = next_.emplace_back();
  Memo* old = nullptr;
  if (cursor_ < memory_.size() && memory_[cursor_].slot == slot) {
    old = &memory_[cursor_];
    ++cursor_;
    if (old->id != id) {
      // Another entity took the slot: the one seen before is gone.
      out_.removed.push_back(old->id);
      old = nullptr;
    }
  }
  if (old != nullptr) {
    if (chunk != old->chunk || e.anim != old->anim || tint != old->tint || yaw != old->yaw || pitch != old->pitch ||
        moved_apart(local, old->local)) {
      out_.deltas.push_back(Delta{id.value, chunk, local, e.velocity, yaw, pitch, e.anim, tint});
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
        Spawn{e.model, e.item, e.hands, e.nametag, id, e.transform, e.collider, e.velocity, e.anim, tint});
    keep_hands(m.hands, e.hands);
  }
  m.hands_number = look.hands;
  m.slot = static_cast<std::uint32_t>(slot);
  m.id = id;
  m.chunk = chunk;
  m.local = local;
  m.yaw = yaw;
  m.pitch = pitch;
  m.anim = e.anim;
  m.tint = tint;
}

Update Tracker::finish() {
  passed(static_cast<std::size_t>(UINT32_MAX) + 1);
  std::sort(out_.removed.begin(), out_.removed.end());
  std::swap(memory_, next_);
  next_.clear();
  // A spike of entities in view leaves no high-water mark behind.
  trim(memory_, memory_.size());
  trim(next_, memory_.size());
  last_deltas_ = out_.deltas.size();
  return std::move(out_);
}

void Tracker::clear() {
  memory_.clear();
  trim(memory_, 0);
  trim(next_, 0);
}

std::size_t Tracker::memory_bytes() const {
  std::size_t bytes = (memory_.capacity() + next_.capacity()) * sizeof(Memo);
  for (const Memo& m : memory_) {
    if (m.hands) bytes += sizeof(component::Hands);
  }
  return bytes;
}

}  // namespace vossik_core::ent::replicate
