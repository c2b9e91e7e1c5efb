#include "server/handle/screens.hpp"

#include <fmt/format.h>

#include <atomic>
#include <iterator>
#include <set>
#include <span>
#include <variant>

#include "core/compact_fields.hpp"
#include "core/inlining.hpp"
#include "core/proto/error.hpp"
#include "core/proto/server.hpp"

namespace vossik_server::handle {

namespace {

using transport::endpoint::client_material;
using vossik_core::identity::PlayerUuid;
using vossik_core::persist::MaterialMap;
namespace server = vossik_core::proto::server;
namespace widget = vossik_core::ui::tree::widget;

// Shape editors carry runtime ids; clients know the world's. An empty cell stays empty.
void translate_editors(vossik_core::ui::tree::Tree& tree, const MaterialMap& map) {
  if (map.is_identity()) return;
  for (auto& node : tree.nodes) {
    auto* editor = std::get_if<widget::ShapeEditor>(&node.widget);
    if (!editor) continue;
    editor->material = client_material(map, editor->material);
    for (auto& cell : editor->cells) {
      if (cell != 0) cell = client_material(map, cell);
    }
  }
}

// Writes the show or update into `out` as encode_server_message would, into the buffer `out`
// already holds when it is large enough, so that a dialog updated again and again is kept
// without a new allocation each time. Its field code is inlined whole, as the protocol's own
// encoders have theirs.
[[VOSSIK_FLATTEN]] void encode_dialog(std::vector<std::uint8_t>& out,
                                      const vossik_core::proto::ServerMessage& message) {
  namespace fields = vossik_core::compact::fields_detail;
  const auto write = [&](const auto& dialog) {
    const auto index = static_cast<std::uint32_t>(message.index());
    std::size_t bulk = 0;
    const std::size_t room = fields::room(index, bulk) + fields::room(dialog, bulk);
    out.resize(room);
    fields::BulkTail tail;
    std::uint8_t* end = fields::write(out.data(), index, tail);
    end = fields::write(end, dialog, tail);
    out.resize(static_cast<std::size_t>(end - out.data()));
  };
  if (const auto* show = std::get_if<server::ShowDialog>(&message)) write(*show);
  if (const auto* update = std::get_if<server::UpdateDialog>(&message)) write(*update);
}

// A buffer larger than this is not kept as the spare for the next show.
constexpr std::size_t SPARE_BYTES = 64 * 1024;

}  // namespace

std::size_t kept_bytes(std::string_view form, const std::vector<std::uint8_t>& encoding) {
  // The map's node (its links, the key and the record: about 160 bytes) and the encoding's shared
  // record (its count and the buffer's header: about 40 bytes), with an allocator's header for
  // each of them and of the three buffers; the owner is at most as long as the form.
  constexpr std::size_t ENTRY = 256;
  return ENTRY + 2 * form.size() + encoding.capacity();
}

std::string_view form_owner(std::string_view form) {
  const auto colon = form.find(':');
  return colon == std::string_view::npos ? form : form.substr(0, colon);
}

vossik_core::ui::host::Answer Screens::show(vossik_core::ui::host::ShowRequest request) {
  const auto player = PlayerUuid::from_hex(request.player);
  if (!player || !in_world(*player)) return false;
  translate_editors(request.tree, shared_->material_map());
  vossik_core::proto::ServerMessage message;
  if (request.update) {
    message = server::UpdateDialog{request.form, std::move(request.tree), request.compact};
  } else {
    message = server::ShowDialog{request.form, std::move(request.tree), request.compact};
  }
  // Encoded once: its length is the message's size, and the bytes are what the entry keeps
  // and what the outbox sends.
  Buffer encoding;
  {
    std::lock_guard lock(open_mutex_);
    encoding = std::move(spare_);
  }
  if (!encoding) encoding = std::make_shared<std::vector<std::uint8_t>>();
  encode_dialog(*encoding, message);
  // A buffer left far larger than its encoding (a spare of a larger dialog) is not kept so.
  if (encoding->capacity() > 2 * encoding->size() + 4096) encoding->shrink_to_fit();
  const auto refuse = [&](vossik_core::ui::host::Answer answer) {
    std::lock_guard lock(open_mutex_);
    keep_spare(std::move(encoding));
    return answer;
  };
  // The world's ids may take more bytes than the runtime ids the script side measured; a
  // message past one frame would end the player's connection.
  if (encoding->size() > vossik_core::proto::MAX_MESSAGE) return refuse(false);
  const std::string_view function = request.update ? "update_dialog" : "show_dialog";
  const std::size_t bytes = kept_bytes(request.form, *encoding);
  if (auto room = has_room(*player, request.form, bytes, function, request.player); !room) return refuse(room);

  transport::endpoint::DialogRevision revision = 0;
  {
    std::lock_guard lock(open_mutex_);
    revision = ++last_revision_;
  }
  const transport::endpoint::Offer offer =
      shared_->offer_dialog(*player, request.form, request.update, encoding, revision);
  if (offer.outcome == transport::endpoint::Offer::Outcome::Full) {
    return refuse(vossik_core::ui::host::Answer::refused(
        transport::endpoint::outbox_full_text(function, request.player, offer)));
  }
  // The player left since it was looked up.
  if (offer.outcome == transport::endpoint::Offer::Outcome::Gone) return refuse(false);
  // Queued: no other message's overflow drops a dialog, so the client gets it. The tree it
  // replaces leaves its buffer as the spare for the next show once nothing else holds it.
  {
    std::string owner(form_owner(request.form));
    std::lock_guard lock(open_mutex_);
    Open& open = open_[Key{*player, std::move(request.form)}];
    open_bytes_ = open_bytes_ - open.bytes + bytes;
    open.owner = std::move(owner);
    open.encoding.swap(encoding);
    open.revision = revision;
    open.bytes = bytes;
    keep_spare(std::move(encoding));
  }

  // A dialog with item slots opens with their current contents.
  auto views = shared_->view_updates(*player);
  if (!views.empty()) {
    std::vector<vossik_core::proto::ServerMessage> messages;
    messages.reserve(views.size());
    for (auto& v : views) messages.emplace_back(std::move(v));
    // Refused for the outbox's bytes, they go with the next inventory the client is sent.
    if (shared_->push_entity_messages(*player, std::move(messages))) shared_->mark_inventory_dirty(*player);
  }
  return true;
}

bool Screens::close(std::string_view player, std::string_view form) {
  // An id that does not parse was never recorded and has no outbox.
  const auto uuid = PlayerUuid::from_hex(player);
  if (!uuid) return false;
  bool was_open = false;
  {
    std::lock_guard lock(open_mutex_);
    if (auto node = open_.extract(Key{*uuid, std::string(form)})) {
      open_bytes_ -= node.mapped().bytes;
      was_open = true;
    }
  }
  // Only a dialog on record is on the client's screen: closing any other says nothing, so a
  // mod closing form after made-up form cannot grow a slow player's outbox.
  if (was_open && in_world(*uuid)) shared_->push_entity_messages(*uuid, server::CloseDialog{std::string(form)});
  return was_open;
}

vossik_core::ui::host::Answer Screens::set_hover(std::string_view player,
                                                 std::vector<vossik_core::ui::host::HoverLine> lines) {
  const auto uuid = PlayerUuid::from_hex(player);
  if (!uuid || !in_world(*uuid)) return false;
  const MaterialMap& map = shared_->material_map();
  server::HoverLines message;
  message.lines.reserve(lines.size());
  for (auto& [material, text] : lines) message.lines.emplace_back(client_material(map, material), std::move(text));
  vossik_core::proto::ServerMessage one = std::move(message);
  const transport::endpoint::Offer offer =
      shared_->offer_entity_messages(*uuid, std::span<vossik_core::proto::ServerMessage>(&one, 1));
  if (offer.outcome == transport::endpoint::Offer::Outcome::Full) {
    return vossik_core::ui::host::Answer::refused(transport::endpoint::outbox_full_text("set_hover", player, offer));
  }
  return offer.outcome == transport::endpoint::Offer::Outcome::Queued;
}

std::optional<std::string> Screens::owner_of(const PlayerUuid& player, std::string_view form) const {
  std::lock_guard lock(open_mutex_);
  auto it = open_.find(Key{player, std::string(form)});
  if (it == open_.end()) return std::nullopt;
  return it->second.owner;
}

std::vector<OpenDialog> Screens::open_dialogs(const PlayerUuid& player) const {
  std::vector<OpenDialog> out;
  std::lock_guard lock(open_mutex_);
  for (auto it = open_.lower_bound(Key{player, {}}); it != open_.end() && it->first.first == player; ++it) {
    out.push_back(OpenDialog{it->first.second, it->second.revision, it->second.encoding});
  }
  return out;
}

void Screens::keep_spare(Buffer buffer) {
  // Held by nothing else: the outbox sent it, or never took it. The fence orders what the
  // last other holder read of it before this object writes into it again.
  if (!buffer || buffer.use_count() != 1 || buffer->capacity() > SPARE_BYTES) return;
  std::atomic_thread_fence(std::memory_order_acquire);
  spare_ = std::move(buffer);
}

std::size_t Screens::open_count() const {
  std::lock_guard lock(open_mutex_);
  return open_.size();
}

std::size_t Screens::open_bytes() const {
  std::lock_guard lock(open_mutex_);
  return open_bytes_;
}

bool Screens::in_world(const PlayerUuid& player) const {
  const auto& table = shared_->player_table();
  std::lock_guard lock(table->mutex);
  return table->records.contains(player);
}

vossik_core::ui::host::Answer Screens::has_room(const PlayerUuid& player, const std::string& form, std::size_t bytes,
                                                std::string_view function, std::string_view player_text) {
  // Whether the table fits the entry in all, once it replaces what the dialog holds now.
  const auto fits = [&] {
    const auto it = open_.find(Key{player, form});
    const std::size_t held = it == open_.end() ? 0 : it->second.bytes;
    const bool counted = it != open_.end() || open_.size() < MAX_OPEN_DIALOGS;
    return counted && open_bytes_ - held + bytes <= MAX_OPEN_DIALOG_BYTES;
  };
  {
    std::lock_guard lock(open_mutex_);
    std::size_t of_player = 0;
    std::size_t player_bytes = 0;
    bool recorded = false;
    for (auto it = open_.lower_bound(Key{player, {}}); it != open_.end() && it->first.first == player; ++it) {
      ++of_player;
      if (it->first.second == form) {
        recorded = true;
      } else {
        player_bytes += it->second.bytes;
      }
    }
    if (!recorded && of_player >= MAX_OPEN_DIALOGS_PER_PLAYER) return false;
    if (player_bytes + bytes > MAX_OPEN_DIALOG_BYTES_PER_PLAYER) {
      return vossik_core::ui::host::Answer::refused(
          fmt::format("{}: player {}'s other open dialogs hold {} bytes, and this one of {} bytes would pass their "
                      "limit of {} bytes; nothing was queued",
                      function, player_text, player_bytes, bytes, MAX_OPEN_DIALOG_BYTES_PER_PLAYER));
    }
    if (fits()) return true;
  }
  drop_leavers();
  std::lock_guard lock(open_mutex_);
  return fits();
}

void Screens::drop_leavers() {
  // Entries outlive their player's stay; those of players who left go first. The player table
  // is read apart from the open table, so the two locks are never held together.
  std::set<PlayerUuid> joined;
  {
    const auto& table = shared_->player_table();
    std::lock_guard lock(table->mutex);
    for (const auto& [uuid, sim] : table->records) joined.insert(uuid);
  }
  std::lock_guard lock(open_mutex_);
  for (auto it = open_.begin(); it != open_.end();) {
    if (joined.contains(it->first.first)) {
      ++it;
    } else {
      open_bytes_ -= it->second.bytes;
      it = open_.erase(it);
    }
  }
}

void Screens::forget_player(const PlayerUuid& player) {
  std::lock_guard lock(open_mutex_);
  auto it = open_.lower_bound(Key{player, {}});
  while (it != open_.end() && it->first.first == player) {
    open_bytes_ -= it->second.bytes;
    it = open_.erase(it);
  }
}

}  // namespace vossik_server::handle
