// What the simulation thread, the remote console and the mods' access objects hand to the
// connection tasks, which alone write to connections: messages for every player or for the
// players of one domain, orders to disconnect a player, short notices for one player, and
// each player's outbox of ready messages. Nothing here waits: a full channel overwrites its
// oldest item, and the per-player lists are bounded.
//
// The outbox is the player's bulk traffic: its connection takes from its front only as many
// bytes as its client has room for on a turn, and the rest waits, in order, for later turns,
// so for a slow client it stays full from turn to turn. Its messages are of three kinds, and
// each kind is bounded in its own way, so that what one kind floods in never drops another:
// - entity replication's (`EntitiesAdded`, `EntitiesRemoved`, `EntityDeltas`, `EntityHands`):
//   past 60 waiting, all of them are dropped and the tick resends its entities in full;
// - what only says how something is now (the inventory list, each view's contents, each dialog
//   form's show, update or close, each loop's start or stop, the abilities, the selected slot,
//   the hover lines, the time of day): replaced while it waits rather than queued behind
//   itself, so at most one waits per key (a form: a close and a show after it), and never
//   dropped;
// - passing effects (sounds, flashes, lightning, refused chat, ...): past 64 waiting, new ones
//   are dropped until the client has taken some.
// Over all of them an outbox holds at most 8 MiB of wire bytes: messages that would pass it are
// refused and the ones waiting are kept, so that no mod's flood of large messages can hold a
// player's memory or delay its updates for long. What ends something on the client is never
// refused: a close of a dialog, and a stop of a loop the client may be playing. Each replaces
// what waits for its key or adds a few bytes once per key, and the keys are bounded (the open
// dialogs of a player, at most MAX_LOOPS loops playing, ids of at most 128 bytes), so all of
// them together stay far inside the bound.
//
// A dialog's show or update waits as the bytes it was encoded to once, when the mod made it,
// shared with the open dialog that keeps the same bytes: the heap holds them once, and what
// waits weighs what the byte bound counts, whatever the tree held before it was encoded. The
// connection writes those bytes as they are.
//
// The outbox also keeps what the client of each session was given, for what follows: the
// dialogs it holds open (each with the revision of the tree it holds), the loops it may be
// playing, and how many entity messages it took. A client holds a dialog only once it took a
// show of it, and what it holds decides how a dialog leaves, whichever kind it was offered as:
// as an update of a form it holds (one it was shown and not told closed, even when the mod
// closed it while another connection of the player was current), else as a show. So no client
// is shown a form twice, nor sent an update of a form it does not hold.
//
// An outbox and a player's notices belong to one session of the player, the connection that
// joined last: they start empty with it, only its connection takes from them, and they end
// with it, so nothing queued for one connection reaches another and nothing waits for a
// player who has left.
//
// A replacement takes the waiting message's place, so nothing after it overtakes what it
// replaced: a dialog shown or updated again before it left (the newest tree), a view sent again
// (the newest contents), the inventory list. A close of a form whose show still waits takes the
// show's place.
#pragma once

#include "core/identity.hpp"
#include "core/material.hpp"
#include "core/persist/idmap.hpp"
#include "core/proto/server.hpp"
#include "server/sync/broadcast.hpp"

#include <asio/any_io_executor.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vossik_server::transport::endpoint {

inline constexpr std::size_t BROADCAST_CAPACITY = 1024;
inline constexpr std::size_t KICK_CAPACITY = 64;
inline constexpr std::size_t MAX_NOTICES = 16;
inline constexpr std::size_t MAX_ENTITY_MESSAGES = 60;
inline constexpr std::size_t MAX_PASSING_MESSAGES = 64;
inline constexpr std::size_t MAX_OUTBOX_BYTES = 8 * 1024 * 1024;
// Loops one client may be playing at once; a start of one more is refused.
inline constexpr std::size_t MAX_LOOPS = 256;

// One message for every player (no domain) or for the players of one domain.
struct Broadcast {
  std::optional<std::string> domain;
  vossik_core::proto::ServerMessage message;
};

struct Kick {
  vossik_core::identity::PlayerUuid player;
  std::string reason;
};

// Which tree of a dialog a client holds: the number the dialogs' owner gave the show or update
// that carried it, new for each one (0: a message offered without one).
using DialogRevision = std::uint64_t;

// A dialog's show or update as it was encoded once: the bytes encode_server_message writes for
// it, the first of them its kind (the message's variant index, one byte). Never changed once
// made, and shared by the open dialog that keeps it and the outbox that sends it.
using DialogBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// One message taken from an outbox for a connection to write. A dialog offered as its bytes
// comes as them (`dialog`) with its form in `message`, a ShowDialog or UpdateDialog without a
// tree whose kind is the one the client is sent: the connection writes that kind and the rest
// of the bytes as they are. Any other message is `message` alone.
struct Outgoing {
  vossik_core::proto::ServerMessage message;
  DialogBytes dialog;
};

// The message an Outgoing stands for, a dialog read back from its bytes (for readers that want
// values; a connection writes the bytes).
[[nodiscard]] vossik_core::proto::ServerMessage message_of(Outgoing outgoing);

// What the client of a player's current session will hold of the dialogs once it has taken
// what waits for it, and the bytes its outbox has room for.
struct DialogsHeld {
  std::map<std::string, DialogRevision> forms;
  std::size_t room = 0;
  std::uint64_t session = 0;  // the session whose client this is (0: none)
};

// What an offer to a player's outbox came to.
struct Offer {
  enum class Outcome {
    Queued,
    Emptied,  // past MAX_ENTITY_MESSAGES: the entity messages waiting were dropped, the new ones included
    Dropped,  // past MAX_PASSING_MESSAGES: the new passing effects were dropped
    Full,     // past MAX_OUTBOX_BYTES: the new messages were refused, the waiting ones kept
    Gone,     // the player has no session: nothing was queued
    TooMany,  // a start of a loop past MAX_LOOPS playing: nothing was queued
  };
  Outcome outcome = Outcome::Queued;
  std::size_t held = 0;  // the wire bytes waiting before the offer
  std::size_t size = 0;  // the wire bytes of the messages offered
  // Entity messages the client of the session has taken so far: those before an overflow
  // reached it, the rest were dropped.
  std::uint64_t taken = 0;
};

// What entity replication reads of a player's outbox before an update.
struct EntityOutbox {
  bool emptied = false;   // an overflow dropped entity messages since last asked (cleared)
  bool holds = false;     // entity messages wait
  bool behind = false;    // the last take left messages waiting
  std::uint64_t taken = 0;  // entity messages the session's client has taken
};

// How much of an outbox one turn takes: messages from its front while their wire bytes stay
// within `bytes`; the first one also when it is larger, if `may_exceed` (a message larger than
// any turn's share must still leave some time).
struct Share {
  std::size_t bytes = SIZE_MAX;
  bool may_exceed = true;
};

// The refusal a mod's call answers for a Full offer: "{function}: player ...'s outbox holds
// {held} bytes, and this message of {size} bytes would pass its limit of 8388608 bytes".
[[nodiscard]] std::string outbox_full_text(std::string_view function, std::string_view player, const Offer& offer);

// The id clients know a runtime material by: the world's stored id (chunk blobs carry those);
// 1 ("engine:unknown") for a material the world has no id for.
[[nodiscard]] std::uint16_t client_material(const vossik_core::persist::MaterialMap& map,
                                            vossik_core::material::MaterialId runtime);

class Messages {
 public:
  explicit Messages(vossik_core::persist::MaterialMap material_map);

  [[nodiscard]] const vossik_core::persist::MaterialMap& material_map() const { return material_map_; }

  void broadcast(vossik_core::proto::ServerMessage message);
  void broadcast_in(std::string_view domain, vossik_core::proto::ServerMessage message);
  // While the guard lives, broadcasts wake no waiting connection task; when the last guard
  // ends, each one waiting is woken once for everything sent meanwhile (and every quarter of
  // the channel's capacity before that, so that a long run of items does not leave the tasks
  // behind). A phase of the tick that broadcasts many items holds them, so a crowd's tasks are
  // not woken once an item. Holds and the broadcasts made under them belong to one thread,
  // the simulation thread.
  class HeldBroadcasts {
   public:
    explicit HeldBroadcasts(Messages& messages) : messages_(&messages) {
      messages.holds_.fetch_add(1, std::memory_order_relaxed);
    }
    HeldBroadcasts(const HeldBroadcasts&) = delete;
    HeldBroadcasts& operator=(const HeldBroadcasts&) = delete;
    ~HeldBroadcasts() { messages_->release_hold(); }

   private:
    Messages* messages_;
  };
  [[nodiscard]] HeldBroadcasts hold_broadcasts() { return HeldBroadcasts(*this); }
  // From now on the end of a hold that kept items hands the waking to `executor`: one job
  // there instead of a wake-up of every waiting task on the holding thread. None: the holding
  // thread wakes them again. Clear it before the executor's context stops.
  void wake_through(std::optional<asio::any_io_executor> executor);
  // True when a connection task was listening; not whether the player is connected.
  bool kick(const vossik_core::identity::PlayerUuid& player, std::string reason);
  // Receivers for a connection task, made when it starts.
  sync::Broadcast<Broadcast>::Receiver subscribe_broadcasts() { return broadcasts_.subscribe(); }
  sync::Broadcast<Kick>::Receiver subscribe_kicks() { return kicks_.subscribe(); }

  // Sessions. A player's outbox and notices belong to its current session: a connection takes
  // only its own session's, a session opened starts them empty, and one closed drops them with
  // it unless a later session has taken its place. Once sessions are required, messages and
  // notices for a player without a session are refused, so nothing waits for one who left.
  void require_sessions();
  // `session` becomes the player's current one, its outbox and notices empty.
  void open_outbox(const vossik_core::identity::PlayerUuid& player, std::uint64_t session);
  // What closing a session dropped; nothing when `session` was not the player's current one.
  struct Closed {
    bool current = false;
    std::size_t bytes = 0;     // the wire bytes its outbox held
    std::size_t messages = 0;  // the messages and notices it held
  };
  Closed close_outbox(const vossik_core::identity::PlayerUuid& player, std::uint64_t session);
  // What every outbox holds together, for the log.
  struct Held {
    std::size_t sessions = 0;
    std::size_t outboxes = 0;
    std::size_t bytes = 0;
  };
  [[nodiscard]] Held held_outboxes();

  // Queues a notice for the player; false when 16 already wait, and this one is dropped.
  bool tell(const vossik_core::identity::PlayerUuid& player, std::string text);
  std::vector<std::string> take_notices(const vossik_core::identity::PlayerUuid& player);
  // The same for a connection: nothing unless `session` is the player's current one.
  std::vector<std::string> take_notices(const vossik_core::identity::PlayerUuid& player, std::uint64_t session);

  // Appends the messages to the player's outbox, or puts them in the place of the waiting ones
  // they replace, within the bounds of each kind and of MAX_OUTBOX_BYTES (see above).
  Offer offer_entity_messages(const vossik_core::identity::PlayerUuid& player,
                              std::span<vossik_core::proto::ServerMessage> messages);
  // True when the messages were not all queued: entity messages overflowed and were dropped,
  // the new ones included, passing effects were dropped, or the messages would have passed
  // the byte bound and were refused.
  bool push_entity_messages(const vossik_core::identity::PlayerUuid& player,
                            std::vector<vossik_core::proto::ServerMessage> messages);
  // The same, moving the messages out of `messages`; the caller keeps the buffer.
  bool push_entity_messages(const vossik_core::identity::PlayerUuid& player,
                            std::span<vossik_core::proto::ServerMessage> messages);
  bool push_entity_messages(const vossik_core::identity::PlayerUuid& player, vossik_core::proto::ServerMessage message);
  // Offers the show (an update when `update`) of `form` as the bytes it was encoded to, numbered
  // `revision`, as offer_entity_messages does; it waits as those bytes, shared, never copied.
  // With `session`, only to that session's client: Gone once another session owns the outbox.
  Offer offer_dialog(const vossik_core::identity::PlayerUuid& player, std::string form, bool update,
                     DialogBytes encoding, DialogRevision revision,
                     std::optional<std::uint64_t> session = std::nullopt);
  // Takes the front of the outbox within `share`, in order, as a connection writes it; the rest
  // waits for the next take. Nothing unless `session` is the player's current one.
  std::vector<Outgoing> take_outgoing(const vossik_core::identity::PlayerUuid& player, Share share,
                                      std::uint64_t session);
  // The takes as messages, each dialog read back from its bytes (message_of).
  std::vector<vossik_core::proto::ServerMessage> take_entity_messages(const vossik_core::identity::PlayerUuid& player);
  std::vector<vossik_core::proto::ServerMessage> take_entity_messages(const vossik_core::identity::PlayerUuid& player,
                                                                      Share share);
  std::vector<vossik_core::proto::ServerMessage> take_entity_messages(const vossik_core::identity::PlayerUuid& player,
                                                                      Share share, std::uint64_t session);
  // The wire bytes waiting in the player's outbox.
  [[nodiscard]] std::size_t outbox_bytes(const vossik_core::identity::PlayerUuid& player);
  // True when the player's last take left messages waiting: its client is taking less than
  // the outbox is given, and a producer that can send its state later in one piece (entity
  // replication) holds off until the outbox has caught up.
  [[nodiscard]] bool outbox_behind(const vossik_core::identity::PlayerUuid& player);
  // True when an Inventory message waits in the player's outbox.
  [[nodiscard]] bool holds_inventory(const vossik_core::identity::PlayerUuid& player);
  // True when entity replication's messages wait in the player's outbox: the client has not
  // taken every update sent to it yet.
  [[nodiscard]] bool holds_entity_messages(const vossik_core::identity::PlayerUuid& player);
  // True, once, after an overflow dropped entity messages that waited in the player's outbox.
  bool take_outbox_emptied(const vossik_core::identity::PlayerUuid& player);
  // The four reads above in one; the emptied mark is taken.
  EntityOutbox entity_outbox(const vossik_core::identity::PlayerUuid& player);
  // The dialog forms the client of the player's current session took a show of and no close
  // since, each with the revision of the tree it took last, in order.
  [[nodiscard]] std::map<std::string, DialogRevision> forms_given(const vossik_core::identity::PlayerUuid& player);
  // The forms given, with what waits in the outbox applied in order, and the outbox's room.
  [[nodiscard]] DialogsHeld dialogs_held(const vossik_core::identity::PlayerUuid& player);
  // Drops the player's outbox and notices and ends its session, whichever it is.
  void forget_outbox(const vossik_core::identity::PlayerUuid& player);

 private:
  void send(std::optional<std::string> domain, vossik_core::proto::ServerMessage message);
  // offer_entity_messages with each message's wire bytes measured, and the revision of every
  // dialog show or update among them; with `session`, only while that session is the player's.
  // `dialog`: the bytes of the one message offered, a dialog's show or update without its tree.
  Offer offer_sized(const vossik_core::identity::PlayerUuid& player,
                    std::span<vossik_core::proto::ServerMessage> messages, std::span<const std::size_t> sizes,
                    DialogRevision revision, std::optional<std::uint64_t> session = std::nullopt,
                    DialogBytes dialog = {});
  // Takes the front of the player's outbox within `share`; entity_mutex_ is held.
  std::vector<Outgoing> take_locked(const vossik_core::identity::PlayerUuid& player, Share share,
                                    std::uint64_t session);
  // The player's current session; 0 for one without (entity_mutex_ held).
  [[nodiscard]] std::uint64_t session_of(const vossik_core::identity::PlayerUuid& player) const;

  vossik_core::persist::MaterialMap material_map_;
  // Ends a hold; the last one wakes the waiting if anything was sent meanwhile.
  void release_hold();
  // Wakes the waiting through the waker, or on this thread without one.
  void wake_waiting();

  sync::Broadcast<Broadcast> broadcasts_{BROADCAST_CAPACITY};
  std::atomic<int> holds_{0};
  std::atomic<bool> held_items_{false};  // something was sent while held
  std::size_t held_since_wake_ = 0;      // items sent while held since the last wake
  std::mutex waker_mutex_;
  std::optional<asio::any_io_executor> waker_;
  sync::Broadcast<Kick> kicks_{KICK_CAPACITY};
  // Taken after entity_mutex_ where both are needed.
  std::mutex notices_mutex_;
  std::map<vossik_core::identity::PlayerUuid, std::vector<std::string>> notices_;
  // Under entity_mutex_: each player's current session, and whether a player needs one.
  std::map<vossik_core::identity::PlayerUuid, std::uint64_t> sessions_;
  bool sessions_required_ = false;
  // One message waiting: a dialog offered as its bytes waits as them, its form in `message`.
  struct Waiting {
    vossik_core::proto::ServerMessage message;
    std::size_t size = 0;  // its wire bytes
    DialogBytes dialog;
  };
  struct Outbox {
    std::deque<Waiting> messages;
    std::size_t bytes = 0;     // the sum of their wire bytes
    std::size_t entities = 0;  // entity replication's messages among them
    std::size_t passing = 0;   // passing effects among them
    bool behind = false;       // the last take left messages waiting
    bool emptied = false;      // an overflow dropped waiting entity messages since last asked
    // The revision of each form's show or update waiting (at most one waits per form).
    std::map<std::string, DialogRevision> revisions;
  };
  std::mutex entity_mutex_;
  std::map<vossik_core::identity::PlayerUuid, Outbox> entity_messages_;
  // What the client of one session was given: the forms it took a show of and no close since,
  // with the revision of the tree it took last, and the loops started for it and not stopped
  // since.
  struct Given {
    std::map<std::string, DialogRevision> forms;
    std::set<std::string> loops;
  };
  // Per player, under entity_mutex_: the entity messages the current session's client took,
  // and what each live session's client was given.
  struct Client {
    std::uint64_t entity_taken = 0;
    std::map<std::uint64_t, Given> sessions;
  };
  std::map<vossik_core::identity::PlayerUuid, Client> clients_;
};

}  // namespace vossik_server::transport::endpoint
