// The joined players: their display names, the count of live connections, and the player
// table of per-player simulation records that the tick changes in place. A connection task
// holds a PlayerSlot while its player is in the world; releasing the last slot of a player
// removes its name and record. Every method takes one lock at a time and holds it briefly;
// when two are needed the player table comes first (callers may hold it while calling other
// parts of the shared state, never the reverse). Only the claims, releases, additions and
// removals of players hold one more, the sessions' lock, through the whole of each and before
// any other, so that the end of one session and the start of the next never interleave; and
// they open and close a session's outbox while holding the player table, together with the
// record's session, so that the tick, which holds the table through its entity phase, never
// sees a record follow one session while its outbox belongs to another. A player without a
// record gets the empty answer, never an error.
#pragma once

#include "core/coords.hpp"
#include "core/dig/dig.hpp"
#include "core/dig/drops.hpp"
#include "core/identity.hpp"
#include "core/phys.hpp"
#include "core/phys/input.hpp"
#include "core/proto/records.hpp"
#include "core/proto/server.hpp"
#include "server/mount/ride.hpp"
#include "server/sim/control.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vossik_server::transport::endpoint {

using Vec3 = std::array<float, 3>;

// The body box and eye of a player, in cells from the feet.
inline constexpr float BODY_HALF_WIDTH = 0.9F;
inline constexpr float BODY_HEIGHT = 5.4F;
inline constexpr float EYE_HEIGHT = 4.86F;

// What mods allow a player's body to do.
struct Abilities {
  bool fly = false;
  bool operator_fly = false;
  float speed = 1;
  bool sprint = true;
  bool wind_sky = false;
  float gravity = 1;
};

// The look as a client sends it and the record keeps it: yaw in turns in the low 32 bits,
// pitch in turns in the high 32 bits, each an f32.
[[nodiscard]] std::array<float, 2> unpack_look(std::uint64_t look);

// The ride as the player's state tells its client: mount, chunk, local, velocity, jump
// cooldown and on_ground, collider, then the seat and the mount's speed.
[[nodiscard]] std::optional<vossik_core::proto::Riding> wire_riding(const std::optional<mount::Ride>& ride);

// One joined player's simulation record.
struct PlayerSim {
  std::string domain = "overworld";
  // What the player rides; none while it rides nothing.
  std::optional<mount::Ride> riding;
  vossik_core::phys::input::InputQueue inputs;
  // The look of the highest-numbered input offered so far, as the client sent it, and its number.
  std::uint64_t look = 0;
  std::uint64_t look_seq = 0;
  Vec3 position{};  // the feet, in cells from the origin of `chunk`
  Vec3 velocity{};
  // The body's jump cooldown ([0]) and whether it stood on something at its last step ([1]).
  std::array<std::uint8_t, 2> flags{};
  // Cells fallen since the body last stood, for fall damage.
  float fallen = 0;
  // The fall of a landing made at the last step, in blocks; 0 on every other tick.
  float landing_fall = 0;
  // How deep the body stands in fluid, 0 to 1.
  float submersion = 0;
  // What the body is doing as others see it: 0 idle, 1 walking, 2 running, 3 busy, 5 sneaking.
  std::uint8_t motion_state = 0;
  // The block the body was last counted in; none for a new player and after a domain transfer.
  std::optional<vossik_core::coords::BlockPos> last_block;
  // The tick of the player's last punch that reached its target; 0 for none.
  std::uint64_t punch_stamp = 0;
  std::optional<Abilities> abilities;
  // The client holds the current abilities; cleared by a change, so that the tick sends them.
  bool abilities_sent = true;
  // The session whose connection the player's updates go to, and every live session of the
  // player, oldest first: the tick follows what each one's client holds, so that an older
  // connection taking over again is told what changed meanwhile. 0 and none for a record no
  // connection holds.
  std::uint64_t session = 0;
  std::vector<std::uint64_t> sessions;
  // An older connection took over again when a newer one ended; the tick tells its client what
  // it missed and clears this.
  bool resumed = false;
  // The client of its session may lack dialogs open for the player: a connection that claimed
  // the player (a newer one beside another, or one back before the tick saw it leave), or one
  // whose dialogs did not all fit its outbox at a takeover. The tick gives them, and nothing
  // else, and clears this.
  bool dialogs_owed = false;
  // The same, for the entity tracker: its client's outbox was emptied, perhaps before the tick
  // ever saw the newer session, so the tick sends its view afresh and clears this.
  bool view_resumed = false;
  vossik_core::coords::ChunkPos chunk;

  [[nodiscard]] std::uint8_t jump_cooldown() const { return flags[0]; }
  [[nodiscard]] bool on_ground() const { return flags[1] != 0; }
  void set_jump_cooldown(std::uint8_t ticks) { flags[0] = ticks; }
  void set_on_ground(bool on) { flags[1] = on ? 1 : 0; }
  // The body as one physics step reads and writes it.
  [[nodiscard]] vossik_core::phys::BodyState body() const { return {position, velocity, flags[0], flags[1] != 0}; }
  void set_body(const vossik_core::phys::BodyState& body) {
    position = body.pos;
    velocity = body.velocity;
    flags = {body.jump_cooldown, static_cast<std::uint8_t>(body.on_ground ? 1 : 0)};
  }
  // The look's yaw and pitch in turns.
  [[nodiscard]] std::array<float, 2> look_turns() const { return unpack_look(look); }
  // The dig in progress, what it has paid so far, and the tool the player selected.
  std::optional<vossik_core::dig::Dig> dig;
  vossik_core::dig::drops::Yield dig_yield;
  std::optional<std::string> selected_tool;
};

// The player table. The tick locks it directly for physics, joins, leaves and transfers.
struct PlayerTable {
  std::mutex mutex;
  std::map<vossik_core::identity::PlayerUuid, PlayerSim> records;
};

struct PlayerAim {
  std::uint64_t look = 0;
  vossik_core::coords::ChunkPos chunk;
  Vec3 feet{};
  Vec3 eye{};
};
struct PlayerEye {
  vossik_core::coords::ChunkPos chunk;
  Vec3 eye{};
};
// A player's domain and the chunk its position is relative to.
struct PlayerPlace {
  std::string domain;
  vossik_core::coords::ChunkPos chunk;
};
// Minimum x, y, z then maximum x, y, z, in cells from the origin of `chunk`.
struct BodyBox {
  vossik_core::coords::ChunkPos chunk;
  std::array<float, 6> box{};
};

class Players {
 public:
  Players(std::set<vossik_core::identity::PlayerUuid> operators, std::shared_ptr<sim::Control> control,
          std::uint32_t max_players);
  Players(const Players&) = delete;
  Players& operator=(const Players&) = delete;
  virtual ~Players() = default;

  [[nodiscard]] const std::set<vossik_core::identity::PlayerUuid>& operators() const { return operators_; }
  [[nodiscard]] const std::shared_ptr<sim::Control>& control() const { return control_; }
  [[nodiscard]] std::uint32_t max_players() const { return max_players_; }
  // The world spawn: always (0, 1, 0).
  [[nodiscard]] vossik_core::coords::BlockPos spawn() const { return {0, 1, 0}; }
  // Live player slots.
  [[nodiscard]] std::uint32_t online() const { return online_.load(); }
  [[nodiscard]] const std::shared_ptr<PlayerTable>& player_table() const { return table_; }

  // A fresh record at `spawn`, replacing any record of the player; unless a connection holds
  // the player, a new session begins with it.
  void add_player(const vossik_core::identity::PlayerUuid& player, vossik_core::coords::BlockPos spawn);
  // Removes the player's record, then forgets what was left waiting for it and ends its session.
  void remove_player(const vossik_core::identity::PlayerUuid& player);

  [[nodiscard]] std::size_t player_count() const;
  [[nodiscard]] std::size_t players_in(std::string_view domain) const;
  // Every joined player and its name, in key order.
  [[nodiscard]] std::vector<std::pair<vossik_core::identity::PlayerUuid, std::string>> online_players() const;
  [[nodiscard]] bool is_online(const vossik_core::identity::PlayerUuid& player) const;
  // The player's name; none for a player without one.
  [[nodiscard]] std::optional<std::string> name_of(const vossik_core::identity::PlayerUuid& player) const;
  [[nodiscard]] std::optional<PlayerAim> player_aim(const vossik_core::identity::PlayerUuid& player) const;
  [[nodiscard]] std::optional<PlayerEye> player_eye(const vossik_core::identity::PlayerUuid& player) const;
  [[nodiscard]] std::optional<vossik_core::coords::ChunkPos> player_chunk(
      const vossik_core::identity::PlayerUuid& player) const;
  [[nodiscard]] std::optional<PlayerPlace> player_place(const vossik_core::identity::PlayerUuid& player) const;
  [[nodiscard]] std::optional<vossik_core::proto::server::PlayerState> player_state(
      const vossik_core::identity::PlayerUuid& player) const;
  // "overworld" for a player without a record.
  [[nodiscard]] std::string player_domain(const vossik_core::identity::PlayerUuid& player) const;
  [[nodiscard]] std::vector<PlayerPlace> player_centres() const;
  [[nodiscard]] std::vector<BodyBox> body_boxes() const;
  // The same for the players in `domain` only.
  [[nodiscard]] std::vector<BodyBox> body_boxes_in(std::string_view domain) const;
  [[nodiscard]] bool may_fly(const vossik_core::identity::PlayerUuid& player) const;
  // Keeps the look of the newest input and offers the input to the player's queue; false when
  // the queue refused it or the player has no record.
  bool queue_input(const vossik_core::identity::PlayerUuid& player, std::uint64_t seq,
                   const vossik_core::phys::Intent& intent, std::uint64_t look);

 protected:
  // Forgets what mods left waiting for a player who holds no slot any more (its HUD values,
  // weather, bursts and badges), each part under its own lock, one after the other. Called
  // with only the sessions' lock held: by remove_player, by the last release of a player, and
  // by the first claim of a player who holds no slot, so nothing stored after a player left
  // reaches its next connection.
  virtual void forget_leftovers(const vossik_core::identity::PlayerUuid& player) { (void)player; }
  // A session of the player begins (a claim, or a connection's older session that takes over
  // again when a newer one ends first): what waits for the player belongs to it from now on.
  // This and close_session are called with the sessions' lock and the player table held, and
  // take only locks that come after the table.
  virtual void open_session(const vossik_core::identity::PlayerUuid& player, std::uint64_t session, bool resumed) {
    (void)player;
    (void)session;
    (void)resumed;
  }
  // The session ended; what waits for it ends with it unless a later session took its place.
  virtual void close_session(const vossik_core::identity::PlayerUuid& player, std::uint64_t session) {
    (void)player;
    (void)session;
  }

 private:
  friend class PlayerSlot;
  [[nodiscard]] PlayerSim fresh_record(vossik_core::coords::BlockPos spawn) const;
  // The new session's number; none when the server is full.
  std::optional<std::uint64_t> claim_slot(const vossik_core::identity::PlayerUuid& player, std::string name);
  void release_slot(const vossik_core::identity::PlayerUuid& player, std::uint64_t session);

  const std::set<vossik_core::identity::PlayerUuid> operators_;
  const std::shared_ptr<sim::Control> control_;
  const std::uint32_t max_players_;
  std::atomic<std::uint32_t> online_{0};
  std::shared_ptr<PlayerTable> table_ = std::make_shared<PlayerTable>();
  mutable std::mutex names_mutex_;
  std::map<vossik_core::identity::PlayerUuid, std::string> names_;
  // The live sessions of each player, oldest first, under names_mutex_.
  std::map<vossik_core::identity::PlayerUuid, std::vector<std::uint64_t>> slots_;
  // Held through each claim, release, addition and removal whole, taken before any other
  // lock: a release's forgetting never lands after a later claim of the same player.
  std::mutex sessions_mutex_;
  std::uint64_t last_session_ = 0;  // under sessions_mutex_
};

// A connection's registration of its joined player. Releasing it (dropping it) uncounts the
// connection; the last slot of a player also removes its name and record.
class PlayerSlot {
 public:
  // None when the server is full (`online` already at `max_players`); nothing is registered then.
  static std::optional<PlayerSlot> claim(std::shared_ptr<Players> shared, vossik_core::identity::PlayerUuid player,
                                         std::string name);
  PlayerSlot(PlayerSlot&& other) noexcept = default;
  PlayerSlot& operator=(PlayerSlot&& other) noexcept;
  PlayerSlot(const PlayerSlot&) = delete;
  PlayerSlot& operator=(const PlayerSlot&) = delete;
  ~PlayerSlot() { release(); }

  [[nodiscard]] const vossik_core::identity::PlayerUuid& player() const { return player_; }
  // The session this connection serves: it takes only what waits for this one.
  [[nodiscard]] std::uint64_t session() const { return session_; }
  void release();

 private:
  PlayerSlot(std::shared_ptr<Players> shared, vossik_core::identity::PlayerUuid player, std::uint64_t session)
      : shared_(std::move(shared)), player_(player), session_(session) {}
  std::shared_ptr<Players> shared_;
  vossik_core::identity::PlayerUuid player_;
  std::uint64_t session_ = 0;
};

}  // namespace vossik_server::transport::endpoint
