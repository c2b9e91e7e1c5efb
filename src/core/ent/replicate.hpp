// What one viewer needs to hear about the entities around it: those that came into view
// (`Spawn`), those in view whose place or look changed (`Delta`) or whose hands changed
// (`Armed`), and those that left view or ceased to exist.
//
// A `Tracker` remembers, for one viewer, what it saw of every entity that was in its view at
// the previous update, and each `update` compares the store with that memory. The view is a
// cylinder of chunks around the viewer's chunk. Because every update stores the entity as it
// is now, whether news went out or not, a change is measured against the previous update:
// an entity creeping under 1/12 cell per update on every axis sends nothing.
//
// The memory is a list of the entities in view, in slot order, walked beside the store's slots,
// so an update is one pass over the slots and the memory follows what is in view, never the
// store's size; spawns and deltas come out in slot order, removals in ascending id order. A tracker is owned by the
// tick, and `update` only reads the store.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/coords.hpp"
#include "core/ent/component.hpp"
#include "core/ent/entity.hpp"
#include "core/ent/id.hpp"
#include "core/ent/store.hpp"
#include "core/inventory/stack.hpp"
#include "core/phys.hpp"
#include "core/proto/records.hpp"

namespace vossik_core::ent::replicate {

using Rgb = std::array<std::uint8_t, 3>;

// 1/256 of a turn: the remainder of yaw / 2π, wrapped into 0..1, times 256 (NaN gives 0).
[[nodiscard]] std::uint8_t yaw_byte(float yaw);
// Pitch clamped to ±π/2, scaled so straight up and down are ±127 (NaN gives 0).
[[nodiscard]] std::int8_t pitch_byte(float pitch);
// The tint a client draws: a running flash eased linearly from its colour back to the tint.
[[nodiscard]] Rgb effective_tint(const Entity& e);

// What the viewer saw of one entity.
struct Sent {
  component::Hands hands;
  coords::ChunkPos chunk;
  std::array<float, 3> local{0, 0, 0};
  std::uint8_t yaw = 0;
  std::int8_t pitch = 0;
  std::uint8_t anim = 0;
  Rgb tint{255, 255, 255};

  [[nodiscard]] static Sent of(const Entity& e);
  // Whether an axis of the offset moved by 1/12 cell or more.
  [[nodiscard]] bool differs_from(const Sent& other) const;
  friend bool operator==(const Sent&, const Sent&) = default;
};

struct Spawn {
  std::optional<std::string> model;
  std::optional<inventory::Stack> item;
  component::Hands hands;
  std::optional<component::Nametag> nametag;
  EntityId id;
  component::Transform transform;
  std::optional<phys::Shape> collider;
  std::array<float, 3> velocity{0, 0, 0};
  std::uint8_t anim = 0;
  Rgb tint{255, 255, 255};
  friend bool operator==(const Spawn&, const Spawn&) = default;
};

// An entity in view whose place or look changed, as the wire record its client is sent, so
// that the list goes out as it is.
using Delta = proto::EntityDelta;

struct Armed {
  component::Hands hands;
  EntityId id;
  friend bool operator==(const Armed&, const Armed&) = default;
};

struct Update {
  std::vector<Spawn> spawns;
  std::vector<EntityId> removed;
  std::vector<Delta> deltas;
  std::vector<Armed> armed;
  [[nodiscard]] bool empty() const { return spawns.empty() && removed.empty() && deltas.empty() && armed.empty(); }
};

// The store's entities by chunk column, built once a tick and shared by every viewer's
// update, so that a viewer reads only the columns of its view: its update costs what it sees,
// not the size of the store.
//
// The index also works out, once per entity, what every viewer compares: the entity as a delta
// carries it, and a number for the entity's hands that stays the same from build to build while
// they do not change (kept across builds, so build one index again and again rather than a new
// one each tick). A viewer reads these from the index, side by side in slot order, rather than
// the store's large records; it reads an entity's record only to spawn it or when the number
// of its hands is not the one it saw.
class ColumnIndex {
 public:
  // One slot's entity as every viewer reads it; one cache line.
  struct alignas(64) Look {
    // The entity's id, place, velocity and look on the wire.
    Delta delta;
    // Equal in two builds only when the slot held the same entity with equal hands at both
    // and at every build between them; never reused by any index. 0 only for a look worked
    // out outside an index: no number, compare the hands.
    std::uint64_t hands = 0;
  };

  // Indexes every entity of the store as it is now.
  void build(const Entities& store);
  // The look of the entity in `slot` at the last build; the slot must hold one then.
  [[nodiscard]] const Look& look(std::size_t slot) const { return looks_[slot]; }
  // The number of entities indexed.
  [[nodiscard]] std::size_t size() const { return entries_.size(); }

 private:
  friend class Tracker;

  // An entity of a column: its chunk's height and its slot.
  struct Entry {
    std::int32_t y = 0;
    std::uint32_t slot = 0;
  };
  // An entity with its column, while the build sorts them.
  struct Keyed {
    std::uint64_t column = 0;
    std::int32_t y = 0;
    std::uint32_t slot = 0;
  };
  // The hands a slot's entity held at the last build, and their number.
  struct Held {
    EntityId id;
    std::unique_ptr<component::Hands> hands;  // none: both hands empty
  };

  // Marks, one bit per slot of the store (slot i: bit i % 64 of word i / 64), the entities
  // within `vertical` chunks up or down and `horizontal` chunks around `viewer`
  // (x² + z² ≤ r²). `marks` holds `words()` words, all clear, on the call. Read in word order,
  // the marks give the slots in ascending order without sorting them.
  void gather(coords::ChunkPos viewer, std::uint8_t horizontal, std::uint8_t vertical,
              std::vector<std::uint64_t>& marks) const;
  // Lays the entities out in a grid of the rectangle their columns fill, when it is small
  // enough for their number; answers whether it did.
  bool grid(const std::vector<Keyed>& keyed);
  // Gives back the room a spike of entities left behind.
  void shrink();
  // The words of marks `gather` needs.
  [[nodiscard]] std::size_t words() const { return (slots_ + 63) / 64; }

  // The columns entities are in, by row (x) and then z, each coordinate kept with its sign bit
  // flipped so that it orders as an unsigned number.
  std::vector<std::uint32_t> rows_;        // the rows' x, ascending
  std::vector<std::uint32_t> row_starts_;  // row j's columns: zs_[row_starts_[j] .. row_starts_[j + 1])
  std::vector<std::uint32_t> zs_;          // each column's z, ascending within its row
  std::vector<std::uint32_t> starts_;      // column k's entities: entries_[starts_[k] .. starts_[k + 1])
  std::vector<Entry> entries_;             // by column, then slot
  // Or, when the columns entities are in fill a small enough rectangle (as a crowd does), every
  // column of it by row and then z, so that a view finds its columns with no search.
  std::size_t grid_rows_ = 0;     // 0: no grid, the rows above
  std::size_t grid_columns_ = 0;  // columns in a row
  std::int64_t grid_x_ = 0;       // the rectangle's low corner
  std::int64_t grid_z_ = 0;
  std::vector<std::uint32_t> cells_;   // cell c's entities: entries_[cells_[c] .. cells_[c + 1])
  std::vector<Keyed> keyed_, sorted_;  // the sort's room, kept from build to build
  std::vector<Look> looks_;            // by slot
  std::vector<Held> held_;             // by slot
  std::size_t slots_ = 0;              // the store's slots when it was indexed
};

class Tracker {
 public:
  // Compares the store with what the viewer saw last time and remembers what it sees now.
  // `viewer` is the chunk of the viewer's body; entities whose chunk is within `vertical`
  // chunks up or down and `horizontal` chunks around (x² + z² ≤ r²) are in view, except the
  // viewer's own body and those `visible` refuses.
  template <class Visible>
  Update update(const Entities& store, coords::ChunkPos viewer, std::uint8_t horizontal, std::uint8_t vertical,
                std::optional<EntityId> own, Visible&& visible) {
    begin();
    const auto slots = store.slots();
    const std::int64_t r2 = std::int64_t{horizontal} * horizontal;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      const Slot& slot = slots[i];
      if (!slot.entity) continue;
      const EntityId id = EntityId::of(static_cast<std::uint32_t>(i), slot.generation);
      if (own && *own == id) continue;
      const coords::ChunkPos c = slot.entity->transform.chunk;
      const std::int64_t dy = std::int64_t{c.y} - viewer.y;
      if (dy > vertical || -dy > vertical) continue;
      const std::int64_t dx = std::int64_t{c.x} - viewer.x;
      const std::int64_t dz = std::int64_t{c.z} - viewer.z;
      // Past the radius on one axis is out of view; this also keeps the squares small.
      if (dx > horizontal || -dx > horizontal || dz > horizontal || -dz > horizontal) continue;
      if (dx * dx + dz * dz > r2) continue;
      if (!visible(id)) continue;
      see(i, id, *slot.entity, look_of(id, *slot.entity));
    }
    return finish();
  }
  // The same update, reading only the slots `index` (built from `store` as it is now) finds
  // in view.
  template <class Visible>
  Update update(const Entities& store, const ColumnIndex& index, coords::ChunkPos viewer, std::uint8_t horizontal,
                std::uint8_t vertical, std::optional<EntityId> own, Visible&& visible) {
    begin();
    const auto slots = store.slots();
    // The marks are left clear by the reading below, so only new words need clearing.
    in_view_.resize(index.words(), 0);
    index.gather(viewer, horizontal, vertical, in_view_);
    for (std::size_t word = 0; word < in_view_.size(); ++word) {
      std::uint64_t bits = in_view_[word];
      if (bits == 0) continue;
      in_view_[word] = 0;
      for (; bits != 0; bits &= bits - 1) {
        const std::size_t i = word * 64 + static_cast<std::size_t>(std::countr_zero(bits));
        const ColumnIndex::Look& look = index.look(i);
        const EntityId id{look.delta.entity};
        if (own && *own == id) continue;
        if (!visible(id)) continue;
        // The index holds an entity in every slot it marks; its record is read only when needed.
        see(i, id, *slots[i].entity, look);
      }
    }
    return finish();
  }
  // Forgets everything: the next update spawns every entity in view, as for a viewer that
  // holds none.
  void clear();
  // For a viewer that lost some of the updates sent to it: the next update spawns every entity
  // in view afresh and removes every entity the viewer may still hold that is not in view.
  void resend() { resend_ = true; }

  // What the viewer holds. The caller numbers the messages it queues for the viewer's client
  // from the start of its session, and tells the tracker how many each update came to and how
  // many the client has taken so far: an update's spawns and removals count as held from the
  // time its last message is taken. Only what the client was given is kept, so the removals a
  // resend tells are bounded by what the client holds, however long it takes nothing.
  //
  // The last update's messages were queued, `messages` of them.
  void queued(std::size_t messages);
  // The client has taken the first `count` messages.
  void taken(std::uint64_t count);
  // The messages waiting after the first `count` were dropped unread: the view is sent again.
  void dropped(std::uint64_t count);
  // The viewer's client comes back after another client of the same viewer had its place:
  // what waited for it is gone, its numbering starts again, and the view is sent afresh,
  // removing everything it may still hold that is not in view.
  void resumed();
  // The spawns of `ids` in the last update were not sent (the update was too large to send
  // whole): the next update spawns them if they are still in view, and removes any the viewer
  // may hold that is not.
  void withhold(const std::vector<EntityId>& ids);
  // The entities the viewer's client holds by what it has taken, in ascending id order.
  [[nodiscard]] const std::vector<EntityId>& held() const { return held_; }

  // The number of entities in view at the last update.
  [[nodiscard]] std::size_t size() const { return memory_.size(); }
  // The bytes the tracker holds for its memory, spare room included.
  [[nodiscard]] std::size_t memory_bytes() const;

 private:
  // What the viewer saw of one entity, without its hands when both are empty (as for most
  // mobs), so that the memory stays small and a pass over it cheap.
  struct Memo {
    EntityId id;
    coords::ChunkPos chunk;
    std::array<float, 3> local{0, 0, 0};
    std::uint8_t yaw = 0;
    std::int8_t pitch = 0;
    std::uint8_t anim = 0;
    Rgb tint{255, 255, 255};
    std::uint64_t hands_number = 0;           // the index's number for `hands`; 0: none known
    std::unique_ptr<component::Hands> hands;  // none: both hands empty
  };
  // The look of an entity worked out on the spot, with no number for its hands.
  [[nodiscard]] static ColumnIndex::Look look_of(EntityId id, const Entity& e);
  void begin();
  // `e` is read only to spawn the entity, or when `look` has no number for its hands or one
  // other than the viewer saw.
  void see(std::size_t slot, EntityId id, const Entity& e, const ColumnIndex::Look& look);
  Update finish();
  // Every remembered entity before `slot` was not seen this time: it left view or is gone.
  void passed(std::size_t slot) {
    while (cursor_ < memory_.size() && memory_[cursor_].id.slot() < slot) {
      out_.removed.push_back(memory_[cursor_].id);
      ++cursor_;
    }
  }

  // What was in view at the last update, in slot order; the update walks it beside the store's
  // slots, so the tracker holds only what is in view, however many slots the store has.
  std::vector<Memo> memory_;
  std::vector<Memo> next_;              // what is in view now, being built
  std::size_t cursor_ = 0;              // the first entry of `memory_` not yet passed in this update
  std::size_t last_deltas_ = 0;         // how many deltas the last update answered
  std::size_t delta_room_ = 0;          // the room the deltas get when the first one comes
  std::vector<std::uint64_t> in_view_;  // the slots an indexed update reads, one bit each
  Update out_;
  bool resend_ = false;  // the next update spawns every entity in view
  // What the client holds by the messages it has taken, sorted.
  std::vector<EntityId> held_;
  // An update queued and not yet taken whole: the number of its last message, what it spawned
  // and what it removed (each sorted).
  struct Waiting {
    std::uint64_t end = 0;
    std::vector<EntityId> spawned;
    std::vector<EntityId> removed;
  };
  std::vector<Waiting> waiting_;  // oldest first
  std::uint64_t queued_ = 0;  // the messages queued so far
  // Entities whose spawn was withheld, told gone at the next update if they are not in view.
  std::vector<EntityId> withheld_;
  // The spawns and removals of the last update, for `queued`.
  std::vector<EntityId> last_spawned_;
  std::vector<EntityId> last_removed_;
};

}  // namespace vossik_core::ent::replicate
