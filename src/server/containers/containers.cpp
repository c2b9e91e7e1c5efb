/*
 * Keeps the server's named containers and lends each one to at most one player at a time.
 * Containers maps each name to a Container that holds its View while at rest. open moves the View
 * into the player's list of views and records the holder, and close moves it back. changed_ and
 * removed_ collect names for the next save: take_pending hands them over and put_back restores
 * them. usage_ counts quota bytes and containers per mod. The `earlier` flag comes in through
 * restore and is cleared by any change. take_back uses it to return a stored copy of a view.
 * Shared and the free functions make these calls under the containers' mutex, and reach a holder's
 * view through Inventories::with_slots.
 */
#include "server/containers/containers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>

#include "core/persist/containers.hpp"

namespace vossik_server::containers {

// Returns a writable view only for a container at rest; a lent one has no view. The caller may
// write through it, so the container is marked changed and loses `earlier` even if nothing is
// written.
View* Containers::contents_mut(std::string_view name) {
  auto it = containers_.find(name);
  if (it == containers_.end() || !it->second.view) return nullptr;
  it->second.earlier = false;
  changed_.emplace(name);
  return &*it->second.view;
}

// A read-only lookup with no marking, for a container at rest.
const View* Containers::find(std::string_view name) const {
  auto it = containers_.find(name);
  if (it == containers_.end() || !it->second.view) return nullptr;
  return &*it->second.view;
}

// Unlike find, this also returns lent containers.
const Container* Containers::get(std::string_view name) const {
  auto it = containers_.find(name);
  return it == containers_.end() ? nullptr : &it->second;
}

// True only when `earlier` is still set, the view has the default slot count, and its slots equal
// the stored copy. For a lent container, the copy is the snapshot taken when it was lent. At rest,
// it is the view itself.
bool Containers::stored_as_earlier(std::string_view name, const View& view) const {
  const Container* c = get(name);
  if (c == nullptr || !c->earlier || view.slots.size() != vossik_core::persist::containers::DEFAULT_SLOTS) return false;
  if (c->holder) return c->lent_earlier && *c->lent_earlier == view.slots;
  return c->view && c->view->slots == view.slots;
}

// Both sets are emptied. A caller whose save fails hands the names back through put_back.
handle::PendingContainers Containers::take_pending() {
  handle::PendingContainers pending;
  pending.changed.assign(std::make_move_iterator(changed_.begin()), std::make_move_iterator(changed_.end()));
  pending.removed.assign(std::make_move_iterator(removed_.begin()), std::make_move_iterator(removed_.end()));
  changed_.clear();
  removed_.clear();
  return pending;
}

// An unknown name returns false. For a container already lent, the result is true only for its
// holder, and no second view is added.
bool Containers::open(std::string_view name, const PlayerUuid& player, std::vector<View>& views) {
  auto it = containers_.find(name);
  if (it == containers_.end()) return false;
  Container& c = it->second;
  if (c.holder) return *c.holder == player;
  if (!c.view) return false;
  // Two views of one name would be saved as one, and closing could take back the wrong one.
  if (std::ranges::any_of(views, [&](const View& v) { return v.name == name; })) return false;
  c.holder = player;
  // The snapshot lets close and take_back tell whether the holder changed the contents.
  if (c.earlier) c.lent_earlier = c.view->slots;
  views.push_back(std::move(*c.view));
  c.view.reset();
  // Lent at its stored size: nothing given to the holder grows it past what the quota counts.
  views.back().fixed = true;
  return true;
}

// Succeeds only for the holder. The lent view is found in `views` by name and moved back into the
// container.
bool Containers::close(std::string_view name, const PlayerUuid& player, std::vector<View>& views) {
  auto it = containers_.find(name);
  if (it == containers_.end() || it->second.holder != player) return false;
  Container& c = it->second;
  c.holder.reset();
  auto lent = std::ranges::find_if(views, [&](const View& v) { return v.name == name; });
  if (lent == views.end()) return false;
  if (lent->slots.size() != c.size) {
    // A lent view keeps its size; should one come back otherwise, the quota counts what came
    // back.
    count_out(c.mod, it->first, c.size);
    count_in(c.mod, it->first, lent->slots.size());
    c.size = lent->slots.size();
  }
  lent->fixed = false;
  // `earlier` survives only if the returned slots equal the snapshot taken in open.
  c.earlier = c.earlier && c.lent_earlier == lent->slots;
  c.lent_earlier.reset();
  c.view = std::move(*lent);
  views.erase(lent);
  // Every close marks the container changed, even when its contents are the same.
  changed_.emplace(name);
  return true;
}

// In the ordered map, every name that starts with `prefix` is contiguous from lower_bound. The
// names come out sorted, and an empty prefix yields all of them.
std::vector<std::string> Containers::names(std::string_view prefix) const {
  std::vector<std::string> out;
  for (auto it = containers_.lower_bound(prefix); it != containers_.end() && it->first.starts_with(prefix); ++it) {
    out.push_back(it->first);
  }
  return out;
}

// Empty for an unknown name. The view points into the stored string, so it stays valid only while
// the container exists.
std::string_view Containers::mod_of(std::string_view name) const {
  const auto it = containers_.find(name);
  return it == containers_.end() ? std::string_view{} : std::string_view(it->second.mod);
}

// A mod with no containers gets a zero Usage.
Usage Containers::usage(std::string_view mod) const {
  const auto it = usage_.find(mod);
  return it == usage_.end() ? Usage{} : it->second;
}

// operator[] creates the mod's entry on first use. The bytes depend on the name's length and the
// slot count.
void Containers::count_in(const std::string& mod, std::string_view name, std::size_t slots) {
  Usage& u = usage_[mod];
  u.bytes += vossik_core::inventory::quota_bytes(name.size(), slots);
  ++u.count;
}

// Both counters stop at zero instead of wrapping: removing 120 bytes from 100 leaves 0. The entry
// is dropped when its count reaches zero, so usage() then returns the zero Usage.
void Containers::count_out(const std::string& mod, std::string_view name, std::size_t slots) {
  const auto it = usage_.find(mod);
  if (it == usage_.end()) return;
  const std::uint64_t bytes = vossik_core::inventory::quota_bytes(name.size(), slots);
  it->second.bytes -= std::min(bytes, it->second.bytes);
  it->second.count -= std::min<std::uint64_t>(1, it->second.count);
  if (it->second.count == 0) usage_.erase(it);
}

// An existing name returns false without a quota check, and a name kept as unreadable is refused.
// An empty mod skips the quota but is still counted under the empty key. The byte check first
// limits `size` to QUOTA_BYTES and then compares `held` with QUOTA_BYTES - size, so the sum is
// never formed. With quota Q, held Q-10 and size 11, Q-10 > Q-11 refuses.
std::expected<bool, vossik_core::inventory::QuotaRefusal> Containers::ensure(std::string_view mod,
                                                                             std::string_view name, std::size_t slots) {
  using vossik_core::inventory::QuotaRefusal;
  if (containers_.contains(name)) return false;
  if (unreadable_.contains(name)) return std::unexpected(QuotaRefusal{QuotaRefusal::Kind::Unreadable, 0, 0});
  if (!mod.empty()) {
    const Usage held = usage(mod);
    const std::uint64_t size = vossik_core::inventory::quota_bytes(name.size(), slots);
    if (held.count >= vossik_core::inventory::QUOTA_CONTAINERS) {
      return std::unexpected(QuotaRefusal{QuotaRefusal::Kind::Count, held.count, 0});
    }
    if (size > vossik_core::inventory::QUOTA_BYTES || held.bytes > vossik_core::inventory::QUOTA_BYTES - size) {
      return std::unexpected(QuotaRefusal{QuotaRefusal::Kind::Bytes, held.bytes, size});
    }
  }
  std::string key(name);
  // A new container starts empty, at rest, not lent, and without `earlier`.
  containers_.emplace(key, Container{View::empty(key, slots), slots, std::nullopt, std::string(mod), false, std::nullopt});
  count_in(std::string(mod), name, slots);
  // Made again before the flush: the flush writes it rather than deleting its row.
  if (auto gone = removed_.find(name); gone != removed_.end()) removed_.erase(gone);
  changed_.insert(std::move(key));
  return true;
}

// A lent container cannot be removed. Otherwise, the stacks in its occupied slots are returned,
// its name is queued for deletion, and its quota is released.
std::optional<std::vector<Stack>> Containers::remove(std::string_view name) {
  auto it = containers_.find(name);
  if (it == containers_.end() || it->second.holder) return std::nullopt;
  std::vector<Stack> stacks;
  if (it->second.view) {
    for (auto& slot : it->second.view->slots) {
      if (slot) stacks.push_back(std::move(*slot));
    }
  }
  removed_.emplace(it->first);
  count_out(it->second.mod, it->first, it->second.size);
  containers_.erase(it);
  return stacks;
}

// A full scan over every container.
std::vector<std::string> Containers::held_by(const PlayerUuid& player) const {
  std::vector<std::string> out;
  for (const auto& [name, c] : containers_) {
    if (c.holder == player) out.push_back(name);
  }
  return out;
}

// Replaces any entry under the same name. The old entry's usage is released first so the quota is
// not counted twice. No quota limit applies here, and nothing is marked changed. The view's name
// is forced to match the key.
void Containers::restore(std::string name, View view, std::string mod, bool earlier) {
  const std::size_t size = view.slots.size();
  view.name = name;
  if (const auto old = containers_.find(name); old != containers_.end()) {
    count_out(old->second.mod, old->first, old->second.size);
  }
  count_in(mod, name, size);
  containers_.insert_or_assign(std::move(name),
                               Container{std::move(view), size, std::nullopt, std::move(mod), earlier, std::nullopt});
}

// A name kept here is refused by ensure and open_or_refusal.
void Containers::keep_unreadable(std::string name, std::string why) {
  unreadable_.insert_or_assign(std::move(name), std::move(why));
}

const std::string* Containers::unreadable(std::string_view name) const {
  const auto it = unreadable_.find(name);
  return it == unreadable_.end() ? nullptr : &it->second;
}

// Queues every container for the next save.
void Containers::mark_all() {
  for (const auto& [name, c] : containers_) changed_.insert(name);
}

// A changed name comes back only if the container still exists. A removed name comes back only if
// no container has been made under it since.
void Containers::put_back(const handle::PendingContainers& pending) {
  for (const std::string& name : pending.changed) {
    if (containers_.contains(name)) changed_.insert(name);
  }
  for (const std::string& name : pending.removed) {
    if (!containers_.contains(name)) removed_.insert(name);
  }
}

// Groups the names held by each player.
std::map<PlayerUuid, std::vector<std::string>> Containers::holders() const {
  std::map<PlayerUuid, std::vector<std::string>> out;
  for (const auto& [name, c] : containers_) {
    if (c.holder) out[*c.holder].push_back(name);
  }
  return out;
}

// Puts a stored copy back in place of the container's contents. A lent container needs the
// holder's view, `earlier` set, and that view still equal to the snapshot; otherwise the result is
// Held. A container at rest needs `earlier` and a view; otherwise the result is Changed. When the
// copy has a different size, the quota is counted again.
TakeBack Containers::take_back(std::string_view name, View& view, View* lent) {
  auto it = containers_.find(name);
  if (it == containers_.end()) return TakeBack::NoSuchOne;
  Container& c = it->second;
  if (c.holder) {
    if (lent == nullptr || !c.earlier || c.lent_earlier != lent->slots) return TakeBack::Held;
  } else if (!c.earlier || !c.view) {
    return TakeBack::Changed;
  }
  const std::size_t size = view.slots.size();
  if (size != c.size) {
    count_out(c.mod, it->first, c.size);
    count_in(c.mod, it->first, size);
    c.size = size;
  }
  if (c.holder) {
    lent->slots = std::move(view.slots);  // it stays lent at its new size
  } else {
    c.view = std::move(view);
    c.view->name = it->first;
  }
  // Clearing both means the same stored copy cannot be returned twice.
  c.earlier = false;
  c.lent_earlier.reset();
  changed_.emplace(it->first);
  return TakeBack::Returned;
}

namespace {

// A name for a view a record keeps as its own that no view of `stored` or `fresh` and no
// container has.
std::string kept_name(const Containers& table, const vossik_core::inventory::slots::Slots& stored,
                      const vossik_core::inventory::slots::Slots& fresh, std::string_view name) {
  // Tries "name (kept)", then "name (kept 2)", "name (kept 3)" and so on, until it finds a name
  // used nowhere in the three places.
  for (std::size_t n = 1;; ++n) {
    std::string kept = n == 1 ? fmt::format("{} (kept)", name) : fmt::format("{} (kept {})", name, n);
    const auto named = [&](const View& v) { return v.name == kept; };
    if (table.get(kept) == nullptr && std::ranges::none_of(stored.views, named) &&
        std::ranges::none_of(fresh.views, named)) {
      return kept;
    }
  }
}

}  // namespace

// For each stored view that is not one of the fresh inventory's own views, tries to give it back
// to its container. Returned views leave `stored`. Views stopped as Held or Changed stay under a
// new "(kept)" name. A view whose container no longer exists is left as it is. fresh_slots is
// called before the containers' mutex is taken.
TakenBack take_back_lent_views(Locked& containers, transport::endpoint::Inventories& inventories,
                               vossik_core::inventory::slots::Slots& stored) {
  TakenBack out;
  const vossik_core::inventory::slots::Slots fresh = inventories.fresh_slots();
  std::lock_guard lock(containers.mutex);
  // Indexes to erase are only marked during the loop, so the indexes stay valid until it ends.
  std::vector<bool> left(stored.views.size(), false);
  for (std::size_t i = 0; i < stored.views.size(); ++i) {
    View& view = stored.views[i];
    // A view that a fresh inventory already has belongs to the player, not to a container.
    if (std::ranges::any_of(fresh.views, [&](const View& own) { return own.name == view.name; })) continue;
    std::string name = view.name;
    TakeBack taken = TakeBack::Held;
    const Container* c = containers.table.get(name);
    if (c != nullptr && c->holder) {
      // The holder's view takes it, under the inventories' lock, which the containers' mutex
      // comes before.
      const PlayerUuid holder = *c->holder;
      inventories.with_slots(holder, [&](vossik_core::inventory::slots::Slots& held) {
        taken = containers.table.take_back(name, view, held.view(name));
      });
      if (taken == TakeBack::Returned) inventories.mark_inventory_dirty(holder);
    } else {
      taken = containers.table.take_back(name, view);
    }
    if (taken == TakeBack::Returned) {
      out.returned.push_back(std::move(name));
      left[i] = true;
    } else if (taken == TakeBack::Held || taken == TakeBack::Changed) {
      // The view can never go back: the container changed since, here or in its holder's view.
      // Under the container's name it would keep the container from being lent to its player.
      view.name = kept_name(containers.table, stored, fresh, name);
      (taken == TakeBack::Held ? out.held : out.changed).push_back({std::move(name), view.name});
    }
  }
  // Erasing from the back keeps the smaller indexes valid.
  for (std::size_t i = left.size(); i-- > 0;) {
    if (left[i]) stored.views.erase(stored.views.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return out;
}

// Closes every container the player holds in a single with_slots call. The inventory is marked
// dirty once, and only if something closed.
std::vector<std::string> close_held(Locked& containers, transport::endpoint::Inventories& inventories,
                                    const PlayerUuid& player) {
  std::lock_guard lock(containers.mutex);
  std::vector<std::string> closed;
  inventories.with_slots(player, [&](vossik_core::inventory::slots::Slots& slots) {
    for (const std::string& name : containers.table.held_by(player)) {
      if (containers.table.close(name, player, slots.views)) closed.push_back(name);
    }
  });
  if (!closed.empty()) inventories.mark_inventory_dirty(player);
  return closed;
}

// ---- Shared

template <class F>
bool Shared::on_holder_view(const PlayerUuid& holder, std::string_view name, F&& change) {
  bool found = false;
  inventories_->with_slots(holder, [&](vossik_core::inventory::slots::Slots& slots) {
    if (View* view = slots.view(name)) {
      found = true;
      change(*view);
    }
  });
  if (found) inventories_->mark_inventory_dirty(holder);
  return found;
}

std::expected<bool, vossik_core::inventory::QuotaRefusal> Shared::ensure(std::string_view mod, std::string_view name,
                                                                         std::size_t slots) {
  std::lock_guard lock(containers_->mutex);
  return containers_->table.ensure(mod, name, slots);
}

// A refusal counts the same as a failed open.
bool Shared::open(std::string_view name, const PlayerUuid& player) { return open_or_refusal(name, player).value_or(false); }

// Refuses a name kept as unreadable. In the message, a name longer than 64 characters is cut to
// its first 64 plus "...".
std::expected<bool, std::string> Shared::open_or_refusal(std::string_view name, const PlayerUuid& player) {
  std::lock_guard lock(containers_->mutex);
  if (const std::string* why = containers_->table.unreadable(name)) {
    return std::unexpected(fmt::format(
        "open_container: the world stores a container `{}` that this build cannot read ({}); its row is kept as it "
        "is, and the name cannot be used until a build that reads it runs",
        name.size() > 64 ? fmt::format("{}...", name.substr(0, 64)) : std::string(name), *why));
  }
  bool opened = false;
  std::optional<std::size_t> full;
  const bool has = inventories_->with_slots(player, [&](vossik_core::inventory::slots::Slots& slots) {
    // Only a container that would lend a view now adds one; "player:main" does not count.
    const Container* c = containers_->table.get(name);
    const bool lends = c != nullptr && !c->holder && c->view;
    // The views include "player:main", so more than MAX_VIEWS views means MAX_VIEWS or more
    // besides it. The count reported leaves main out.
    if (lends && slots.views.size() > vossik_core::inventory::slots::MAX_VIEWS) {
      full = slots.views.size() - 1;
      return;
    }
    opened = containers_->table.open(name, player, slots.views);
  });
  if (full) {
    return std::unexpected(fmt::format(
        "open_container: player {}'s inventory already holds {} views besides \"player:main\", the most it may "
        "hold; close a container first",
        player.to_hex(), *full));
  }
  // `has` is false when with_slots finds no inventory for the player. `opened` then stays false.
  if (has && opened) inventories_->mark_inventory_dirty(player);
  return opened;
}

bool Shared::close(std::string_view name, const PlayerUuid& player) {
  std::lock_guard lock(containers_->mutex);
  bool closed = false;
  const bool has = inventories_->with_slots(player, [&](vossik_core::inventory::slots::Slots& slots) {
    closed = containers_->table.close(name, player, slots.views);
  });
  if (has && closed) inventories_->mark_inventory_dirty(player);
  return closed;
}

// Returns a copy of the holder's view when the container is lent, the stored view when it is at
// rest, and nothing for an unknown name.
std::vector<std::optional<Stack>> Shared::slots(std::string_view name) {
  std::lock_guard lock(containers_->mutex);
  const Container* c = containers_->table.get(name);
  if (c == nullptr) return {};
  if (c->holder) {
    std::vector<std::optional<Stack>> copy;
    on_holder_view(*c->holder, name, [&](View& view) { copy = view.slots; });
    return copy;
  }
  // A read: the container is not marked changed, so reading it does not make the next save
  // write it again.
  const View* view = containers_->table.find(name);
  return view ? view->slots : std::vector<std::optional<Stack>>{};
}

// Returns the units that fitted and the slots walked. For example, giving 10 units when 3 do not
// fit leaves 3, so 7 are reported. At rest, contents_mut marks the container changed even if
// nothing fits.
vossik_core::inventory::Moved Shared::give(std::string_view name, std::optional<std::size_t> slot, Stack stack) {
  std::lock_guard lock(containers_->mutex);
  const Container* c = containers_->table.get(name);
  if (c == nullptr) return {};
  const std::uint32_t units = stack.units;
  std::optional<Stack> left = stack;
  std::size_t walked = 0;
  const auto fill = [&](View& view) {
    left = view.fill(slot, std::move(stack));
    walked = view.walked(slot);
  };
  if (c->holder) {
    if (!on_holder_view(*c->holder, name, fill)) return {};
  } else {
    View* view = containers_->table.contents_mut(name);
    if (view == nullptr) return {};
    fill(*view);
  }
  return {units - (left ? std::min(left->units, units) : 0), walked};
}

// Works like give, but draws units of `kind` from the holder's view or the stored view.
vossik_core::inventory::Moved Shared::take(std::string_view name, const Stack& kind, std::optional<std::size_t> slot,
                                           std::uint32_t units) {
  std::lock_guard lock(containers_->mutex);
  const Container* c = containers_->table.get(name);
  if (c == nullptr) return {};
  vossik_core::inventory::Moved taken;
  const auto draw = [&](View& view) { taken = {view.draw(slot, kind, units), view.walked(slot)}; };
  if (c->holder) {
    on_holder_view(*c->holder, name, draw);
    return taken;
  }
  if (View* view = containers_->table.contents_mut(name)) draw(*view);
  return taken;
}

// An unknown or lent container gives an empty vector, the same result as an empty one.
std::vector<Stack> Shared::remove(std::string_view name) {
  std::lock_guard lock(containers_->mutex);
  return containers_->table.remove(name).value_or(std::vector<Stack>{});
}

std::optional<PlayerUuid> Shared::holder(std::string_view name) {
  std::lock_guard lock(containers_->mutex);
  const Container* c = containers_->table.get(name);
  return c ? c->holder : std::nullopt;
}

std::vector<std::string> Shared::names(std::string_view prefix) {
  std::lock_guard lock(containers_->mutex);
  return containers_->table.names(prefix);
}

}  // namespace vossik_server::containers
