/*
 * Keeps the server's table of players: each one's simulation record in a shared table, and, under
 * a separate lock, its name and the ids of its live sessions. A connection enters through
 * PlayerSlot::claim, which reserves a place against max_players_ and opens a new session that
 * takes over the record. Releasing a slot hands the record back to the next-newest session or, for
 * the last one, drops the name, the record and the leftovers. add_player and remove_player change
 * the record without touching the place count. The shown methods take locks in the order
 * sessions_mutex_, table mutex, names_mutex_, and each read helper takes one lock and returns a
 * copy.
 */
#include "server/transport/endpoint/players.hpp"

#include <bit>

namespace vossik_server::transport::endpoint {

using vossik_core::identity::PlayerUuid;

Players::Players(std::set<PlayerUuid> operators, std::shared_ptr<sim::Control> control, std::uint32_t max_players)
    : operators_(std::move(operators)), control_(std::move(control)), max_players_(max_players) {}

PlayerSim Players::fresh_record(vossik_core::coords::BlockPos spawn) const {
  // With no control the input queue starts at tick 0.
  const std::uint64_t now = control_ ? control_->tick.load() : 0;
  PlayerSim sim;
  sim.inputs = vossik_core::phys::input::InputQueue(now);
  // The client learns its abilities from the tick's next script phase.
  sim.abilities_sent = false;
  // The arithmetic shift rounds down for negative coordinates as well: spawn.x = -1 gives chunk -1
  // and local 15, so x = 15 * 3 + 1.5 = 46.5; spawn.x = 17 gives chunk 1 and x = 4.5.
  sim.chunk = {spawn.x >> 4, spawn.y >> 4, spawn.z >> 4};
  // The middle of the spawn block's floor.
  sim.position = {static_cast<float>((spawn.x & 15) * 3) + 1.5F, static_cast<float>((spawn.y & 15) * 3),
                  static_cast<float>((spawn.z & 15) * 3) + 1.5F};
  return sim;
}

void Players::add_player(const PlayerUuid& player, vossik_core::coords::BlockPos spawn) {
  PlayerSim sim = fresh_record(spawn);
  std::lock_guard sessions(sessions_mutex_);
  std::lock_guard lock(table_->mutex);
  // A player whose slot is already held keeps its newest session and full session list, and no
  // session is opened for it.
  bool held = false;
  {
    std::lock_guard names_lock(names_mutex_);
    if (const auto it = slots_.find(player); it != slots_.end()) {
      held = true;
      sim.session = it->second.back();
      sim.sessions = it->second;
    } else {
      // This equals the ++last_session_ below, because sessions_mutex_ is held from here until
      // that increment.
      sim.session = last_session_ + 1;
      sim.sessions = {sim.session};
    }
  }
  // Any earlier record of the player is replaced, so its position and inputs start over from the
  // spawn.
  table_->records.insert_or_assign(player, std::move(sim));
  if (!held) open_session(player, ++last_session_, false);
}

void Players::remove_player(const PlayerUuid& player) {
  std::lock_guard sessions(sessions_mutex_);
  {
    std::lock_guard lock(table_->mutex);
    // Only the record goes. The name, the slot list and the online_ count stay as they are.
    table_->records.erase(player);
  }
  forget_leftovers(player);
}

std::optional<std::uint64_t> Players::claim_slot(const PlayerUuid& player, std::string name) {
  // Taken only while there is room, in one step, so logins racing for the last place
  // cannot both get it.
  std::uint32_t count = online_.load();
  // On a failed exchange compare_exchange_weak reloads count, so the room check is repeated
  // against the current value before retrying.
  do {
    if (count >= max_players_) return std::nullopt;
  } while (!online_.compare_exchange_weak(count, count + 1));
  std::lock_guard sessions(sessions_mutex_);
  bool holds_slot = false;
  {
    std::lock_guard names_lock(names_mutex_);
    holds_slot = slots_.contains(player);
  }
  // Leftovers of an earlier visit are cleared only when no session of this player is live, so a
  // second connection leaves the first one's alone.
  if (!holds_slot) forget_leftovers(player);
  PlayerSim sim = fresh_record(spawn());
  // A new connection starts from an empty outbox, even beside an older one of the same
  // player, whose record it replaces. The outbox changes hands under the player table, with
  // the record: the tick holds the table through its entity phase, so it never queues one
  // session's updates into the outbox of another.
  const std::uint64_t session = ++last_session_;
  sim.session = session;
  // The dialogs open for the player go to its new client as they go to one taking over.
  sim.dialogs_owed = true;
  std::lock_guard table_lock(table_->mutex);
  open_session(player, session, false);
  {
    std::lock_guard names_lock(names_mutex_);
    names_.insert_or_assign(player, std::move(name));
    // Session ids only grow, so the back of this list is always the newest live session.
    slots_[player].push_back(session);
    sim.sessions = slots_[player];
  }
  table_->records.insert_or_assign(player, std::move(sim));
  return session;
}

void Players::release_slot(const PlayerUuid& player, std::uint64_t session) {
  std::lock_guard sessions(sessions_mutex_);
  // The count drops even when the player or session is not found, matching the one increment of a
  // successful claim.
  online_.fetch_sub(1);
  bool last = false;
  {
    // The name and the record go together, so a claim racing this release either keeps both
    // or finds neither. The outbox changes hands under the same lock as the record's session,
    // for the same reason as in a claim.
    std::lock_guard table_lock(table_->mutex);
    std::optional<std::uint64_t> back_to;  // an older session that takes over again
    {
      std::lock_guard names_lock(names_mutex_);
      auto it = slots_.find(player);
      if (it != slots_.end()) {
        std::vector<std::uint64_t>& live = it->second;
        // Only releasing the newest session hands the record back. For example, with live sessions
        // {3, 5}, releasing 5 hands it back to 3, while releasing 3 leaves 5 in charge and only
        // shrinks the list.
        const bool newest = !live.empty() && live.back() == session;
        std::erase(live, session);
        if (live.empty()) {
          slots_.erase(it);
          names_.erase(player);
          last = true;
        } else {
          if (newest) back_to = live.back();
          if (auto record = table_->records.find(player); record != table_->records.end()) {
            record->second.sessions = live;
          }
        }
      }
    }
    // The record is dropped only with the last session, so a later claim never finds a name
    // without a record.
    if (last) table_->records.erase(player);
    // The session is closed even if the player had no slot list.
    close_session(player, session);
    if (back_to) {
      // The older connection's client was told nothing since the newer one came: its
      // entities, abilities and what changed meanwhile go to it afresh, from the tick that
      // next sees its session own the outbox.
      open_session(player, *back_to, true);
      if (auto record = table_->records.find(player); record != table_->records.end()) {
        record->second.session = *back_to;
        record->second.resumed = true;
        record->second.view_resumed = true;
        record->second.abilities_sent = false;
      }
    }
  }
  if (last) forget_leftovers(player);
}

std::size_t Players::player_count() const {
  std::lock_guard lock(table_->mutex);
  // This counts records, which add_player can create without claiming a place, so it may differ
  // from online_.
  return table_->records.size();
}

std::size_t Players::players_in(std::string_view domain) const {
  std::lock_guard lock(table_->mutex);
  std::size_t n = 0;
  for (const auto& [uuid, sim] : table_->records) n += sim.domain == domain ? 1 : 0;
  return n;
}

std::vector<std::pair<PlayerUuid, std::string>> Players::online_players() const {
  std::lock_guard lock(names_mutex_);
  // The result is a snapshot of names_ taken under its lock, in the map's own order.
  return {names_.begin(), names_.end()};
}

std::optional<std::string> Players::name_of(const PlayerUuid& player) const {
  std::lock_guard lock(names_mutex_);
  auto it = names_.find(player);
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

bool Players::is_online(const PlayerUuid& player) const {
  std::lock_guard lock(names_mutex_);
  return names_.contains(player);
}

namespace {
Vec3 eye_of(const Vec3& feet) { return {feet[0], feet[1] + EYE_HEIGHT, feet[2]}; }
}  // namespace

std::optional<PlayerAim> Players::player_aim(const PlayerUuid& player) const {
  std::lock_guard lock(table_->mutex);
  auto it = table_->records.find(player);
  if (it == table_->records.end()) return std::nullopt;
  const PlayerSim& s = it->second;
  return PlayerAim{s.look, s.chunk, s.position, eye_of(s.position)};
}

std::optional<PlayerEye> Players::player_eye(const PlayerUuid& player) const {
  std::lock_guard lock(table_->mutex);
  auto it = table_->records.find(player);
  if (it == table_->records.end()) return std::nullopt;
  return PlayerEye{it->second.chunk, eye_of(it->second.position)};
}

std::optional<vossik_core::coords::ChunkPos> Players::player_chunk(const PlayerUuid& player) const {
  std::lock_guard lock(table_->mutex);
  auto it = table_->records.find(player);
  if (it == table_->records.end()) return std::nullopt;
  return it->second.chunk;
}

std::optional<PlayerPlace> Players::player_place(const PlayerUuid& player) const {
  std::lock_guard lock(table_->mutex);
  auto it = table_->records.find(player);
  if (it == table_->records.end()) return std::nullopt;
  return PlayerPlace{it->second.domain, it->second.chunk};
}

std::array<float, 2> unpack_look(std::uint64_t look) {
  // The low 32 bits become the first float and the high 32 bits the second.
  return {std::bit_cast<float>(static_cast<std::uint32_t>(look)),
          std::bit_cast<float>(static_cast<std::uint32_t>(look >> 32))};
}

std::optional<vossik_core::proto::Riding> wire_riding(const std::optional<mount::Ride>& ride) {
  if (!ride) return std::nullopt;
  return vossik_core::proto::Riding{ride->mount.value,
                                    ride->chunk,
                                    ride->local,
                                    ride->velocity,
                                    {ride->jump_cooldown, static_cast<std::uint8_t>(ride->on_ground ? 1 : 0)},
                                    {ride->collider.width, ride->collider.height},
                                    {ride->seat[0], ride->seat[1], ride->seat[2], ride->speed}};
}

std::optional<vossik_core::proto::server::PlayerState> Players::player_state(const PlayerUuid& player) const {
  std::lock_guard lock(table_->mutex);
  auto it = table_->records.find(player);
  if (it == table_->records.end()) return std::nullopt;
  const PlayerSim& s = it->second;
  return vossik_core::proto::server::PlayerState{s.inputs.last_taken(), s.chunk, s.position, s.velocity, s.flags,
                                                 wire_riding(s.riding)};
}

std::string Players::player_domain(const PlayerUuid& player) const {
  std::lock_guard lock(table_->mutex);
  auto it = table_->records.find(player);
  // A player without a record is reported in "overworld".
  return it == table_->records.end() ? std::string("overworld") : it->second.domain;
}

std::vector<PlayerPlace> Players::player_centres() const {
  std::lock_guard lock(table_->mutex);
  std::vector<PlayerPlace> out;
  out.reserve(table_->records.size());
  for (const auto& [uuid, sim] : table_->records) out.push_back({sim.domain, sim.chunk});
  return out;
}

std::vector<BodyBox> Players::body_boxes() const {
  std::lock_guard lock(table_->mutex);
  std::vector<BodyBox> out;
  out.reserve(table_->records.size());
  for (const auto& [uuid, sim] : table_->records) {
    const auto& [x, y, z] = sim.position;
    // The box spans BODY_HALF_WIDTH either side of the feet in x and z, and BODY_HEIGHT upward
    // from them, in the coordinates of the player's chunk.
    out.push_back(
        {sim.chunk,
         {x - BODY_HALF_WIDTH, y, z - BODY_HALF_WIDTH, x + BODY_HALF_WIDTH, y + BODY_HEIGHT, z + BODY_HALF_WIDTH}});
  }
  return out;
}

std::vector<BodyBox> Players::body_boxes_in(std::string_view domain) const {
  std::lock_guard lock(table_->mutex);
  std::vector<BodyBox> out;
  for (const auto& [uuid, sim] : table_->records) {
    if (sim.domain != domain) continue;
    const auto& [x, y, z] = sim.position;
    out.push_back(
        {sim.chunk,
         {x - BODY_HALF_WIDTH, y, z - BODY_HALF_WIDTH, x + BODY_HALF_WIDTH, y + BODY_HEIGHT, z + BODY_HALF_WIDTH}});
  }
  return out;
}

bool Players::may_fly(const PlayerUuid& player) const {
  // operators_ is fixed at construction, so it is read before the table lock is taken.
  const bool op = operators_.contains(player);
  std::lock_guard lock(table_->mutex);
  auto it = table_->records.find(player);
  // Until abilities are known, only operators may fly.
  if (it == table_->records.end() || !it->second.abilities) return op;
  const Abilities& a = *it->second.abilities;
  return a.fly || (op && a.operator_fly);
}

bool Players::queue_input(const PlayerUuid& player, std::uint64_t seq, const vossik_core::phys::Intent& intent,
                          std::uint64_t look) {
  std::lock_guard lock(table_->mutex);
  auto it = table_->records.find(player);
  if (it == table_->records.end()) return false;
  PlayerSim& s = it->second;
  // Only an input at least as new as the last one moves the look, so inputs arriving out of order
  // never turn the view back. The look is kept even if the queue then refuses the intent.
  if (seq >= s.look_seq) {
    s.look = look;
    s.look_seq = seq;
  }
  return s.inputs.offer(seq, intent);
}

std::optional<PlayerSlot> PlayerSlot::claim(std::shared_ptr<Players> shared, PlayerUuid player, std::string name) {
  // A claim fails without a Players object, or when claim_slot finds no room.
  if (!shared) return std::nullopt;
  const auto session = shared->claim_slot(player, std::move(name));
  if (!session) return std::nullopt;
  return PlayerSlot(std::move(shared), player, *session);
}

PlayerSlot& PlayerSlot::operator=(PlayerSlot&& other) noexcept {
  if (this != &other) {
    // The slot this one held is given up before it takes over the other's, so no session is left
    // counted.
    release();
    shared_ = std::move(other.shared_);
    player_ = other.player_;
    session_ = other.session_;
  }
  return *this;
}

void PlayerSlot::release() {
  if (!shared_) return;
  // shared_ is emptied before the call, so a second release, or one on a moved-from slot, does
  // nothing.
  auto shared = std::move(shared_);
  shared->release_slot(player_, session_);
}

}  // namespace vossik_server::transport::endpoint
