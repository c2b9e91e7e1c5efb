// The connection task: one per connection, from the completed handshake to the connection's
// end. It accepts the client's stream, starts the reader, drives the login session, joins the
// player into the shared state, hands in-world requests to the tick, forwards broadcasts,
// honours kicks, and every 50 ms writes what the tick left for its player and streams chunks.
// Every write to a client comes from this task, one item handled completely before the next.
//
// The task waits on four sources at once (its 50 ms interval, the reader's channel, the kick
// channel and the broadcast channel), starting each wait at a randomly chosen one, and until
// the player joins on the login deadline as well: counted from the handshake, and once more
// from the login, so that a connection that logs in and never joins ends like one that never
// logs in. However the task ends, it closes its connection: a client that finished its stream
// is not held open by the keep-alives.
#pragma once

#include "core/log.hpp"
#include "core/phys.hpp"
#include "core/proto/client.hpp"
#include "core/proto/server.hpp"
#include "core/session.hpp"
#include "server/content.hpp"
#include "server/sync/broadcast.hpp"
#include "server/sync/oneshot.hpp"
#include "server/sync/select.hpp"
#include "server/sync/throttle.hpp"
#include "server/transport/endpoint.hpp"
#include "server/transport/endpoint/closing.hpp"
#include "server/transport/endpoint/pacing.hpp"
#include "server/transport/endpoint/pump.hpp"
#include "server/transport/endpoint/reader.hpp"
#include "server/transport/endpoint/shared.hpp"
#include "server/transport/frame.hpp"
#include "server/transport/stream.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace vossik_server::transport::endpoint {

inline constexpr std::string_view ENDPOINT_TARGET = "vossik_server::transport::endpoint";
inline constexpr std::chrono::milliseconds TICK_PERIOD{50};
// The grid the outbound turns fall on: the turns of many connections share its points, where
// one wake-up serves them all. Half a period, so that a client's delayed acknowledgement
// (25 ms is the usual delay) arrives with the next wave of turns instead of waking the
// server on its own.
inline constexpr std::chrono::milliseconds TICK_GRID{25};
inline constexpr std::uint8_t MAX_GRANTED_RADIUS = 32;
inline constexpr std::uint8_t MAX_GRANTED_VERTICAL = 16;
// How long a kick waits on a write that does not finish before it closes the connection.
inline constexpr std::chrono::milliseconds KICK_GRACE{250};
// A refused placement or use is logged at most this often per connection.
inline constexpr std::chrono::seconds REFUSAL_WARN_INTERVAL{1};
// A connection that falls behind the broadcast stream is logged at most this often, with
// what it missed since its last line.
inline constexpr std::chrono::seconds BROADCAST_LAG_WARN_INTERVAL{10};
// Broadcast items waiting in the channel are written together, up to this many bytes a write.
inline constexpr std::size_t BROADCAST_BATCH_BYTES = 64 * 1024;

struct ServeOptions {
  // From the handshake to an authenticated session, and from the login to the join.
  std::chrono::steady_clock::duration login_deadline = vossik_core::session::LOGIN_DEADLINE;
  std::chrono::milliseconds flush_wait = FLUSH_WAIT;
  std::chrono::milliseconds tick_period = TICK_PERIOD;
  std::chrono::steady_clock::duration lag_warn_interval = BROADCAST_LAG_WARN_INTERVAL;
  // Where login challenges come from; the system's source when null.
  vossik_core::session::RandomSource* random = nullptr;
};

// The radii a ViewDistance request is granted: never above the server's, at least 1.
[[nodiscard]] std::pair<std::uint8_t, std::uint8_t> granted_view(std::uint8_t horizontal, std::uint8_t vertical,
                                                                 std::uint8_t server_horizontal,
                                                                 std::uint8_t server_vertical);
// The movement an input asks for: x and z of the movement, jump from bit 0, sneak from bit 2
// before sprint from bit 1, fly from bit 3 only when the player may fly.
[[nodiscard]] vossik_core::phys::Intent intent_of(const vossik_core::session::action::Input& input, bool may_fly);
// The two look floats as one 8-byte value: the first in the low half, as the client sent them.
[[nodiscard]] std::uint64_t pack_look(const std::array<float, 2>& look);
// Particles messages of at most 64 bursts each, in order.
[[nodiscard]] std::vector<vossik_core::proto::ServerMessage> particle_messages(
    std::vector<vossik_core::particle::Burst> bursts);
// The domain registry's sky revision; 0 before the simulation shares its registry.
[[nodiscard]] std::uint64_t domain_revision(const Shared& shared);
// The login facts one session step reads, borrowing the tables of `shared`.
[[nodiscard]] vossik_core::session::LoginContext login_context(
    const Shared& shared, const vossik_core::identity::Allowlist& allowlist,
    const std::optional<vossik_core::identity::PlayerUuid>& player);
// The name a player is logged and registered with.
[[nodiscard]] std::string display_name(const vossik_core::session::Session& session);

// Chat pacing. Every chat line runs every mod's chat hook and may be relayed to every player,
// so a connection passes at most 8 lines a second on average, 16 at once; the lines past that
// are dropped before they are queued for the tick, and the player is told so at most once a
// second. Commands are chat lines like any other and count the same. The pace is kept as the
// instant the allowance is full again (a line spends 125 ms of it), which needs no timer and
// stays exact in whole nanoseconds. A plain value, owned by one connection task; the clock is
// passed in.
inline constexpr std::uint32_t CHAT_LINES_PER_SECOND = 8;
inline constexpr std::uint32_t CHAT_BURST = 16;
// A player told it is chatting too fast is told again no sooner than this.
inline constexpr std::chrono::seconds CHAT_NOTICE_INTERVAL{1};
inline constexpr std::string_view CHAT_TOO_FAST = "you are sending chat too fast";
inline constexpr std::string_view CHAT_UNSHOWABLE = "that line holds characters that cannot be shown";

// True when well-formed UTF-8 `text` holds a character a chat line may not carry to other
// players' screens: a C0 control, DEL, a C1 control, a bidirectional override or isolate
// (U+202A..U+202E, U+2066..U+2069), or a line or paragraph separator (U+2028, U+2029).
[[nodiscard]] bool holds_unshowable_characters(std::string_view text);

class ChatPacing {
 public:
  using Clock = std::chrono::steady_clock;

  // What becomes of one line: passed on or dropped, and for a dropped line whether to tell
  // the player.
  struct Verdict {
    bool pass = false;
    bool notice = false;
    friend bool operator==(const Verdict&, const Verdict&) = default;
  };

  // Judges a line arriving at `now`; instants never go backwards for one pacer.
  Verdict admit(Clock::time_point now);

 private:
  // When the allowance is full again; none before the first line.
  std::optional<Clock::time_point> due_;
  std::optional<Clock::time_point> last_notice_;
};

namespace detail {

// What a connection's kick watcher shares with its task: whether the task is inside a write,
// and the watcher's receiver, dropped by the task when it ends.
struct KickWatch {
  std::optional<sync::Broadcast<Kick>::Receiver> rx;
  bool writing = false;
  std::uint64_t writes = 0;  // writes finished
  bool kicked = false;       // the task took a kick for its player itself
};

// A client that never reads keeps its task inside a write, where a kick would never be seen,
// or where the kick's own Disconnect would never be written. Once a kick for its player has
// come, the watcher looks at the task every KICK_GRACE until it ends: a task found inside the
// same write as a moment before is stuck, and the watcher closes the connection itself, so
// that the write fails. A task that is merely busy handles the kick itself, with its
// Disconnect; once it has taken the kick and is not writing, it closes the connection itself.
template <class Conn>
asio::awaitable<void> watch_kicks(std::shared_ptr<KickWatch> watch, vossik_core::identity::PlayerUuid player,
                                  Conn connection) {
  for (;;) {
    if (!watch->rx) co_return;
    auto receiving = watch->rx->recv();
    auto got = co_await std::move(receiving);
    if (!watch->rx) co_return;
    if (!got) {
      if (got.error().kind == sync::RecvError::Kind::Closed) co_return;
      continue;
    }
    if (got->player != player) continue;
    asio::steady_timer grace(co_await asio::this_coro::executor);
    std::uint64_t seen = watch->writes;
    for (;;) {
      grace.expires_after(KICK_GRACE);
      std::error_code ignored;
      auto waiting = grace.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      co_await std::move(waiting);
      if (!watch->rx) co_return;  // the task has ended
      if (watch->writing && watch->writes == seen) {
        connection.close(0, got->reason);
        co_return;
      }
      if (!watch->writing && watch->kicked) co_return;
      seen = watch->writes;
    }
  }
}

template <class Awaitable>
using AwaitResult = typename Awaitable::value_type;

}  // namespace detail

template <class Conn>
class ConnectionTask {
 public:
  using Accepted = detail::AwaitResult<decltype(std::declval<Conn&>().accept_bi())>;
  using Stream = typename Accepted::value_type;
  using Result = std::expected<void, frame::FrameError>;

  ConnectionTask(Conn connection, std::shared_ptr<Shared> shared, ServeOptions options)
      : connection_(std::move(connection)), shared_(std::move(shared)), options_(options),
        session_(options.random ? *options.random : vossik_core::session::system_random()),
        rng_(std::random_device{}()) {}

  asio::awaitable<Result> run() {
    auto ex = co_await asio::this_coro::executor;
    executor_ = ex;
    deadline_.emplace(ex);
    deadline_->expires_after(options_.login_deadline);

    // The client's stream, or the login deadline first.
    {
      sync::Select<Accepted, std::error_code> start(ex);
      start.template arm<0>([conn = connection_, ex](auto handler) mutable {
        asio::co_spawn(ex, deliver_accept(conn, std::move(handler)), asio::detached);
      });
      start.template arm<1>([this](auto handler) { deadline_->async_wait(std::move(handler)); });
      auto waiting = start.wait(0, {true, true});
      const std::size_t which = co_await std::move(waiting);
      if (which == 1) {
        connection_.close(0, vossik_core::session::LOGIN_DEADLINE_TEXT);
        co_return Result{};
      }
      Accepted accepted = std::move(*start.template take<0>());
      if (!accepted) {
        auto failing = connection_failure(accepted.error());
        auto failure = co_await std::move(failing);
        co_return std::unexpected(std::move(failure));
      }
      send_.emplace(std::move(*accepted));
    }

    // The reader, the session's channels and the interval.
    auto [gate_tx, gate_rx] = sync::oneshot<bool>();
    login_gate_.emplace(std::move(gate_tx));
    auto [join_tx, join_rx] = sync::oneshot<bool>();
    join_gate_.emplace(std::move(join_tx));
    inbound_ = std::make_shared<InboundQueue>(INBOUND_CAPACITY);
    reader_.emplace(spawn_reader(ex, *send_, inbound_, std::move(gate_rx), std::move(join_rx)));
    broadcast_rx_.emplace(shared_->subscribe_broadcasts());
    kick_rx_.emplace(shared_->subscribe_kicks());
    // A grid coarser than the period (tests shorten it) would skip turns.
    tick_.emplace(ex, options_.tick_period,
                  std::min<std::chrono::steady_clock::duration>(TICK_GRID, options_.tick_period));

    Sources sources(ex);
    auto ended = co_await loop(sources);
    co_await end();
    // The endings that did not flush and close: the client finished its stream, a write
    // failed, the channels closed. The connection ends here rather than with its transport.
    if (!closed_) connection_.close(0, CLOSE_REASON);
    co_return ended;
  }

 private:
  using InboundItem = std::optional<Inbound>;
  using KickItem = sync::Broadcast<Kick>::Result;
  using BroadcastItem = sync::Broadcast<Broadcast>::Result;
  using Sources = sync::Select<std::error_code, InboundItem, KickItem, BroadcastItem, std::error_code>;
  static constexpr std::size_t TICK = 0, INBOUND = 1, KICK = 2, BROADCAST = 3, DEADLINE = 4;

  // How the loop ended: the task's result, and whether to flush and close.
  struct Ending {
    Result result;
    bool close = false;
  };

  template <class Handler>
  static asio::awaitable<void> deliver_accept(Conn connection, Handler handler) {
    auto accepting = connection.accept_bi();
    auto accepted = co_await std::move(accepting);
    std::move(handler)(std::move(accepted));
  }

  // The frame error of a connection that failed before its stream: end of file when it was
  // closed by either side, else aborted.
  asio::awaitable<frame::FrameError> connection_failure(std::error_code ec) {
    bool closed = true;
    if constexpr (requires(Conn & c) { c.closed(); }) {
      auto waiting = connection_.closed();
      const auto info = co_await std::move(waiting);
      closed = info.error == make_error_code(TransportErrc::closed_locally) ||
               info.error == make_error_code(TransportErrc::closed_by_peer);
    }
    co_return frame::FrameError::io(closed ? ec : std::make_error_code(std::errc::connection_aborted), closed);
  }

  bool tick_enabled() const { return streamer_.has_value() || !transfers_.queue.empty(); }
  bool authenticated() const { return session_.uuid().has_value(); }
  bool in_world() const { return player_slot_.has_value(); }

  void arm(Sources& sources) {
    if (tick_enabled()) sources.template arm<TICK>([this](auto h) { tick_->async_wait(std::move(h)); });
    sources.template arm<INBOUND>([q = inbound_](auto h) { q->async_pop(std::move(h)); });
    sources.template arm<KICK>([this](auto h) { kick_rx_->async_recv(std::move(h)); });
    sources.template arm<BROADCAST>([this](auto h) { broadcast_rx_->async_recv(std::move(h)); });
    if (!in_world()) sources.template arm<DEADLINE>([this](auto h) { deadline_->async_wait(std::move(h)); });
  }

  asio::awaitable<Result> loop(Sources& sources) {
    std::uniform_int_distribution<std::size_t> first(0, 3);
    for (;;) {
      arm(sources);
      auto waiting = sources.wait(first(rng_), {tick_enabled(), true, true, true, !in_world()});
      const std::size_t which = co_await std::move(waiting);
      std::optional<Ending> ending;
      switch (which) {
        case TICK: {
          (void)sources.template take<TICK>();
          tick_->taken();
          auto turn = outbound_turn();
          if (auto r = co_await std::move(turn); !r) ending = Ending{std::move(r)};
          break;
        }
        case INBOUND: {
          auto item = std::move(*sources.template take<INBOUND>());
          auto handling = on_inbound(std::move(item));
          ending = co_await std::move(handling);
          break;
        }
        case KICK: {
          auto item = std::move(*sources.template take<KICK>());
          auto handling = on_kick(std::move(item));
          ending = co_await std::move(handling);
          break;
        }
        case BROADCAST: {
          auto item = std::move(*sources.template take<BROADCAST>());
          auto handling = on_broadcast(std::move(item));
          ending = co_await std::move(handling);
          break;
        }
        default: {
          (void)sources.template take<DEADLINE>();
          // A wait the login moved on ends early; only a deadline that has passed counts.
          if (in_world() || deadline_->expiry() > std::chrono::steady_clock::now()) break;
          auto farewell = write(vossik_core::proto::server::Disconnect{
              vossik_core::proto::disconnect::Protocol{std::string(vossik_core::session::LOGIN_DEADLINE_TEXT)}});
          (void)co_await std::move(farewell);
          ending = Ending{Result{}, true};
          break;
        }
      }
      if (ending) {
        if (ending->close) {
          closed_ = true;
          auto closing = flush_and_close(*send_, connection_, options_.flush_wait);
          co_await std::move(closing);
        }
        co_return std::move(ending->result);
      }
    }
  }

  // Releases what the task holds, in the order of the endings: pending requests, transfers,
  // the window, the channels, the player, the reader.
  asio::awaitable<void> end() {
    pending_.clear();
    transfers_ = {};
    tick_.reset();
    filling_.reset();
    streamer_.reset();
    if (kick_watch_) kick_watch_->rx.reset();
    kick_rx_.reset();
    broadcast_rx_.reset();
    player_slot_.reset();
    login_gate_.reset();
    join_gate_.reset();
    reader_.reset();
    co_return;
  }

  template <class Message>
  asio::awaitable<Result> write(Message message) {
    return write_message(vossik_core::proto::ServerMessage(std::move(message)));
  }
  asio::awaitable<Result> write_message(vossik_core::proto::ServerMessage message) {
    if (kick_watch_) kick_watch_->writing = true;
    auto writing = frame::write(*send_, message);
    auto r = co_await std::move(writing);
    if (kick_watch_) {
      kick_watch_->writing = false;
      ++kick_watch_->writes;
    }
    co_return r;
  }
  asio::awaitable<Result> write_all(std::vector<vossik_core::proto::ServerMessage> messages) {
    for (auto& m : messages) {
      auto writing = write_message(std::move(m));
      if (auto r = co_await std::move(writing); !r) co_return r;
    }
    co_return Result{};
  }

  // ---- inbound messages
  asio::awaitable<std::optional<Ending>> on_inbound(InboundItem item) {
    namespace client = vossik_core::proto::client;
    if (!item) co_return Ending{Result{}};  // the reader has ended
    if (!*item) {
      frame::FrameError error = std::move(item->error());
      if (error.kind() == frame::FrameError::Kind::Io && error.end_of_stream()) {
        // The client finished its stream: nothing is written, and the connection is closed.
        if constexpr (requires(Conn & c) { c.remote_endpoint(); }) {
          vossik_core::log::debug(ENDPOINT_TARGET, "connection closed",
                                  {{"remote", address_text(connection_.remote_endpoint())}});
        } else {
          vossik_core::log::debug(ENDPOINT_TARGET, "connection closed");
        }
        co_return Ending{Result{}};
      }
      auto farewell = write(vossik_core::proto::server::Disconnect{frame_error_reason(error)});
      (void)co_await std::move(farewell);
      co_return Ending{std::unexpected(std::move(error)), true};
    }
    const vossik_core::proto::ClientMessage& message = **item;
    const bool was_in_world = session_.phase() == vossik_core::session::Phase::InWorld;
    const bool was_authenticated = authenticated();
    vossik_core::session::Response response;
    {
      auto locking = shared_->identities.lock();
      auto registry = co_await std::move(locking);
      auto allowlist = shared_->allowlist.read();
      const auto context = login_context(*shared_, *allowlist, session_.uuid());
      static const vossik_core::identity::SelfSovereign auth;
      response = session_.handle(message, context, auth, *registry);
    }
    if (!was_authenticated && authenticated()) on_authenticated();
    if (!was_in_world && session_.phase() == vossik_core::session::Phase::InWorld) {
      if (!join()) {
        auto farewell = write(
            vossik_core::proto::server::Disconnect{vossik_core::proto::disconnect::ServerFull{shared_->max_players()}});
        (void)co_await std::move(farewell);
        co_return Ending{Result{}, true};
      }
      // In the world: no deadline, and frames up to the full limit.
      deadline_->cancel();
      if (join_gate_) {
        join_gate_->send(true);
        join_gate_.reset();
      }
    }
    {
      auto writing = write_all(std::move(response.messages));
      if (auto r = co_await std::move(writing); !r) co_return Ending{std::move(r)};
    }
    if (just_joined_) {
      just_joined_ = false;
      auto after = after_join();
      if (auto r = co_await std::move(after); !r) co_return Ending{std::move(r)};
    }
    if (const auto* view = std::get_if<client::ViewDistance>(&message); view && !response.close && streamer_) {
      auto change = change_view(*view);
      if (auto r = co_await std::move(change); !r) co_return Ending{std::move(r)};
    }
    if (const auto* request = std::get_if<client::ContentRequest>(&message)) {
      const auto phase = session_.phase();
      if (phase == vossik_core::session::Phase::Authenticated || phase == vossik_core::session::Phase::InWorld) {
        const auto accepted = transfers_.request(request->hashes, shared_->content_index);
        vossik_core::log::debug(ENDPOINT_TARGET, "content requested",
                                {{"asked", request->hashes.size()}, {"accepted", accepted}});
      }
    }
    if (const auto& player = session_.uuid()) carry_out(*player, std::move(response.action));
    if (response.close) co_return Ending{Result{}, true};
    co_return std::nullopt;
  }

  void on_authenticated() {
    if (login_gate_) {
      login_gate_->send(true);
      login_gate_.reset();
    }
    kick_watch_ = std::make_shared<detail::KickWatch>();
    kick_watch_->rx.emplace(shared_->subscribe_kicks());
    // The join is due within the same time, counted from the login.
    if (deadline_) deadline_->expires_after(options_.login_deadline);
    asio::co_spawn(executor_, detail::watch_kicks(kick_watch_, *session_.uuid(), connection_), asio::detached);
  }

  bool join() {
    const auto name = display_name(session_);
    const auto& player = *session_.uuid();
    auto slot = PlayerSlot::claim(shared_, player, name);
    if (!slot) return false;
    player_slot_.emplace(std::move(*slot));
    const auto spawn = shared_->spawn();
    streamer_.emplace("overworld", vossik_core::coords::ChunkPos{spawn.x >> 4, spawn.y >> 4, spawn.z >> 4},
                      shared_->view_radius, shared_->vertical_view_radius);
    light_holds_.emplace(*shared_, player);
    just_joined_ = true;
    vossik_core::log::info(ENDPOINT_TARGET, "player joined", {{"player", name}, {"uuid", player.short_hex()}});
    return true;
  }

  asio::awaitable<Result> after_join() {
    sky_revision_ = domain_revision(*shared_);
    if (shared_->has_runtime_sky("overworld")) {
      auto writing = write(shared_->sky_table_for("overworld"));
      if (auto r = co_await std::move(writing); !r) co_return r;
    }
    {
      auto writing =
          write(vossik_core::proto::server::ViewDistance{shared_->view_radius, shared_->vertical_view_radius});
      if (auto r = co_await std::move(writing); !r) co_return r;
    }
    if (const auto& player = session_.uuid()) {
      shared_->ensure_inventory(*player);
      std::vector<vossik_core::proto::ServerMessage> views;
      for (auto& v : shared_->view_updates(*player)) views.emplace_back(std::move(v));
      auto writing = write_all(std::move(views));
      if (auto r = co_await std::move(writing); !r) co_return r;
    }
    co_return Result{};
  }

  asio::awaitable<Result> change_view(const vossik_core::proto::client::ViewDistance& view) {
    const auto [h, v] =
        granted_view(view.horizontal, view.vertical, shared_->view_radius, shared_->vertical_view_radius);
    std::vector<vossik_core::proto::ServerMessage> out;
    for (const auto& pos : streamer_->resize(h, v)) out.emplace_back(vossik_core::proto::server::ForgetChunk{pos});
    out.emplace_back(vossik_core::proto::server::ViewDistance{h, v});
    return write_all(std::move(out));
  }

  void carry_out(const vossik_core::identity::PlayerUuid& player, vossik_core::session::Action action) {
    namespace act = vossik_core::session::action;
    Shared& s = *shared_;
    std::visit(
        [&](auto& a) {
          using A = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<A, act::Chat>) {
            take_chat(player, std::move(a.text));
          } else if constexpr (std::is_same_v<A, act::SetDig>) {
            if (a.target) {
              s.set_dig(player, DigStart{*a.target});
            } else {
              s.set_dig(player, DigCancel{});
            }
          } else if constexpr (std::is_same_v<A, act::SelectTool>) {
            s.select_tool(player, std::move(a.tool));
          } else if constexpr (std::is_same_v<A, act::Place>) {
            PlacementRequest request{std::move(a.detail), std::move(a.cells), player, a.target, a.material, a.shape,
                                     a.orientation};
            if (!s.queue_placement(std::move(request)) && placement_warn_.allow()) {
              vossik_core::log::warn(ENDPOINT_TARGET, "placement queue is full; dropping a placement");
            }
          } else if constexpr (std::is_same_v<A, act::Use>) {
            if (!s.queue_use(player, a.target) && use_warn_.allow()) {
              vossik_core::log::warn(ENDPOINT_TARGET, "use queue is full; dropping a use");
            }
          } else if constexpr (std::is_same_v<A, act::Punch>) {
            (void)s.queue_punch(player, a.entity);
          } else if constexpr (std::is_same_v<A, act::Action>) {
            (void)s.queue_action(player, std::move(a.id), a.pressed);
          } else if constexpr (std::is_same_v<A, act::DialogEvent>) {
            (void)s.queue_dialog_event(player, std::move(a.form), std::move(a.event));
          } else if constexpr (std::is_same_v<A, act::SwapOffhand>) {
            s.swap_offhand(player, a.slot);
          } else if constexpr (std::is_same_v<A, act::SelectSlot>) {
            s.select_slot(player, a.slot);
          } else if constexpr (std::is_same_v<A, act::SetSetting>) {
            (void)s.queue_setting(player, std::move(a.id), a.value);
          } else if constexpr (std::is_same_v<A, act::Input>) {
            const bool may_fly = s.may_fly(player);
            (void)s.queue_input(player, a.seq, intent_of(a, may_fly), pack_look(a.look));
          }
        },
        action);
  }

  // A chat line runs every mod's chat hook and may be relayed to every player: past the pace
  // it is dropped, and a line that cannot be shown is refused, both before it is queued.
  void take_chat(const vossik_core::identity::PlayerUuid& player, std::string text) {
    const auto verdict = chat_pacing_.admit(std::chrono::steady_clock::now());
    if (!verdict.pass) {
      if (verdict.notice) {
        shared_->tell(player, std::string(CHAT_TOO_FAST));
        vossik_core::log::debug(ENDPOINT_TARGET, "dropping the chat lines of a player sending too fast",
                                {{"player", display_name(session_)}, {"uuid", player.short_hex()}});
      }
      return;
    }
    if (holds_unshowable_characters(text)) {
      shared_->tell(player, std::string(CHAT_UNSHOWABLE));
      vossik_core::log::debug(ENDPOINT_TARGET, "refusing a chat line that holds characters that cannot be shown",
                              {{"player", display_name(session_)}, {"uuid", player.short_hex()}});
      return;
    }
    (void)shared_->queue_chat(player, std::move(text));
  }

  // ---- kicks and broadcasts
  asio::awaitable<std::optional<Ending>> on_kick(KickItem item) {
    if (!item) co_return std::nullopt;  // lag or a closed channel: nothing to act on
    if (!session_.uuid() || *session_.uuid() != item->player) co_return std::nullopt;
    if (kick_watch_) kick_watch_->kicked = true;
    auto farewell = write(vossik_core::proto::server::Disconnect{vossik_core::proto::disconnect::Kicked{item->reason}});
    (void)co_await std::move(farewell);
    co_return Ending{Result{}, true};
  }

  // One broadcast item, then every item the channel already holds, up to a batch's bytes:
  // their frames go out in one write, in the channel's order.
  asio::awaitable<std::optional<Ending>> on_broadcast(BroadcastItem item) {
    frame::Batch batch;
    std::optional<Ending> ending = take_broadcast(std::move(item), batch);
    while (!ending && batch.size() < BROADCAST_BATCH_BYTES) {
      auto next = broadcast_rx_->try_recv();
      if (!next && next.error().kind == sync::RecvError::Kind::Empty) break;
      ending = take_broadcast(std::move(next), batch);
    }
    if (batch.empty()) co_return ending;
    if (kick_watch_) kick_watch_->writing = true;
    auto flushing = batch.flush(*send_);
    auto r = co_await std::move(flushing);
    if (kick_watch_) {
      kick_watch_->writing = false;
      ++kick_watch_->writes;
    }
    if (!r) co_return Ending{std::move(r)};
    co_return ending;
  }

  // Handles one item of the broadcast channel; its message, if any is to be written, goes
  // into `batch`.
  std::optional<Ending> take_broadcast(BroadcastItem item, frame::Batch& batch) {
    if (!item) {
      if (item.error().kind == sync::RecvError::Kind::Closed) return Ending{Result{}};
      fell_behind(item.error().missed);
      return std::nullopt;
    }
    Broadcast& b = *item;
    if (b.domain && (!streamer_ || streamer_->domain != *b.domain)) return std::nullopt;
    if (session_.phase() != vossik_core::session::Phase::InWorld) return std::nullopt;
    if (const auto* changed = std::get_if<vossik_core::proto::server::BlockChanged>(&b.message); changed && streamer_) {
      const auto c = chunk_of(changed->edit);
      if (streamer_->summary_level(c)) streamer_->summaries.erase(c);
      streamer_->unseal(c);
      if (streamer_->is_in_flight(c)) {
        streamer_->hold_edit(c, std::move(b.message));
        return std::nullopt;
      }
    }
    if (auto r = batch.add(b.message); !r) return Ending{std::move(r)};
    return std::nullopt;
  }

  // The receiver lost `missed` items: one line at most every lag interval, naming the player,
  // with what was missed since the last line. The items lost may have changed chunks the
  // client holds or is being sent (block changes, fluid, light): its window starts over, so
  // that every chunk of it is sent again and its light broadcast with it. A lost time of day
  // comes again with the next one; a lost chat line stays lost.
  void fell_behind(std::uint64_t missed) {
    lag_missed_ += missed;
    if (lag_warn_.allow()) {
      const auto& player = session_.uuid();
      vossik_core::log::warn(ENDPOINT_TARGET, "client fell behind the broadcast stream",
                             {{"missed", lag_missed_},
                              {"player", display_name(session_)},
                              {"uuid", player ? player->short_hex() : std::string("<none>")}});
      lag_missed_ = 0;
    }
    if (streamer_) streamer_->start_over();
  }

  // ---- the outbound turn
  // Everything a turn writes is gathered in one batch, in the turn's order, and written at
  // its end in one write, so that a turn's frames leave together.
  asio::awaitable<Result> outbound_turn() {
    frame::Batch batch;
    const Result gathered = gather_turn(batch);
    if (batch.empty()) co_return gathered;
    if (kick_watch_) kick_watch_->writing = true;
    auto flushing = batch.flush(*send_);
    auto r = co_await std::move(flushing);
    if (kick_watch_) {
      kick_watch_->writing = false;
      ++kick_watch_->writes;
    }
    // A refused message ends the turn where it stood; what came before it is still written.
    if (!gathered) co_return gathered;
    co_return r;
  }

  // Keeps every message for the turn's write. A message too large for a frame is dropped with
  // a warning: written, it would end the connection, and what made it (the world's state) would
  // make it again on the next join.
  Result batch_all(frame::Batch& batch, std::vector<vossik_core::proto::ServerMessage> messages) {
    for (const auto& m : messages) {
      if (auto r = batch_one(m, batch.add(m)); !r) return r;
    }
    return Result{};
  }

  // The same for what an outbox gave: a dialog as the bytes it was encoded to, written as they
  // are after the kind its client is sent.
  Result batch_all(frame::Batch& batch, std::vector<Outgoing> taken) {
    for (const Outgoing& o : taken) {
      const auto kept = o.dialog ? batch.add_encoded(static_cast<std::uint8_t>(o.message.index()),
                                                     std::span<const std::uint8_t>(*o.dialog).subspan(1))
                                 : batch.add(o.message);
      if (auto r = batch_one(o.message, kept); !r) return r;
    }
    return Result{};
  }

  // What keeping `m` in the batch came to: a message too large for a frame is dropped with the
  // warning, any other refusal ends the turn.
  Result batch_one(const vossik_core::proto::ServerMessage& m, const std::expected<void, frame::FrameError>& kept) {
    if (kept) return Result{};
    const auto* refused = kept.error().protocol_error();
    if (refused == nullptr || refused->kind() != vossik_core::proto::ProtocolError::Kind::TooLarge) return kept;
    vossik_core::log::warn(ENDPOINT_TARGET, "dropped a message too large for a frame",
                           {{"player", display_name(session_)},
                            {"message", vossik_core::proto::name_of(m)},
                            {"bytes", refused->length()},
                            {"limit", frame::MAX_FRAME}});
    return Result{};
  }

  // The bulk traffic this turn may add, beside what it has gathered so far.
  Share bulk_share_of(const frame::Batch& batch) const {
    if constexpr (requires(const Stream& stream) {
                    stream.written();
                    stream.taken();
                    stream.window();
                  }) {
      return bulk_share(send_->written() + batch.size(), send_->taken(), send_->window());
    } else {
      return Share{};
    }
  }

  Result gather_turn(frame::Batch& batch) {
    namespace server = vossik_core::proto::server;
    using Out = std::vector<vossik_core::proto::ServerMessage>;
    Shared& s = *shared_;
    {
      Out slices;
      for (auto& slice : transfers_.next_slices(s.content_index)) {
        slices.emplace_back(server::ContentSlice{slice.hash, slice.offset, slice.total, std::move(slice.data)});
      }
      if (auto r = batch_all(batch, std::move(slices)); !r) return r;
    }
    const auto player = session_.uuid();
    // The inventory and its views travel with the bulk traffic, and are built again only once
    // the client has taken the last ones: a view that changed twice meanwhile goes out once,
    // as it is now. Refused by a full outbox, they are tried again on the next turn.
    if (player && !s.holds_inventory(*player) && s.take_inventory_dirty(*player)) {
      Out out;
      server::Inventory inventory;
      for (const auto& stack : s.inventory_of(*player)) inventory.stacks.push_back(s.wire_stack(stack));
      out.emplace_back(std::move(inventory));
      for (auto& v : s.view_updates(*player)) out.emplace_back(std::move(v));
      if (s.offer_entity_messages(*player, std::span<vossik_core::proto::ServerMessage>(out)).outcome !=
          Offer::Outcome::Queued) {
        s.mark_inventory_dirty(*player);
      }
    }
    if (player && streamer_) {
      if (auto place = s.player_place(*player)) {
        Out out;
        const auto revision = domain_revision(s);
        if (place->domain == streamer_->domain) {
          if (revision != sky_revision_) {
            out.emplace_back(s.sky_table_for(place->domain));
            sky_revision_ = revision;
          }
        } else {
          sky_revision_ = revision;
          const auto held = streamer_->switch_to(place->domain, place->chunk);
          // Answers still to come belong to the old domain.
          pending_.clear();
          vossik_core::log::debug(
              ENDPOINT_TARGET, "moved to another domain",
              {{"player", display_name(session_)}, {"domain", place->domain}, {"chunks", held.size()}});
          out.emplace_back(server::Domain{place->domain});
          out.emplace_back(s.sky_table_for(place->domain));
        }
        for (const auto& pos : streamer_->recentre(place->chunk)) out.emplace_back(server::ForgetChunk{pos});
        if (auto r = batch_all(batch, std::move(out)); !r) return r;
      }
    }
    if (streamer_) {
      LightHolds* holds = light_holds_ ? &*light_holds_ : nullptr;
      if (!filling_) filling_.emplace(s);
      const Result pumped = pump_chunks(*streamer_, pending_, s, filling_->allowance(), batch, holds);
      filling_->set(window_filling(*streamer_, pending_));
      if (!pumped) return pumped;
      if (player) {
        if (auto r = deliver_light(*streamer_, s.take_light(*player), batch); !r) return r;
      }
    }
    if (player) {
      Out out;
      const Share share = bulk_share_of(batch);
      if (auto m = s.player_state(*player)) out.emplace_back(std::move(*m));
      if (auto m = s.dig_progress(*player)) out.emplace_back(std::move(*m));
      if (auto r = batch_all(batch, std::move(out)); !r) return r;
      out.clear();
      const std::uint64_t session = player_slot_ ? player_slot_->session() : 0;
      if (auto r = batch_all(batch, s.take_outgoing(*player, share, session)); !r) return r;
      // Standing values go to each session once: a client that takes the player's place again
      // is given what changed while another was current.
      for (auto& m : s.unsent_hud_values(*player, session)) out.emplace_back(std::move(m));
      if (auto m = s.unsent_sky_modifier(*player, session)) out.emplace_back(std::move(*m));
      if (auto m = s.unsent_precipitation(*player, session)) out.emplace_back(std::move(*m));
      if (auto m = s.unsent_rainbow(*player, session)) out.emplace_back(std::move(*m));
      if (auto m = s.unsent_cloud_map(*player, session)) out.emplace_back(std::move(*m));
      if (auto m = s.unsent_clouds(*player, session)) out.emplace_back(std::move(*m));
      for (auto& text : s.take_notices(*player, session)) out.emplace_back(server::Chat{std::nullopt, std::move(text)});
      for (auto& m : particle_messages(s.take_particles(*player))) out.emplace_back(std::move(m));
      for (auto& badge : s.take_badges(*player)) out.emplace_back(server::Badge{badge});
      if (auto r = batch_all(batch, std::move(out)); !r) return r;
    }
    return Result{};
  }

  Conn connection_;
  asio::any_io_executor executor_;
  std::shared_ptr<Shared> shared_;
  ServeOptions options_;
  std::optional<Stream> send_;
  std::optional<asio::steady_timer> deadline_;
  std::optional<sync::OneShotSender<bool>> login_gate_;
  std::optional<sync::OneShotSender<bool>> join_gate_;
  bool closed_ = false;  // flushed and closed by an ending
  std::shared_ptr<InboundQueue> inbound_;
  std::optional<AbortOnDrop> reader_;
  vossik_core::session::Session session_;
  content::Transfers transfers_;
  std::optional<stream::Streamer> streamer_;
  std::optional<LightHolds> light_holds_;
  // Whether the window is still filling, for the allowance it shares with the other filling ones.
  std::optional<FillingWindow> filling_;
  std::optional<PlayerSlot> player_slot_;
  std::optional<sync::Broadcast<Broadcast>::Receiver> broadcast_rx_;
  std::optional<sync::Broadcast<Kick>::Receiver> kick_rx_;
  std::shared_ptr<detail::KickWatch> kick_watch_;
  std::optional<sync::Interval> tick_;
  std::deque<PendingChunk> pending_;
  bool just_joined_ = false;
  std::uint64_t sky_revision_ = 0;
  sync::Throttle placement_warn_{REFUSAL_WARN_INTERVAL};
  sync::Throttle use_warn_{REFUSAL_WARN_INTERVAL};
  sync::Throttle lag_warn_{options_.lag_warn_interval};
  ChatPacing chat_pacing_;
  std::uint64_t lag_missed_ = 0;  // items missed since the last lag line
  std::minstd_rand rng_;
};

// Runs one connection's task to its end. Success for every ordinary end; the frame error of a
// failed write or of a frame error the reader reported; Io when the connection failed before
// its stream.
template <class Conn>
asio::awaitable<std::expected<void, frame::FrameError>> serve(Conn connection, std::shared_ptr<Shared> shared,
                                                              ServeOptions options = {}) {
  auto task = std::make_unique<ConnectionTask<Conn>>(std::move(connection), std::move(shared), options);
  auto running = task->run();
  co_return co_await std::move(running);
}

}  // namespace vossik_server::transport::endpoint
