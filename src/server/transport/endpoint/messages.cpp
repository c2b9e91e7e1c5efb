#include "server/transport/endpoint/messages.hpp"

#include <asio/post.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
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

bool Messages::tell(const vossik_core::identity::PlayerUuid& player, std::string text) {
  std::lock_guard lock(notices_mutex_);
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

bool Messages::push_entity_messages(const vossik_core::identity::PlayerUuid& player,
                                    std::vector<vossik_core::proto::ServerMessage> messages) {
  return push_entity_messages(player, std::span<vossik_core::proto::ServerMessage>(messages));
}

namespace {

namespace server = vossik_core::proto::server;
using vossik_core::proto::ServerMessage;

// The waiting message that `incoming` replaces, as an index into `waiting`; none when it is
// to be appended. A dialog replaces the last show or update of its form unless the form was
// closed after it; a view replaces its last contents; an inventory list the last one.
std::optional<std::size_t> replaced_by(const std::deque<ServerMessage>& waiting, const ServerMessage& incoming) {
  const auto form_of = [](const ServerMessage& m) -> const std::string* {
    if (const auto* show = std::get_if<server::ShowDialog>(&m)) return &show->form;
    if (const auto* update = std::get_if<server::UpdateDialog>(&m)) return &update->form;
    if (const auto* close = std::get_if<server::CloseDialog>(&m)) return &close->form;
    return nullptr;
  };
  const auto last = [&](auto&& matches) -> std::optional<std::size_t> {
    for (std::size_t i = waiting.size(); i-- > 0;) {
      if (matches(waiting[i])) return i;
    }
    return std::nullopt;
  };
  if (std::holds_alternative<server::ShowDialog>(incoming) || std::holds_alternative<server::UpdateDialog>(incoming)) {
    const std::string& form = *form_of(incoming);
    const auto at = last([&](const ServerMessage& m) {
      const auto* f = form_of(m);
      return f != nullptr && *f == form;
    });
    if (!at || std::holds_alternative<server::CloseDialog>(waiting[*at])) return std::nullopt;
    return at;
  }
  if (const auto* view = std::get_if<server::ViewContents>(&incoming)) {
    return last([&](const ServerMessage& m) {
      const auto* v = std::get_if<server::ViewContents>(&m);
      return v != nullptr && v->view == view->view;
    });
  }
  if (std::holds_alternative<server::Inventory>(incoming)) {
    return last([](const ServerMessage& m) { return std::holds_alternative<server::Inventory>(m); });
  }
  return std::nullopt;
}

// `incoming` in the place of `waiting`: a dialog stays a show when either was one.
ServerMessage replacement(const ServerMessage& waiting, ServerMessage incoming) {
  if (std::holds_alternative<server::ShowDialog>(waiting)) {
    if (auto* update = std::get_if<server::UpdateDialog>(&incoming)) {
      return server::ShowDialog{std::move(update->form), std::move(update->tree), update->compact};
    }
  }
  return incoming;
}

}  // namespace

Offer Messages::offer_entity_messages(const vossik_core::identity::PlayerUuid& player,
                                      std::span<vossik_core::proto::ServerMessage> messages) {
  // Measured before the lock: the connection task takes the outbox under it every turn.
  Offer offer;
  std::vector<std::size_t> sizes;
  sizes.reserve(messages.size());
  for (const auto& m : messages) {
    sizes.push_back(vossik_core::proto::encoded_size(m));
    offer.size += sizes.back();
  }
  std::lock_guard lock(entity_mutex_);
  auto& box = entity_messages_[player];
  offer.held = box.bytes;
  // Which waiting message each new one replaces, and what the outbox comes to.
  std::vector<std::optional<std::size_t>> places;
  places.reserve(messages.size());
  std::size_t appended = 0;
  std::size_t bytes = box.bytes;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    places.push_back(replaced_by(box.messages, messages[i]));
    if (places.back()) {
      bytes -= box.sizes[*places.back()];
    } else {
      ++appended;
    }
    bytes += sizes[i];
  }
  if (box.messages.size() + appended > MAX_ENTITY_MESSAGES) {
    box.emptied = box.emptied || !box.messages.empty();
    box.messages.clear();
    box.sizes.clear();
    box.bytes = 0;
    offer.outcome = Offer::Outcome::Emptied;
    return offer;
  }
  if (bytes > MAX_OUTBOX_BYTES) {
    offer.outcome = Offer::Outcome::Full;
    return offer;
  }
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (const auto at = places[i]) {
      box.messages[*at] = replacement(box.messages[*at], std::move(messages[i]));
      box.sizes[*at] = sizes[i];
    } else {
      box.messages.push_back(std::move(messages[i]));
      box.sizes.push_back(sizes[i]);
    }
  }
  box.bytes = bytes;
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

std::vector<vossik_core::proto::ServerMessage> Messages::take_entity_messages(
    const vossik_core::identity::PlayerUuid& player) {
  return take_entity_messages(player, Share{});
}

std::vector<vossik_core::proto::ServerMessage> Messages::take_entity_messages(
    const vossik_core::identity::PlayerUuid& player, Share share) {
  std::vector<vossik_core::proto::ServerMessage> taken;
  std::lock_guard lock(entity_mutex_);
  const auto it = entity_messages_.find(player);
  if (it == entity_messages_.end()) return taken;
  Outbox& box = it->second;
  std::size_t bytes = 0;
  while (!box.messages.empty()) {
    const std::size_t size = box.sizes.front();
    const bool fits = bytes <= share.bytes && size <= share.bytes - bytes;
    if (!fits && !(taken.empty() && share.may_exceed)) break;
    bytes += size;
    taken.push_back(std::move(box.messages.front()));
    box.messages.pop_front();
    box.sizes.pop_front();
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
  return std::any_of(it->second.messages.begin(), it->second.messages.end(),
                     [](const auto& m) { return std::holds_alternative<vossik_core::proto::server::Inventory>(m); });
}

bool Messages::take_outbox_emptied(const vossik_core::identity::PlayerUuid& player) {
  std::lock_guard lock(entity_mutex_);
  const auto it = entity_messages_.find(player);
  if (it == entity_messages_.end() || !it->second.emptied) return false;
  it->second.emptied = false;
  if (it->second.messages.empty()) entity_messages_.erase(it);
  return true;
}

}  // namespace vossik_server::transport::endpoint
