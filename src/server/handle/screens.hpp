// The server's side of the scripts' dialog functions. Each request becomes a message queued
// in the player's outbox of the shared transport state, which the player's connection task
// sends on its next turn. Only a player in the world (with a record in the player table) has
// an outbox: a request for any other id queues nothing, so no outbox is made for an id that
// belongs to no player. Screens also keeps
// the table of open dialogs, (player, form) to the mod that owns the form, from which the
// tick hands a dialog's events to that mod only. The player is keyed by the parsed id, so a
// mod may name a player in small or capital hexadecimal digits and the dialog's events, its
// close and the player's leave all find the same entry. Built once when the simulation thread
// starts, installed in the script host and shared with the tick; called on that thread.
//
// Each open dialog keeps its last show or update as it was encoded to be sent, and the
// revision the outbox knows it by, so that a client that takes a player's place (an older
// connection whose newer one ended, or a newer connection) can be given the dialogs it lacks.
// The encoding is made once, at the show, and is what the entry weighs: it is kept as the bytes
// it is, so the bounds on what the entries hold, per player and in all, bound the memory they
// take. The outbox sends the same bytes, shared rather than copied: a dialog waiting for a
// client is held once, and counted twice, by the entry (its buffer's capacity, within the
// bounds here) and by the outbox (its wire bytes, within the outbox's byte bound), so each
// bound caps what it counts and together they count at least what the heap holds for it.
//
// Material ids in the messages are the world's: runtime ids are translated through the
// shared state's material table, 1 standing for a material the world has no id for.
#pragma once

#include "core/proto/server.hpp"
#include "core/ui/host.hpp"
#include "server/transport/endpoint/shared.hpp"

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vossik_server::handle {

// Open dialogs recorded for one player id; a show past it records nothing and answers false.
inline constexpr std::size_t MAX_OPEN_DIALOGS_PER_PLAYER = 256;
// Open dialogs recorded in all. When the table is full, the entries of players who are not
// in the world (without a record in the player table) are dropped before a new one is refused.
inline constexpr std::size_t MAX_OPEN_DIALOGS = 16384;
// The bytes the trees of one player's open dialogs may hold; a show past it is refused with
// the reason.
inline constexpr std::size_t MAX_OPEN_DIALOG_BYTES_PER_PLAYER = 8 * 1024 * 1024;
// The bytes the trees of all open dialogs may hold; past it, the entries of players who are
// not in the world are dropped before a new tree is refused.
inline constexpr std::size_t MAX_OPEN_DIALOG_BYTES = 256 * 1024 * 1024;

// What keeping an open dialog's entry costs: the bytes of its encoding, of its form id and
// owner, and of the entry's own record.
[[nodiscard]] std::size_t kept_bytes(std::string_view form, const std::vector<std::uint8_t>& encoding);

// One dialog open for a player: its form, the revision of its current tree, and the show or
// update that carried it as it was encoded (its wire bytes), shared.
struct OpenDialog {
  std::string form;
  transport::endpoint::DialogRevision revision = 0;
  transport::endpoint::DialogBytes encoding;
};

// The mod that owns a form: the form id up to its first ':', or the whole id without one.
[[nodiscard]] std::string_view form_owner(std::string_view form);

class Screens final : public vossik_core::ui::host::Access {
 public:
  explicit Screens(std::shared_ptr<transport::endpoint::Shared> shared) : shared_(std::move(shared)) {}

  // Queues ShowDialog (UpdateDialog when `update` is set), records the dialog as open when
  // the outbox took it, then queues the player's inventory views. False for a player id that
  // is not 64 hexadecimal digits or no player in the world, an outbox that overflowed, or a
  // full table; false, queuing and recording nothing, for a message longer than one frame;
  // false with the reason when the message would take the outbox past its byte bound.
  vossik_core::ui::host::Answer show(vossik_core::ui::host::ShowRequest request) override;
  // Forgets the dialog and queues CloseDialog for a player in the world, recorded or not.
  // Answers whether the dialog was recorded.
  bool close(std::string_view player, std::string_view form) override;
  // Queues HoverLines with every line, in order. False for an invalid player id, no player
  // in the world, or an overflowed outbox; false with the reason past the byte bound.
  vossik_core::ui::host::Answer set_hover(std::string_view player,
                                          std::vector<vossik_core::ui::host::HoverLine> lines) override;

  // The mod owning the dialog recorded for the player.
  [[nodiscard]] std::optional<std::string> owner_of(const vossik_core::identity::PlayerUuid& player,
                                                    std::string_view form) const;
  // Every dialog recorded for the player, by form.
  [[nodiscard]] std::vector<OpenDialog> open_dialogs(const vossik_core::identity::PlayerUuid& player) const;
  [[nodiscard]] std::size_t open_count() const;
  // The bytes the recorded trees hold, in all.
  [[nodiscard]] std::size_t open_bytes() const;
  // Forgets every dialog recorded for the player, sending nothing.
  void forget_player(const vossik_core::identity::PlayerUuid& player);

 private:
  using Key = std::pair<vossik_core::identity::PlayerUuid, std::string>;  // player, form id

  // Whether the player is in the world now.
  [[nodiscard]] bool in_world(const vossik_core::identity::PlayerUuid& player) const;
  // An encoding this object made and may write into again once nothing else holds it.
  using Buffer = std::shared_ptr<std::vector<std::uint8_t>>;
  // One open dialog: the mod that owns it, and its last show or update as it was encoded.
  struct Open {
    std::string owner;
    Buffer encoding;
    transport::endpoint::DialogRevision revision = 0;
    std::size_t bytes = 0;  // kept_bytes of the entry
  };
  // Whether a tree of `bytes` may be recorded for the dialog, in place of the one recorded
  // already; makes room by dropping the entries of players who left when the table is full.
  // The reason for the mod when the player's own trees would pass their bound.
  vossik_core::ui::host::Answer has_room(const vossik_core::identity::PlayerUuid& player, const std::string& form,
                                         std::size_t bytes, std::string_view function, std::string_view player_text);
  // Drops the entries of players who are not in the world; open_mutex_ is not held.
  void drop_leavers();
  // Keeps `buffer` as the spare when nothing else holds it and it is small; open_mutex_ is held.
  void keep_spare(Buffer buffer);

  std::shared_ptr<transport::endpoint::Shared> shared_;
  mutable std::mutex open_mutex_;
  std::map<Key, Open> open_;
  std::size_t open_bytes_ = 0;  // the sum of the entries' bytes, under open_mutex_
  transport::endpoint::DialogRevision last_revision_ = 0;  // under open_mutex_
  // The buffer of the last tree replaced once the outbox had sent it, for the next show to
  // encode into (under open_mutex_).
  Buffer spare_;
};

}  // namespace vossik_server::handle
