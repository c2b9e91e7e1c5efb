#include "server/transport/endpoint/messages.hpp"

#include "core/fatal.hpp"

#include <asio/post.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace vossik_server::transport::endpoint {

std::uint16_t client_material(const vossik_core::persist::MaterialMap& map, vossik_core::material::MaterialId runtime) {
  if (map.is_identity()) return runtime;
  return map.to_world(runtime).value_or(vossik_core::material::UNKNOWN);
}

std::string outbox_full_text(std::string_view function, std::string_view player, const Offer& offer) {
  return fmt::format(
      "{}: player {}'s outbox holds {} bytes, and this message of {} bytes would pass its limit of {} "
      "bytes; nothing was queued",
      function, player, offer.held, offer.size, MAX_OUTBOX_BYTES);
}

Messages::Messages(vossik_core::persist::MaterialMap material_map) : material_map_(std::move(material_map)) {}

void Messages::send(std::optional<std::string> domain, vossik_core::proto::ServerMessage message) {
  if (auto* changed = std::get_if<vossik_core::proto::server::BlockChanged>(&message)) {
    std::visit([&](auto& edit) { edit.material = client_material(material_map_, edit.material); }, changed->edit);
  }
  // Nobody listening: the item is lost, as it would be for a task that had not started.
  Broadcast item{std::move(domain), std::move(message)};
  if (holds_.load(std::memory_order_acquire) > 0) {
    broadcasts_.send_held(std::move(item));
    held_items_.store(true, std::memory_order_release);
    if (++held_since_wake_ >= BROADCAST_CAPACITY / 4) {
      held_since_wake_ = 0;
      wake_waiting();
    }
  } else {
    broadcasts_.send(std::move(item));
  }
}

void Messages::release_hold() {
  if (holds_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  held_since_wake_ = 0;
  if (!held_items_.exchange(false, std::memory_order_acq_rel)) return;
  wake_waiting();
}

void Messages::wake_waiting() {
  {
    std::lock_guard lock(waker_mutex_);
    if (waker_) {
      asio::post(*waker_, broadcasts_.waker());
      return;
    }
  }
  broadcasts_.wake();
}

void Messages::wake_through(std::optional<asio::any_io_executor> executor) {
  std::lock_guard lock(waker_mutex_);
  waker_ = std::move(executor);
}

void Messages::broadcast(vossik_core::proto::ServerMessage message) { send(std::nullopt, std::move(message)); }

void Messages::broadcast_in(std::string_view domain, vossik_core::proto::ServerMessage message) {
  send(std::string(domain), std::move(message));
}

bool Messages::kick(const vossik_core::identity::PlayerUuid& player, std::string reason) {
  return kicks_.send(Kick{player, std::move(reason)}) > 0;
}

void Messages::require_sessions() {
  std::lock_guard lock(entity_mutex_);
  sessions_required_ = true;
}

void Messages::open_outbox(const vossik_core::identity::PlayerUuid& player, std::uint64_t session) {
  std::scoped_lock lock(entity_mutex_, notices_mutex_);
  entity_messages_.erase(player);
  notices_.erase(player);
  sessions_.insert_or_assign(player, session);
  // A session that comes back keeps what its client was given; its numbering starts again.
  Client& client = clients_[player];
  client.entity_taken = 0;
  client.sessions.try_emplace(session);
}

std::uint64_t Messages::session_of(const vossik_core::identity::PlayerUuid& player) const {
  const auto it = sessions_.find(player);
  return it == sessions_.end() ? 0 : it->second;
}

Messages::Closed Messages::close_outbox(const vossik_core::identity::PlayerUuid& player, std::uint64_t session) {
  Closed closed;
  std::scoped_lock lock(entity_mutex_, notices_mutex_);
  if (const auto client = clients_.find(player); client != clients_.end()) {
    client->second.sessions.erase(session);
    if (client->second.sessions.empty()) clients_.erase(client);
  }
  const auto it = sessions_.find(player);
  if (it == sessions_.end() || it->second != session) return closed;
  closed.current = true;
  sessions_.erase(it);
  if (const auto box = entity_messages_.find(player); box != entity_messages_.end()) {
    closed.bytes = box->second.bytes;
    closed.messages += box->second.messages.size();
    entity_messages_.erase(box);
  }
  if (const auto list = notices_.find(player); list != notices_.end()) {
    closed.messages += list->second.size();
    notices_.erase(list);
  }
  return closed;
}

Messages::Held Messages::held_outboxes() {
  Held held;
  std::lock_guard lock(entity_mutex_);
  held.sessions = sessions_.size();
  held.outboxes = entity_messages_.size();
  for (const auto& [player, box] : entity_messages_) held.bytes += box.bytes;
  return held;
}

bool Messages::tell(const vossik_core::identity::PlayerUuid& player, std::string text) {
  std::scoped_lock lock(entity_mutex_, notices_mutex_);
  if (sessions_required_ && !sessions_.contains(player)) return false;
  auto& list = notices_[player];
  if (list.size() >= MAX_NOTICES) return false;
  list.push_back(std::move(text));
  return true;
}

std::vector<std::string> Messages::take_notices(const vossik_core::identity::PlayerUuid& player) {
  std::lock_guard lock(notices_mutex_);
  auto node = notices_.extract(player);
  return node ? std::move(node.mapped()) : std::vector<std::string>{};
}

std::vector<std::string> Messages::take_notices(const vossik_core::identity::PlayerUuid& player,
                                                std::uint64_t session) {
  std::scoped_lock lock(entity_mutex_, notices_mutex_);
  const auto it = sessions_.find(player);
  if (it == sessions_.end() || it->second != session) return {};
  auto node = notices_.extract(player);
  return node ? std::move(node.mapped()) : std::vector<std::string>{};
}

bool Messages::push_entity_messages(const vossik_core::identity::PlayerUuid& player,
                                    std::vector<vossik_core::proto::ServerMessage> messages) {
  return push_entity_messages(player, std::span<vossik_core::proto::ServerMessage>(messages));
}

namespace {

namespace server = vossik_core::proto::server;
using vossik_core::proto::ServerMessage;

// How a bound treats a message (see the header).
enum class Kind { Entity, Latest, Passing };

Kind kind_of(const ServerMessage& m) {
  return std::visit(
      [](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, server::EntitiesAdded> || std::is_same_v<T, server::EntitiesRemoved> ||
                      std::is_same_v<T, server::EntityDeltas> || std::is_same_v<T, server::EntityHands>) {
          return Kind::Entity;
        } else if constexpr (std::is_same_v<T, server::Inventory> || std::is_same_v<T, server::ViewContents> ||
                             std::is_same_v<T, server::ShowDialog> || std::is_same_v<T, server::UpdateDialog> ||
                             std::is_same_v<T, server::CloseDialog> || std::is_same_v<T, server::Abilities> ||
                             std::is_same_v<T, server::SlotSelected> || std::is_same_v<T, server::HoverLines> ||
                             std::is_same_v<T, server::TimeOfDay> || std::is_same_v<T, server::StartLoop> ||
                             std::is_same_v<T, server::StopLoop>) {
          return Kind::Latest;
        } else {
          return Kind::Passing;
        }
      },
      m);
}

const std::string* form_of(const ServerMessage& m) {
  if (const auto* show = std::get_if<server::ShowDialog>(&m)) return &show->form;
  if (const auto* update = std::get_if<server::UpdateDialog>(&m)) return &update->form;
  if (const auto* close = std::get_if<server::CloseDialog>(&m)) return &close->form;
  return nullptr;
}

const std::string* loop_of(const ServerMessage& m) {
  if (const auto* start = std::get_if<server::StartLoop>(&m)) return &start->loop_id;
  if (const auto* stop = std::get_if<server::StopLoop>(&m)) return &stop->loop_id;
  return nullptr;
}

// Whether `a` and `b` say how the same thing is now: the same view, the same form, the same
// loop (its latest start or stop stands for the ones before: a start replaces a loop playing
// under its id, a stop ends it), or the same one-of-a-kind message.
bool same_key(const ServerMessage& a, const ServerMessage& b) {
  const std::string* fa = form_of(a);
  const std::string* fb = form_of(b);
  if (fa != nullptr || fb != nullptr) return fa != nullptr && fb != nullptr && *fa == *fb;
  const std::string* la = loop_of(a);
  const std::string* lb = loop_of(b);
  if (la != nullptr || lb != nullptr) return la != nullptr && lb != nullptr && *la == *lb;
  if (a.index() != b.index()) return false;
  if (const auto* va = std::get_if<server::ViewContents>(&a)) return va->view == std::get<server::ViewContents>(b).view;
  return true;
}

// The position of T among the alternatives of a variant.
template <class T, class... A>
constexpr std::size_t alternative(const std::variant<A...>*) {
  std::size_t i = 0;
  const bool found = ((std::is_same_v<T, A> || (++i, false)) || ...);
  return found ? i : SIZE_MAX;
}
// A dialog's kind is the first byte of its bytes, which a connection writes in place of the one
// it was encoded with: both kinds' indices are single-byte varints.
static_assert(alternative<server::ShowDialog>(static_cast<const ServerMessage*>(nullptr)) < 128 &&
              alternative<server::UpdateDialog>(static_cast<const ServerMessage*>(nullptr)) < 128);

// A dialog's show or update as the kind its client is sent: an update when the client holds
// the form, else a show. The tree, if the message carries one, goes with it.
void as_held(ServerMessage& m, bool held) {
  if (auto* show = std::get_if<server::ShowDialog>(&m); show != nullptr && held) {
    m = server::UpdateDialog{std::move(show->form), std::move(show->tree), show->compact};
  } else if (auto* update = std::get_if<server::UpdateDialog>(&m); update != nullptr && !held) {
    m = server::ShowDialog{std::move(update->form), std::move(update->tree), update->compact};
  }
}

}  // namespace

ServerMessage message_of(Outgoing outgoing) {
  if (!outgoing.dialog) return std::move(outgoing.message);
  auto decoded = vossik_core::proto::decode_server_message(*outgoing.dialog);
  // The bytes were encoded from a message here; they read back.
  if (!decoded) vossik_core::fatal("a dialog's kept bytes do not read back");
  const auto as = [&](auto& d) -> ServerMessage {
    if (std::holds_alternative<server::UpdateDialog>(outgoing.message)) {
      return server::UpdateDialog{std::move(d.form), std::move(d.tree), d.compact};
    }
    return server::ShowDialog{std::move(d.form), std::move(d.tree), d.compact};
  };
  if (auto* show = std::get_if<server::ShowDialog>(&*decoded)) return as(*show);
  if (auto* update = std::get_if<server::UpdateDialog>(&*decoded)) return as(*update);
  vossik_core::fatal("a dialog's kept bytes hold another message");
}

Offer Messages::offer_entity_messages(const vossik_core::identity::PlayerUuid& player,
                                      std::span<vossik_core::proto::ServerMessage> messages) {
  // Measured before the lock: the connection task takes the outbox under it every turn.
  std::vector<std::size_t> sizes;
  sizes.reserve(messages.size());
  for (const auto& m : messages) sizes.push_back(vossik_core::proto::encoded_size(m));
  return offer_sized(player, messages, sizes, 0);
}

Offer Messages::offer_dialog(const vossik_core::identity::PlayerUuid& player, std::string form, bool update,
                             DialogBytes encoding, DialogRevision revision, std::optional<std::uint64_t> session) {
  // The form alone stands for the message; the bytes are what waits and what is sent.
  ServerMessage message;
  if (update) {
    message = server::UpdateDialog{std::move(form), {}, false};
  } else {
    message = server::ShowDialog{std::move(form), {}, false};
  }
  const std::size_t size = encoding ? encoding->size() : 0;
  return offer_sized(player, std::span<ServerMessage>(&message, 1), std::span<const std::size_t>(&size, 1), revision,
                     session, std::move(encoding));
}

Offer Messages::offer_sized(const vossik_core::identity::PlayerUuid& player,
                            std::span<vossik_core::proto::ServerMessage> messages, std::span<const std::size_t> sizes,
                            DialogRevision revision, std::optional<std::uint64_t> session, DialogBytes dialog) {
  Offer offer;
  std::vector<Kind> kinds;
  kinds.reserve(messages.size());
  std::size_t entities = 0;
  std::size_t passing = 0;
  // Each dialog message's form, and whether it is a close, in order.
  std::vector<std::pair<std::string, bool>> dialogs;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const ServerMessage& m = messages[i];
    if (const std::string* form = form_of(m)) dialogs.emplace_back(*form, std::holds_alternative<server::CloseDialog>(m));
    kinds.push_back(kind_of(m));
    offer.size += sizes[i];
    entities += kinds.back() == Kind::Entity ? 1 : 0;
    passing += kinds.back() == Kind::Passing ? 1 : 0;
  }
  std::lock_guard lock(entity_mutex_);
  // Meant for one session's client, it is no other's: what that client lacked, another may hold.
  if ((sessions_required_ && !sessions_.contains(player)) || (session && session_of(player) != *session)) {
    offer.outcome = Offer::Outcome::Gone;
    return offer;
  }
  Client& client = clients_[player];
  offer.taken = client.entity_taken;
  Given& given = client.sessions[session_of(player)];
  // Only ends are never refused for bytes: a close, and a stop of a loop the client may be
  // playing. A start of a loop past the bound of loops playing is refused whole.
  bool only_ends = true;
  std::size_t new_loops = 0;
  std::vector<std::pair<bool, std::string>> loops;  // (started, id), in order
  for (const auto& m : messages) {
    if (const auto* stop = std::get_if<server::StopLoop>(&m)) {
      only_ends = only_ends && given.loops.contains(stop->loop_id);
      loops.emplace_back(false, stop->loop_id);
      continue;
    }
    only_ends = only_ends && std::holds_alternative<server::CloseDialog>(m);
    if (const auto* start = std::get_if<server::StartLoop>(&m)) {
      new_loops += given.loops.contains(start->loop_id) ? 0 : 1;
      loops.emplace_back(true, start->loop_id);
    }
  }
  if (new_loops > 0 && given.loops.size() + new_loops > MAX_LOOPS) {
    offer.outcome = Offer::Outcome::TooMany;
    return offer;
  }
  auto& box = entity_messages_[player];
  offer.held = box.bytes;
  // Entity messages past their bound: every one waiting goes, the new ones with them, and the
  // tick resends the view in full. Nothing else waiting is touched.
  const bool drop_entities = entities > 0 && box.entities + entities > MAX_ENTITY_MESSAGES;
  if (drop_entities) {
    if (box.entities > 0) {
      box.emptied = true;
      std::deque<Waiting> kept;
      for (Waiting& w : box.messages) {
        if (kind_of(w.message) == Kind::Entity) {
          box.bytes -= w.size;
          continue;
        }
        kept.push_back(std::move(w));
      }
      box.messages = std::move(kept);
      box.entities = 0;
    }
    offer.outcome = Offer::Outcome::Emptied;
  }
  // Passing effects past theirs: the new ones are dropped; the client is behind, and they
  // would be stale by the time it read them.
  const bool drop_passing = passing > 0 && box.passing + passing > MAX_PASSING_MESSAGES;
  if (drop_passing && offer.outcome == Offer::Outcome::Queued) offer.outcome = Offer::Outcome::Dropped;

  // One change this offer made, to be undone when it is refused.
  struct Change {
    enum class Op { Appended, Replaced, Erased };
    Op op = Op::Appended;
    std::size_t at = 0;
    Waiting old;  // Replaced, Erased: what stood at `at`
  };
  std::vector<Change> changes;
  const std::size_t before = box.bytes;
  const auto last_of = [&](const ServerMessage& m) -> std::optional<std::size_t> {
    for (std::size_t i = box.messages.size(); i-- > 0;) {
      if (same_key(box.messages[i].message, m)) return i;
    }
    return std::nullopt;
  };
  const auto append = [&](Waiting w, Kind kind) {
    box.bytes += w.size;
    box.entities += kind == Kind::Entity ? 1 : 0;
    box.passing += kind == Kind::Passing ? 1 : 0;
    box.messages.push_back(std::move(w));
    changes.push_back(Change{Change::Op::Appended, 0, {}});
  };
  const auto replace = [&](std::size_t at, Waiting w) {
    box.bytes = box.bytes - box.messages[at].size + w.size;
    changes.push_back(Change{Change::Op::Replaced, at, std::exchange(box.messages[at], std::move(w))});
  };
  const auto erase = [&](std::size_t at) {
    box.bytes -= box.messages[at].size;
    changes.push_back(Change{Change::Op::Erased, at, std::move(box.messages[at])});
    box.messages.erase(box.messages.begin() + static_cast<std::ptrdiff_t>(at));
  };
  for (std::size_t i = 0; i < messages.size(); ++i) {
    ServerMessage& m = messages[i];
    if ((kinds[i] == Kind::Entity && drop_entities) || (kinds[i] == Kind::Passing && drop_passing)) continue;
    if (kinds[i] != Kind::Latest) {
      append(Waiting{std::move(m), sizes[i], {}}, kinds[i]);
      continue;
    }
    const auto at = last_of(m);
    // Only a dialog's message is offered with its bytes, and alone.
    Waiting w{std::move(m), sizes[i], i == 0 ? std::move(dialog) : DialogBytes{}};
    if (!at) {
      append(std::move(w), kinds[i]);
    } else if (std::holds_alternative<server::CloseDialog>(w.message)) {
      // A form waits as at most a close and a show after it: a close after a close says
      // nothing more, and one after a show takes the show's place, which a close before it
      // already says.
      if (std::holds_alternative<server::CloseDialog>(box.messages[*at].message)) continue;
      replace(*at, std::move(w));
      const std::size_t closing = *at;
      const auto earlier = [&]() -> std::optional<std::size_t> {
        for (std::size_t j = closing; j-- > 0;) {
          if (same_key(box.messages[j].message, box.messages[closing].message)) return j;
        }
        return std::nullopt;
      }();
      if (earlier) erase(closing);
    } else if (const auto* form = form_of(w.message);
               form != nullptr && std::holds_alternative<server::CloseDialog>(box.messages[*at].message)) {
      append(std::move(w), kinds[i]);  // shown again after a close: it waits behind it
    } else {
      // The newest tree in the waiting one's place; the kind it leaves as is decided when the
      // client takes it.
      replace(*at, std::move(w));
    }
  }
  if (box.bytes > MAX_OUTBOX_BYTES && box.bytes > before && !only_ends) {
    // Refused whole: the outbox goes back to what waited before the offer.
    for (auto c = changes.rbegin(); c != changes.rend(); ++c) {
      switch (c->op) {
        case Change::Op::Appended: {
          const Kind kind = kind_of(box.messages.back().message);
          box.entities -= kind == Kind::Entity ? 1 : 0;
          box.passing -= kind == Kind::Passing ? 1 : 0;
          box.bytes -= box.messages.back().size;
          box.messages.pop_back();
          break;
        }
        case Change::Op::Replaced:
          box.bytes = box.bytes - box.messages[c->at].size + c->old.size;
          box.messages[c->at] = std::move(c->old);
          break;
        case Change::Op::Erased:
          box.bytes += c->old.size;
          box.messages.insert(box.messages.begin() + static_cast<std::ptrdiff_t>(c->at), std::move(c->old));
          break;
      }
    }
    offer.outcome = Offer::Outcome::Full;
  } else {
    // The loops the client may be playing once it has read what waits.
    for (auto& [started, id] : loops) {
      if (started) {
        given.loops.insert(std::move(id));
      } else {
        given.loops.erase(id);
      }
    }
    // Which tree each form's waiting show or update holds; a close takes a show's place.
    for (auto& [form, close] : dialogs) {
      if (close) {
        box.revisions.erase(form);
      } else {
        box.revisions.insert_or_assign(std::move(form), revision);
      }
    }
  }
  if (box.messages.empty() && !box.emptied && !box.behind) entity_messages_.erase(player);
  return offer;
}

bool Messages::push_entity_messages(const vossik_core::identity::PlayerUuid& player,
                                    std::span<vossik_core::proto::ServerMessage> messages) {
  return offer_entity_messages(player, messages).outcome != Offer::Outcome::Queued;
}

bool Messages::push_entity_messages(const vossik_core::identity::PlayerUuid& player,
                                    vossik_core::proto::ServerMessage message) {
  std::vector<vossik_core::proto::ServerMessage> one;
  one.push_back(std::move(message));
  return push_entity_messages(player, std::move(one));
}

namespace {

std::vector<ServerMessage> messages_of(std::vector<Outgoing> taken) {
  std::vector<ServerMessage> out;
  out.reserve(taken.size());
  for (Outgoing& o : taken) out.push_back(message_of(std::move(o)));
  return out;
}

}  // namespace

std::vector<vossik_core::proto::ServerMessage> Messages::take_entity_messages(
    const vossik_core::identity::PlayerUuid& player) {
  return take_entity_messages(player, Share{});
}

std::vector<vossik_core::proto::ServerMessage> Messages::take_entity_messages(
    const vossik_core::identity::PlayerUuid& player, Share share) {
  std::vector<Outgoing> taken;
  {
    std::lock_guard lock(entity_mutex_);
    taken = take_locked(player, share, session_of(player));
  }
  return messages_of(std::move(taken));
}

std::vector<vossik_core::proto::ServerMessage> Messages::take_entity_messages(
    const vossik_core::identity::PlayerUuid& player, Share share, std::uint64_t session) {
  return messages_of(take_outgoing(player, share, session));
}

std::vector<Outgoing> Messages::take_outgoing(const vossik_core::identity::PlayerUuid& player, Share share,
                                              std::uint64_t session) {
  std::lock_guard lock(entity_mutex_);
  const auto it = sessions_.find(player);
  if (it == sessions_.end() || it->second != session) return {};
  return take_locked(player, share, session);
}

std::vector<Outgoing> Messages::take_locked(const vossik_core::identity::PlayerUuid& player, Share share,
                                            std::uint64_t session) {
  std::vector<Outgoing> taken;
  const auto it = entity_messages_.find(player);
  if (it == entity_messages_.end()) return taken;
  Outbox& box = it->second;
  Client& client = clients_[player];
  Given& given = client.sessions[session];
  std::size_t bytes = 0;
  while (!box.messages.empty()) {
    Waiting& w = box.messages.front();
    const std::size_t size = w.size;
    const bool fits = bytes <= share.bytes && size <= share.bytes - bytes;
    if (!fits && !(taken.empty() && share.may_exceed)) break;
    bytes += size;
    const Kind kind = kind_of(w.message);
    box.entities -= kind == Kind::Entity ? 1 : 0;
    box.passing -= kind == Kind::Passing ? 1 : 0;
    client.entity_taken += kind == Kind::Entity ? 1 : 0;
    if (std::holds_alternative<server::ShowDialog>(w.message) ||
        std::holds_alternative<server::UpdateDialog>(w.message)) {
      // What this client holds decides the kind: a form it holds is updated, never shown to it
      // twice, whoever closed it meanwhile; one it lacks (never taken, or taken on another
      // connection of the player) is shown. Both kinds are one byte, so the size stays.
      as_held(w.message, given.forms.contains(*form_of(w.message)));
      const std::string& form = *form_of(w.message);
      auto revision = box.revisions.extract(form);
      given.forms.insert_or_assign(form, revision ? revision.mapped() : DialogRevision{});
    } else if (const auto* close = std::get_if<server::CloseDialog>(&w.message)) {
      given.forms.erase(close->form);
    }
    taken.push_back(Outgoing{std::move(w.message), std::move(w.dialog)});
    box.messages.pop_front();
    box.bytes -= size;
  }
  box.behind = !box.messages.empty();
  if (box.messages.empty() && !box.emptied) entity_messages_.erase(it);
  return taken;
}

std::size_t Messages::outbox_bytes(const vossik_core::identity::PlayerUuid& player) {
  std::lock_guard lock(entity_mutex_);
  const auto it = entity_messages_.find(player);
  return it == entity_messages_.end() ? 0 : it->second.bytes;
}

bool Messages::outbox_behind(const vossik_core::identity::PlayerUuid& player) {
  std::lock_guard lock(entity_mutex_);
  const auto it = entity_messages_.find(player);
  return it != entity_messages_.end() && it->second.behind;
}

bool Messages::holds_inventory(const vossik_core::identity::PlayerUuid& player) {
  std::lock_guard lock(entity_mutex_);
  const auto it = entity_messages_.find(player);
  if (it == entity_messages_.end()) return false;
  return std::any_of(it->second.messages.begin(), it->second.messages.end(), [](const Waiting& w) {
    return std::holds_alternative<vossik_core::proto::server::Inventory>(w.message);
  });
}

bool Messages::holds_entity_messages(const vossik_core::identity::PlayerUuid& player) {
  std::lock_guard lock(entity_mutex_);
  const auto it = entity_messages_.find(player);
  return it != entity_messages_.end() && it->second.entities > 0;
}

bool Messages::take_outbox_emptied(const vossik_core::identity::PlayerUuid& player) {
  std::lock_guard lock(entity_mutex_);
  const auto it = entity_messages_.find(player);
  if (it == entity_messages_.end() || !it->second.emptied) return false;
  it->second.emptied = false;
  if (it->second.messages.empty()) entity_messages_.erase(it);
  return true;
}

EntityOutbox Messages::entity_outbox(const vossik_core::identity::PlayerUuid& player) {
  EntityOutbox state;
  std::lock_guard lock(entity_mutex_);
  if (const auto client = clients_.find(player); client != clients_.end()) state.taken = client->second.entity_taken;
  const auto it = entity_messages_.find(player);
  if (it == entity_messages_.end()) return state;
  state.emptied = std::exchange(it->second.emptied, false);
  state.holds = it->second.entities > 0;
  state.behind = it->second.behind;
  if (it->second.messages.empty()) entity_messages_.erase(it);
  return state;
}

std::map<std::string, DialogRevision> Messages::forms_given(const vossik_core::identity::PlayerUuid& player) {
  std::lock_guard lock(entity_mutex_);
  const auto client = clients_.find(player);
  if (client == clients_.end()) return {};
  const auto given = client->second.sessions.find(session_of(player));
  if (given == client->second.sessions.end()) return {};
  return given->second.forms;
}

DialogsHeld Messages::dialogs_held(const vossik_core::identity::PlayerUuid& player) {
  DialogsHeld held;
  std::lock_guard lock(entity_mutex_);
  if (sessions_required_ && !sessions_.contains(player)) return held;
  held.session = session_of(player);
  held.room = MAX_OUTBOX_BYTES;
  if (const auto client = clients_.find(player); client != clients_.end()) {
    if (const auto given = client->second.sessions.find(session_of(player)); given != client->second.sessions.end()) {
      held.forms = given->second.forms;
    }
  }
  const auto it = entity_messages_.find(player);
  if (it == entity_messages_.end()) return held;
  const Outbox& box = it->second;
  held.room = box.bytes >= MAX_OUTBOX_BYTES ? 0 : MAX_OUTBOX_BYTES - box.bytes;
  for (const Waiting& w : box.messages) {
    const ServerMessage& m = w.message;
    const std::string* form = form_of(m);
    if (form == nullptr) continue;
    if (std::holds_alternative<server::CloseDialog>(m)) {
      held.forms.erase(*form);
    } else {
      const auto revision = box.revisions.find(*form);
      held.forms.insert_or_assign(*form, revision == box.revisions.end() ? DialogRevision{} : revision->second);
    }
  }
  return held;
}

void Messages::forget_outbox(const vossik_core::identity::PlayerUuid& player) {
  std::scoped_lock lock(entity_mutex_, notices_mutex_);
  entity_messages_.erase(player);
  notices_.erase(player);
  sessions_.erase(player);
  clients_.erase(player);
}

}  // namespace vossik_server::transport::endpoint
