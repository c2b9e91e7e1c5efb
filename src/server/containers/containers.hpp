// The world's named containers: inventories that belong to the world rather than to a
// player. Each has a unique name chosen by a mod, a fixed row of slots and at most one player
// holding it open. Opening lends the container's view into the holder's `Slots`, named like
// the container, so that clicks work on it as on the player's own views; closing takes it
// back. `Containers` is the table with what the next flush must write (`changed`) or delete
// (`removed`); `Shared` puts it behind one mutex beside the players' inventories and is what
// scripts reach.
//
// Each container remembers the mod that made it (empty for containers stored before that was
// kept), and the table keeps, per mod, what its containers count against the mod's quota of
// stored bytes and of containers (vossik_core::inventory::QUOTA_BYTES, QUOTA_CONTAINERS), kept
// with every make, removal and restore; `ensure` for a mod refuses a new container past them.
// Restoring never refuses: a world stored with more keeps them all.
//
// Invariant: a held container has no view of its own, and its holder's `Slots` holds a view
// of its name. The save writes a held container's row from that view, in the same snapshot
// as the holder's own views, and never writes the lent view into the holder's record. Lock order: the containers mutex, then the inventories' lock; a player's dirty
// mark is set after the inventories' lock is released, with the containers mutex still held.
// Everything runs on the simulation thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/identity.hpp"
#include "core/inventory/containers.hpp"
#include "core/inventory/slots.hpp"
#include "server/handle/saves.hpp"
#include "server/transport/endpoint/inventories.hpp"

namespace vossik_server::containers {

using vossik_core::identity::PlayerUuid;
using vossik_core::inventory::Stack;
using vossik_core::inventory::slots::View;

struct Container {
  std::optional<View> view;          // absent while a player holds it open
  std::size_t size = 0;              // the number of slots
  std::optional<PlayerUuid> holder;  // the player holding it open
  std::string mod;                   // the mod that made it; empty when not known
  // It holds just what a row of an earlier build gave it, a build that wrote a held
  // container's view into its holder's record rather than the container's row: such a record
  // may hold its newer contents. Cleared by any change; a holder's clicks change the lent view,
  // so a view that comes back otherwise than it was lent clears it too.
  bool earlier = false;
  // While `earlier`, the slots it was lent with: its holder changed nothing while the lent view
  // still holds them.
  std::optional<std::vector<std::optional<Stack>>> lent_earlier;
};

// What taking back a stored record's view came to.
enum class TakeBack {
  Returned,   // the view replaced the container's contents, in its holder's view if it is held
  Held,       // another player holds the container open and changed it: the view stays
  Changed,    // the container changed since an earlier build wrote it: the view stays
  NoSuchOne,  // no container of that name: the view is the record's own
};

// What one mod's containers count against its quota.
struct Usage {
  std::uint64_t bytes = 0;
  std::uint64_t count = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};

class Containers {
 public:
  // The container's view for changing, marking it changed; null when missing or lent out.
  View* contents_mut(std::string_view name);
  // The container's view as it stands, null when missing or lent out; marks nothing.
  [[nodiscard]] const View* find(std::string_view name) const;
  // The changed and the removed names, each in name order; both sets are emptied.
  handle::PendingContainers take_pending();
  // Lends the view into `views`; true too when this player already holds it. False when
  // `views` has a view of that name of its own.
  bool open(std::string_view name, const PlayerUuid& player, std::vector<View>& views);
  // Moves the first view of that name out of `views` back into the container.
  bool close(std::string_view name, const PlayerUuid& player, std::vector<View>& views);
  [[nodiscard]] std::vector<std::string> names(std::string_view prefix) const;
  // Makes a container of `slots` empty slots for `mod`; false when the name exists, a refusal
  // when the mod's containers would pass a quota with it.
  std::expected<bool, vossik_core::inventory::QuotaRefusal> ensure(std::string_view mod, std::string_view name,
                                                                   std::size_t slots);
  // As above for a container of no mod, which no quota limits.
  bool ensure(std::string_view name, std::size_t slots) { return ensure({}, name, slots).value_or(false); }
  // Deletes a container nobody holds, answering its occupied slots' stacks in slot order.
  std::optional<std::vector<Stack>> remove(std::string_view name);
  [[nodiscard]] std::vector<std::string> held_by(const PlayerUuid& player) const;
  // Keeps the name of a stored container whose row cannot be read (`why`) from every use: no
  // container of that name is made (`ensure` refuses it, naming the row) or exists, so the row
  // is never written over or deleted, and stays for a build that reads it.
  void keep_unreadable(std::string name, std::string why);
  // Why the stored row of that name cannot be read; null for any other name.
  [[nodiscard]] const std::string* unreadable(std::string_view name) const;
  // Puts a stored container back at start, replacing one of that name; marks nothing. It
  // counts against `mod`'s quota, past it or not. `earlier`: its row was written by an
  // earlier build (see Container::earlier).
  void restore(std::string name, View view, std::string mod = {}, bool earlier = false);
  void mark_all();
  // Marks taken names pending again, after the write that took them was undone.
  void put_back(const handle::PendingContainers& pending);
  // The names of the held containers, by holder, each list in name order.
  [[nodiscard]] std::map<PlayerUuid, std::vector<std::string>> holders() const;
  // Gives a container the contents of a view that was lent out when an earlier build stored
  // its holder's record: the view replaces what the container holds, which keeps its maker and
  // counts its new size against the maker's quota, and is marked changed. Only a container
  // that still holds just what that build stored takes it: one nobody holds, or one held whose
  // holder's view of it (`lent`) still holds what it was lent with, which then takes the
  // contents in its place. Otherwise nothing changes and `view` is left as it was.
  TakeBack take_back(std::string_view name, View& view, View* lent = nullptr);

  // Whether the row written from `view`, the container's own view or its holder's view of it,
  // keeps the mark of an earlier build: the container still holds just what that build stored
  // (Container::earlier), at the size a row without a slot count is read back with. The mark
  // lasts until a record that may hold a newer view was offered back, or the container
  // changed, so that no write of the row by this build makes a stored view of it count twice.
  [[nodiscard]] bool stored_as_earlier(std::string_view name, const View& view) const;

  // What the table holds, for readers that only look.
  [[nodiscard]] const Container* get(std::string_view name) const;
  // The mod that made the container; empty when not known or missing.
  [[nodiscard]] std::string_view mod_of(std::string_view name) const;
  // What a mod's containers count against its quota (zero for a mod that holds none).
  [[nodiscard]] Usage usage(std::string_view mod) const;

 private:
  void count_in(const std::string& mod, std::string_view name, std::size_t slots);
  void count_out(const std::string& mod, std::string_view name, std::size_t slots);

  std::map<std::string, Container, std::less<>> containers_;
  std::set<std::string, std::less<>> changed_;
  std::set<std::string, std::less<>> removed_;
  std::map<std::string, Usage, std::less<>> usage_;
  std::map<std::string, std::string, std::less<>> unreadable_;  // by name, why
};

// The table behind its mutex, as the tick, the flush and `Shared` share it.
struct Locked {
  std::mutex mutex;
  Containers table;
};

// Closes every container the player holds into the player's live inventory, as the tick does
// when a player leaves or closes a screen; marks the inventory dirty when any closed.
// Answers the names closed.
std::vector<std::string> close_held(Locked& containers, transport::endpoint::Inventories& inventories,
                                    const PlayerUuid& player);

// A view a record keeps as its own instead of giving it back, by container name and the
// name it is kept under.
struct KeptView {
  std::string container;
  std::string kept;
};

// What taking back a stored inventory's lent views came to, by container name.
struct TakenBack {
  std::vector<std::string> returned;  // into the stored container
  std::vector<KeptView> held;         // kept in the record: another player holds and changed it
  std::vector<KeptView> changed;      // kept in the record: the container changed since
};

// Offers every view of `stored` that a fresh inventory does not have to the container of its
// name (`take_back`), with its holder's view of it when another player holds it: a view the
// container takes leaves the record, so that it is kept once, and a holder's view that took it
// marks the holder's inventory dirty; a view of a container that changed since stays in the
// record under a name of its own ("chest (kept)"), which no container or view has, so that
// the container can still be lent to the player; a view no container is named like is the
// record's own.
TakenBack take_back_lent_views(Locked& containers, transport::endpoint::Inventories& inventories,
                               vossik_core::inventory::slots::Slots& stored);

class Shared final : public vossik_core::inventory::Containers {
 public:
  Shared(std::shared_ptr<Locked> containers, std::shared_ptr<transport::endpoint::Inventories> inventories)
      : containers_(std::move(containers)), inventories_(std::move(inventories)) {}

  std::expected<bool, vossik_core::inventory::QuotaRefusal> ensure(std::string_view mod, std::string_view name,
                                                                   std::size_t slots) override;
  // As above for a container of no mod, which no quota limits.
  bool ensure(std::string_view name, std::size_t slots) { return ensure({}, name, slots).value_or(false); }
  bool open(std::string_view name, const PlayerUuid& player) override;
  std::expected<bool, std::string> open_or_refusal(std::string_view name, const PlayerUuid& player) override;
  bool close(std::string_view name, const PlayerUuid& player) override;
  [[nodiscard]] std::vector<std::optional<Stack>> slots(std::string_view name) override;
  vossik_core::inventory::Moved give(std::string_view name, std::optional<std::size_t> slot, Stack stack) override;
  vossik_core::inventory::Moved take(std::string_view name, const Stack& kind, std::optional<std::size_t> slot,
                                     std::uint32_t units) override;
  std::vector<Stack> remove(std::string_view name) override;
  [[nodiscard]] std::optional<PlayerUuid> holder(std::string_view name) override;
  [[nodiscard]] std::vector<std::string> names(std::string_view prefix) override;

 private:
  // Runs `change` on the holder's view of the container under the inventories' lock and
  // marks the holder dirty after it; false when the holder has no inventory or no such view.
  template <class F>
  bool on_holder_view(const PlayerUuid& holder, std::string_view name, F&& change);

  std::shared_ptr<Locked> containers_;
  std::shared_ptr<transport::endpoint::Inventories> inventories_;
};

}  // namespace vossik_server::containers
