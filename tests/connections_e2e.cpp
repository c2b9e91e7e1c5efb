// g++ 12 may destroy a temporary twice when its full-expression holds co_await: nothing
// with a destructor is built inside a co_await expression here.
//
// Connection tasks end to end: the accept loop runs in this process on the network runtime
// with a small shared state and a test tick thread that hands chat on and answers chunk
// requests with small blobs; the test clients run on a thread of their own.
#include "core/test_support/temp_dir.hpp"
#include "server/cert.hpp"
#include "server/sync/runtime.hpp"
#include "server/transport/endpoint.hpp"
#include "server/transport/endpoint/accept.hpp"
#include "server/transport/endpoint/shared.hpp"
#include "server/transport/stream.hpp"
#include "core/log.hpp"
#include "support/game_client.hpp"
#include "support/quic_client.hpp"
#include "core/test_support/log_capture.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/ip/udp.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>
#include <set>
#include <span>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using namespace std::chrono_literals;
namespace ep = vossik_server::transport::endpoint;
namespace proto = vossik_core::proto;
using vossik_test::ClientClose;
using vossik_test::GameClient;
using vossik_test::QuicClient;

// The accept loop on a runtime, a test tick, and a client thread.
class Harness {
  // Declared first so that it goes last: everything below may hold its executors.
  std::optional<vossik_server::sync::Runtime> runtime_{std::in_place, 2};

 public:
  struct Options {
    std::uint32_t max_players = 8;
    ep::ServeOptions serve{};
    // The size of the test tick's chunk answers.
    std::size_t blob = 64;
  };

  explicit Harness(std::uint32_t max_players = 8) : Harness(Options{max_players}) {}
  explicit Harness(Options options) : blob_(options.blob) {
    auto cert = vossik_server::cert::ServerCert::load_or_create(tmp_.path());
    if (!cert) std::abort();
    ep::Startup startup;
    startup.control = std::make_shared<vossik_server::sim::Control>();
    startup.max_players = options.max_players;
    startup.material_map = vossik_core::persist::MaterialMap::identity(8);
    startup.cert_fingerprint = cert->fingerprint;
    startup.view_radius = 2;
    startup.vertical_view_radius = 1;
    shared = ep::Shared::create(std::move(startup));
    auto bound = ep::Endpoint::bind(runtime_->executor(), {asio::ip::make_address("127.0.0.1"), 0}, *cert);
    if (!bound) std::abort();
    endpoint.emplace(std::move(*bound));
    loop_ =
        asio::co_spawn(runtime_->task_executor(), ep::accept_loop(*endpoint, shared, options.serve), asio::use_future);
    tick_ = std::thread([this] { run_tick(); });
    client_thread_ = std::thread([this] { client_io.run(); });
  }
  ~Harness() {
    shut_down();
    stop_tick();
    guard_.reset();
    client_io.stop();
    client_thread_.join();
    if (runtime_) runtime_->stop();
    endpoint.reset();
    shared.reset();
  }

  // Sets the stop flag and closes the endpoint, as shutdown does; true when the loop ended.
  bool shut_down() {
    if (!loop_.valid() || !runtime_) return true;
    shared->control()->stop = true;
    endpoint->close(0, ep::SHUTDOWN_REASON);
    const bool ended = loop_.wait_for(60s) == std::future_status::ready;
    if (ended) loop_.get();
    return ended;
  }

  // Ends the runtime as the network thread does once its loop is over, whatever the
  // connection tasks are waiting on: the workers stop and the runtime is destroyed. The
  // test tick stops first, and the harness lets go of its endpoint.
  void drop_runtime() {
    stop_tick();
    runtime_->stop();
    endpoint.reset();
    runtime_.reset();
  }

  template <class T>
  T on_client(asio::awaitable<T> work) {
    auto f = asio::co_spawn(client_io, std::move(work), asio::use_future);
    if (f.wait_for(300s) != std::future_status::ready) std::abort();
    return f.get();
  }

  std::unique_ptr<GameClient> client(std::uint8_t seed, vossik_test::ClientOptions options = {}) {
    auto quic = QuicClient::start(client_io.get_executor(), endpoint->local_endpoint(), std::move(options));
    return std::make_unique<GameClient>(std::move(quic), seed);
  }

  std::atomic<std::size_t> chunks_served{0};
  std::shared_ptr<ep::Shared> shared;
  std::optional<ep::Endpoint> endpoint;
  asio::io_context client_io;

 private:
  void stop_tick() {
    ticking_ = false;
    if (tick_.joinable()) tick_.join();
  }

  // Hands chat to everyone and answers chunk requests, as the simulation would.
  void run_tick() {
    while (ticking_) {
      for (auto& chat : shared->drain_chat()) {
        shared->broadcast(proto::server::Chat{chat.player, chat.text});
      }
      for (;;) {
        auto batch = shared->take_chunk_requests();
        if (batch.empty()) break;
        for (auto& r : batch) {
          r.reply.send(ep::Served{
              std::vector<std::uint8_t>(blob_, 1), std::nullopt, std::nullopt, {128, 128, 128}, false, std::nullopt});
          ++chunks_served;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  std::size_t blob_;
  vossik_core::test_support::TempDir tmp_{"vossik-connections"};
  std::future<void> loop_;
  std::atomic<bool> ticking_{true};
  std::thread tick_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(client_io);
  std::thread client_thread_;
};

using vossik_core::test_support::LogCapture;

using Position = std::tuple<int, int, int>;

// The chunks of a new player's window at the spawn point.
std::set<Position> window_of(const ep::Shared& shared) {
  const auto spawn = shared.spawn();
  vossik_server::transport::stream::Streamer window("overworld", {spawn.x >> 4, spawn.y >> 4, spawn.z >> 4},
                                                    shared.view_radius, shared.vertical_view_radius);
  std::set<Position> out;
  for (const auto& p : window.next_needed(100'000)) out.insert({p.x, p.y, p.z});
  return out;
}

// A well-behaved player beside a hostile one: logs in, joins, receives every chunk of its
// window exactly once, then hears its own chat. Answers what went wrong, or nothing.
asio::awaitable<std::string> play(GameClient& client, std::string name, std::set<Position> window) {
  auto opening = client.open();
  if (!(co_await std::move(opening))) co_return "no connection";
  auto logging_in = client.login(name);
  if (!(co_await std::move(logging_in))) co_return "no login";
  auto joining = client.join();
  const auto joined = co_await std::move(joining);
  if (joined.empty()) co_return "no join";
  std::set<Position> seen;
  while (seen.size() < window.size()) {
    auto reading = client.next();
    auto m = co_await std::move(reading);
    if (!m) co_return "the stream ended after " + std::to_string(seen.size()) + " chunks";
    if (const auto* chunk = std::get_if<proto::server::Chunk>(&*m)) {
      const Position p{chunk->pos.x, chunk->pos.y, chunk->pos.z};
      if (!window.contains(p)) co_return "a chunk outside the window";
      if (!seen.insert(p).second) co_return "a chunk came twice";
    }
  }
  // A chat queue filled by a flood refuses the chat silently: it is said again after every
  // thousand other messages.
  const std::string text = name + " is fine";
  const proto::ClientMessage chat = proto::client::Chat{text};
  for (std::size_t others = 0;; ++others) {
    if (others % 1000 == 0) {
      auto sending = client.send(chat);
      if (!(co_await std::move(sending))) co_return "the chat was not sent";
    }
    auto reading = client.next();
    auto m = co_await std::move(reading);
    if (!m) co_return "the stream ended before the chat came back";
    const auto* heard = std::get_if<proto::server::Chat>(&*m);
    if (heard && heard->from == client.uuid() && heard->text == text) co_return "";
  }
}

// The text of the Disconnect a client is sent next, or what came instead.
asio::awaitable<std::string> farewell(GameClient& client) {
  auto reading = client.next_of<proto::server::Disconnect>();
  const auto told = co_await std::move(reading);
  if (!told) co_return "no Disconnect";
  if (const auto* p = std::get_if<proto::disconnect::Protocol>(&told->reason)) co_return p->text;
  if (const auto* k = std::get_if<proto::disconnect::Kicked>(&told->reason)) co_return "kicked: " + k->reason;
  co_return "another reason";
}

// Writes a Hello frame a byte every 200 ms, all but its last byte, until told to stop.
asio::awaitable<void> trickle_hello(std::shared_ptr<GameClient> client, std::shared_ptr<std::atomic<bool>> going) {
  const proto::ClientMessage hello = proto::client::Hello{proto::PROTOCOL_VERSION, client->key().pk, "slow"};
  const auto payload = proto::encode_client_message(hello);
  const auto prefix = vossik_server::transport::frame::encode_length(static_cast<std::uint32_t>(payload.size()));
  std::vector<std::uint8_t> bytes(prefix.begin(), prefix.end());
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (std::size_t i = 0; i + 1 < bytes.size() && *going && !client->quic().is_closed(); ++i) {
    auto writing = client->quic().write_all(std::span(bytes).subspan(i, 1));
    if (!(co_await std::move(writing))) co_return;
    pause.expires_after(200ms);
    std::error_code ignored;
    auto waiting = pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_await std::move(waiting);
  }
}

TEST(Connections, JoinStreamChatAndShutDown) {
  Harness h;
  auto alice = h.client(1);
  auto bob = h.client(2);
  const auto joined = h.on_client([&]() -> asio::awaitable<std::vector<proto::ServerMessage>> {
    if (!(co_await alice->open()) || !(co_await alice->login("alice"))) co_return std::vector<proto::ServerMessage>{};
    co_return co_await alice->join();
  }());
  ASSERT_GE(joined.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<proto::server::Welcome>(joined[0]));
  EXPECT_TRUE(std::holds_alternative<proto::server::ViewDistance>(joined[1])) << "no SkyTable without a run-time sky";
  EXPECT_TRUE(std::holds_alternative<proto::server::ViewContents>(joined.back()));

  // Window chunks arrive once each, within the radius.
  std::size_t repeats = 0;
  const auto chunks = h.on_client([&]() -> asio::awaitable<std::set<std::tuple<int, int, int>>> {
    std::set<std::tuple<int, int, int>> seen;
    while (seen.size() < 12 && repeats == 0) {
      auto chunk = co_await alice->next_of<proto::server::Chunk>();
      if (!chunk) break;
      repeats += seen.insert({chunk->pos.x, chunk->pos.y, chunk->pos.z}).second ? 0 : 1;
    }
    co_return seen;
  }());
  EXPECT_EQ(chunks.size(), 12u);
  EXPECT_EQ(repeats, 0u);
  for (const auto& [x, y, z] : chunks) {
    EXPECT_LE(std::abs(x), 2);
    EXPECT_LE(std::abs(z), 2);
  }

  // Chat from bob reaches alice.
  const auto heard = h.on_client([&]() -> asio::awaitable<std::string> {
    if (!(co_await bob->open()) || !(co_await bob->login("bob"))) co_return "";
    (void)co_await bob->join();
    const proto::ClientMessage chat = proto::client::Chat{"hello alice"};
    (void)co_await bob->send(chat);
    for (;;) {
      auto m = co_await alice->next_of<proto::server::Chat>();
      if (!m) co_return "";
      if (m->from == bob->uuid()) co_return m->text;
    }
  }());
  EXPECT_EQ(heard, "hello alice");

  // Shutdown closes every connection with code 0 and "server shutting down"; the loop ends.
  EXPECT_TRUE(h.shut_down());
  const auto close =
      h.on_client([&]() -> asio::awaitable<ClientClose> { co_return co_await alice->quic().closed(); }());
  EXPECT_EQ(close.kind, ClientClose::Kind::PeerApplication);
  EXPECT_EQ(close.code, 0u);
  EXPECT_EQ(close.reason, "server shutting down");
}

TEST(Connections, RefusalsAndKicksReachTheClient) {
  Harness h(1);
  auto old_client = h.client(3);
  // A wrong protocol version is refused with its reason.
  const bool old_in = h.on_client([&]() -> asio::awaitable<bool> {
    if (!(co_await old_client->open())) co_return true;
    co_return co_await old_client->login("old", 1);
  }());
  EXPECT_FALSE(old_in);
  ASSERT_TRUE(old_client->refusal.has_value());
  ASSERT_TRUE(std::holds_alternative<proto::server::Disconnect>(*old_client->refusal));
  EXPECT_TRUE(std::holds_alternative<proto::disconnect::VersionMismatch>(
      std::get<proto::server::Disconnect>(*old_client->refusal).reason));

  // A frame error is told as Protocol.
  auto rude = h.client(4);
  const auto told = h.on_client([&]() -> asio::awaitable<std::optional<proto::server::Disconnect>> {
    if (!(co_await rude->open())) co_return std::nullopt;
    const std::vector<std::uint8_t> empty_frame{0, 0, 0, 0};
    (void)co_await rude->quic().write_all(empty_frame);
    co_return co_await rude->next_of<proto::server::Disconnect>();
  }());
  ASSERT_TRUE(told.has_value());
  ASSERT_TRUE(std::holds_alternative<proto::disconnect::Protocol>(told->reason));
  EXPECT_EQ(std::get<proto::disconnect::Protocol>(told->reason).text, "peer declared an empty message");

  // A kick carries its text.
  auto carol = h.client(5);
  const auto kicked = h.on_client([&]() -> asio::awaitable<std::optional<proto::server::Disconnect>> {
    if (!(co_await carol->open()) || !(co_await carol->login("carol"))) co_return std::nullopt;
    (void)co_await carol->join();
    h.shared->kick(carol->uuid(), "take a break");
    co_return co_await carol->next_of<proto::server::Disconnect>();
  }());
  ASSERT_TRUE(kicked.has_value());
  ASSERT_TRUE(std::holds_alternative<proto::disconnect::Kicked>(kicked->reason));
  EXPECT_EQ(std::get<proto::disconnect::Kicked>(kicked->reason).reason, "take a break");
}

TEST(Connections, AnAttemptAfterTheStopFlagIsRefusedAndEndsTheLoop) {
  Harness h;
  auto early = h.client(1);
  ASSERT_TRUE(h.on_client([&]() -> asio::awaitable<bool> { co_return co_await early->open(); }()));
  h.shared->control()->stop = true;
  auto late = h.client(2);
  const auto close = h.on_client([&]() -> asio::awaitable<ClientClose> {
    (void)co_await late->open();
    co_return co_await late->quic().closed();
  }());
  // Refused: closed by the server, at the application or the transport level.
  EXPECT_NE(close.kind, ClientClose::Kind::Open);
  // The loop closed the endpoint for the client already connected too, and ended.
  const auto first_close =
      h.on_client([&]() -> asio::awaitable<ClientClose> { co_return co_await early->quic().closed(); }());
  EXPECT_EQ(first_close.reason, "server shutting down");
  EXPECT_TRUE(h.shut_down());
}

// The network thread ends its runtime once the accept loop is over (or without waiting for
// it): connection tasks still waiting anywhere are dropped with it. Tasks here wait in their
// select, inside a write a client never reads, for the stream of a client that never opens
// one, and for the identity registry's lock; nothing of them may stay behind.
TEST(Connections, DroppingTheRuntimeReleasesEveryTaskTheSharedStateAndTheEndpoint) {
  for (const bool loop_ended : {true, false}) {
    SCOPED_TRACE(loop_ended ? "after the accept loop ended" : "with the accept loop running");
    Harness::Options options;
    options.serve.login_deadline = std::chrono::hours(1);
    options.serve.flush_wait = std::chrono::hours(1);
    options.blob = 128 * 1024;
    Harness h(options);
    auto idle = h.client(1);
    auto streamless = h.client(2);
    vossik_test::ClientOptions small_window;
    small_window.stream_window = 16 * 1024;
    auto deaf = h.client(3, small_window);
    auto gated = h.client(4);
    ASSERT_TRUE(h.on_client([&]() -> asio::awaitable<bool> {
      for (auto* c : {idle.get(), deaf.get()}) {
        auto opening = c->open();
        if (!(co_await std::move(opening))) co_return false;
        const std::string name = c == idle.get() ? "idle" : "deaf";
        auto logging_in = c->login(name);
        if (!(co_await std::move(logging_in))) co_return false;
        auto joining = c->join();
        const auto joined = co_await std::move(joining);
        if (joined.empty()) co_return false;
      }
      auto shaking = streamless->quic().handshake();
      const auto shaken = co_await std::move(shaking);
      co_return shaken.has_value();
    }()));
    // Chunks stream to the client that reads nothing until its task waits inside a write.
    const auto served_by = std::chrono::steady_clock::now() + 60s;
    while (h.chunks_served < 40 && std::chrono::steady_clock::now() < served_by) std::this_thread::sleep_for(1ms);
    EXPECT_GE(h.chunks_served.load(), 40u);
    auto registry = h.shared->identities.try_lock();
    ASSERT_TRUE(registry);
    ASSERT_TRUE(h.on_client([&]() -> asio::awaitable<bool> {
      auto opening = gated->open();
      if (!(co_await std::move(opening))) co_return false;
      const proto::ClientMessage hello = proto::client::Hello{proto::PROTOCOL_VERSION, gated->key().pk, "gated"};
      auto sending = gated->send(hello);
      co_return co_await std::move(sending);
    }()));
    if (loop_ended) {
      EXPECT_TRUE(h.shut_down());
    }

    const auto address = h.endpoint->local_endpoint();
    std::weak_ptr<ep::Shared> shared = h.shared;
    h.drop_runtime();
    registry.reset();
    h.shared.reset();
    EXPECT_TRUE(shared.expired()) << "a connection task kept the shared state";
    // The endpoint went with its socket: the address is free again.
    asio::io_context io;
    asio::ip::udp::socket socket(io, asio::ip::udp::v4());
    asio::error_code ec;
    socket.bind(address, ec);
    EXPECT_FALSE(ec) << ec.message();
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "leaks are listed above";
#endif
  }
}

// Slow logins end at the deadline, counted from the handshake: a Hello trickled a byte at a
// time, and silence after the handshake (a stream the client opened but never wrote to does
// not reach the server either).
TEST(ConnectionsHostile, SlowLoginsEndAtTheDeadline) {
  Harness::Options options;
  options.serve.login_deadline = 5s;
  Harness h(options);
  const auto window = window_of(*h.shared);
  std::shared_ptr<GameClient> trickle = h.client(10);
  auto streamless = h.client(12);
  auto good = h.client(1);
  const auto started = std::chrono::steady_clock::now();

  auto trickled = asio::co_spawn(
      h.client_io,
      [&]() -> asio::awaitable<std::string> {
        auto opening = trickle->open();
        if (!(co_await std::move(opening))) co_return "no connection";
        // The writer stops short of the frame's last byte, or once the farewell came.
        auto trickling = std::make_shared<std::atomic<bool>>(true);
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, trickle_hello(trickle, trickling), asio::detached);
        auto told = farewell(*trickle);
        auto text = co_await std::move(told);
        *trickling = false;
        auto closing = trickle->quic().closed();
        const auto close = co_await std::move(closing);
        co_return text + " / " + close.reason;
      },
      asio::use_future);
  auto unopened = asio::co_spawn(
      h.client_io,
      [&]() -> asio::awaitable<std::string> {
        auto shaking = streamless->quic().handshake();
        if (!(co_await std::move(shaking))) co_return "no connection";
        auto closing = streamless->quic().closed();
        const auto close = co_await std::move(closing);
        co_return std::to_string(close.code) + " / " + close.reason;
      },
      asio::use_future);

  EXPECT_EQ(h.on_client(play(*good, "good", window)), "");
  for (auto* f : {&trickled, &unopened}) ASSERT_EQ(f->wait_for(300s), std::future_status::ready);
  const std::string told = "login did not finish within 30 seconds";
  EXPECT_EQ(trickled.get(), told + " / disconnected");
  EXPECT_EQ(unopened.get(), "0 / " + told);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);
}

// Declared lengths over the limit the reader applies are refused before any payload is read:
// 4,096 bytes before login (also for a 1 MiB frame whose payload never comes), 1,048,576 in
// the world.
TEST(ConnectionsHostile, OversizedDeclaredLengthsAreRefusedAtOnce) {
  Harness h;
  const auto window = window_of(*h.shared);
  struct Case {
    const char* name;
    bool in_world;
    std::uint32_t declared;
    std::string told;
  };
  const Case cases[] = {
      {"4,097 before login", false, 4097, "peer declared a 4097-byte message, over the 4096-byte limit"},
      {"a stalled 1 MiB before login", false, 1'048'576,
       "peer declared a 1048576-byte message, over the 4096-byte limit"},
      {"1,048,577 in the world", true, 1'048'577, "peer declared a 1048577-byte message, over the 1048576-byte limit"},
  };
  std::vector<std::unique_ptr<GameClient>> hostile;
  std::vector<std::future<std::string>> outcomes;
  std::uint8_t seed = 20;
  for (const auto& c : cases) {
    auto& client = *hostile.emplace_back(h.client(seed++));
    outcomes.push_back(asio::co_spawn(
        h.client_io,
        [&client, &c]() -> asio::awaitable<std::string> {
          auto opening = client.open();
          if (!(co_await std::move(opening))) co_return "no connection";
          if (c.in_world) {
            const std::string name = "big";
            auto logging_in = client.login(name);
            if (!(co_await std::move(logging_in))) co_return "no login";
            auto joining = client.join();
            if ((co_await std::move(joining)).empty()) co_return "no join";
          }
          const auto prefix = vossik_server::transport::frame::encode_length(c.declared);
          auto writing = client.quic().write_all(prefix);
          if (!(co_await std::move(writing))) co_return "not written";
          auto told = farewell(client);
          auto text = co_await std::move(told);
          auto closing = client.quic().closed();
          const auto close = co_await std::move(closing);
          co_return text + " / " + close.reason;
        },
        asio::use_future));
  }
  auto good = h.client(1);
  EXPECT_EQ(h.on_client(play(*good, "good", window)), "");
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    ASSERT_EQ(outcomes[i].wait_for(300s), std::future_status::ready) << cases[i].name;
    EXPECT_EQ(outcomes[i].get(), cases[i].told + " / disconnected") << cases[i].name;
  }
}

// Clients flooding chat, placements and inputs at full speed: what does not fit is refused,
// the refused placements are logged at most once a second, and every queue stays within its
// bound.
TEST(ConnectionsHostile, FloodsAreRefusedWithinTheirBoundsAndWarnAtMostOnceASecond) {
  LogCapture logs;
  Harness h;
  const auto window = window_of(*h.shared);
  constexpr int FLOOD = 6000;
  using Make = proto::ClientMessage (*)(int);
  struct Flood {
    const char* name;
    Make make;
  };
  const Flood floods[] = {
      {"chat", [](int i) -> proto::ClientMessage { return proto::client::Chat{"flood " + std::to_string(i)}; }},
      {"placements",
       [](int) -> proto::ClientMessage {
         return proto::client::Place{vossik_core::coords::SubNodePos{0, 0, 0}, 1, 0, {0, 0, 0}, std::nullopt, {}};
       }},
      {"inputs",
       [](int i) -> proto::ClientMessage {
         return proto::client::PlayerInput{static_cast<std::uint64_t>(i), {1.0F, 0.0F, 0.0F}, {0.0F, 0.0F}, 1};
       }},
  };
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<GameClient>> flooders;
  std::vector<std::future<int>> sent;
  std::uint8_t seed = 30;
  for (const auto& f : floods) {
    auto& client = *flooders.emplace_back(h.client(seed++));
    sent.push_back(asio::co_spawn(
        h.client_io,
        [&client, &f]() -> asio::awaitable<int> {
          auto opening = client.open();
          if (!(co_await std::move(opening))) co_return -1;
          const std::string name = f.name;
          auto logging_in = client.login(name);
          if (!(co_await std::move(logging_in))) co_return -1;
          auto joining = client.join();
          if ((co_await std::move(joining)).empty()) co_return -1;
          int n = 0;
          for (; n < FLOOD; ++n) {
            const auto message = f.make(n);
            auto sending = client.send(message);
            if (!(co_await std::move(sending))) break;
          }
          // The task answers in order: once this answer comes, the flood has been handled.
          const proto::ClientMessage view = proto::client::ViewDistance{2, 1};
          auto asking = client.send(view);
          if (!(co_await std::move(asking))) co_return -1;
          auto answering = client.next_of<proto::server::ViewDistance>();
          if (!(co_await std::move(answering))) co_return -1;
          co_return n;
        },
        asio::use_future));
  }
  auto good = h.client(1);
  EXPECT_EQ(h.on_client(play(*good, "good", window)), "");
  for (std::size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ(sent[i].wait_for(300s), std::future_status::ready) << floods[i].name;
    EXPECT_EQ(sent[i].get(), FLOOD) << floods[i].name << ": the flooder stays connected";
  }
  const auto placements = h.shared->drain_placements().size();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  EXPECT_EQ(placements, ep::INPUT_QUEUE_CAPACITY) << "the queue holds what fits and no more";
  const auto warned = logs.count("placement queue is full; dropping a placement");
  EXPECT_GE(warned, 1u);
  EXPECT_LE(warned, static_cast<std::size_t>(seconds.count()) + 1) << "one WARN a second at most";
  {
    auto table = h.shared->player_table();
    std::lock_guard lock(table->mutex);
    for (const auto& [uuid, record] : table->records) {
      EXPECT_LE(record.inputs.queued(), vossik_core::phys::input::InputQueue::WINDOW);
    }
  }
  EXPECT_LE(h.shared->drain_chat().size(), ep::INPUT_QUEUE_CAPACITY);
}

// A client that never reads: its task waits inside a write and holds no more than the
// transport's bound, the others go on unharmed, a kick aimed at it closes it, and shutdown
// ends the one left.
TEST(ConnectionsHostile, AClientThatNeverReadsCanBeKickedAndShutDown) {
  Harness h;
  const auto window = window_of(*h.shared);
  vossik_test::ClientOptions small_window;
  small_window.stream_window = 16 * 1024;
  auto kicked = h.client(40, small_window);
  auto left = h.client(41, small_window);
  ASSERT_TRUE(h.on_client([&]() -> asio::awaitable<bool> {
    for (auto* c : {kicked.get(), left.get()}) {
      auto opening = c->open();
      if (!(co_await std::move(opening))) co_return false;
      const std::string name = c == kicked.get() ? "kicked" : "left";
      auto logging_in = c->login(name);
      if (!(co_await std::move(logging_in))) co_return false;
      auto joining = c->join();
      if ((co_await std::move(joining)).empty()) co_return false;
    }
    co_return true;
  }()));
  // More than the transport holds for a client before a write waits: both tasks end up
  // inside a write that never finishes.
  const std::string big(512 * 1024, 'x');
  for (int i = 0; i < 12; ++i) h.shared->broadcast(proto::server::Chat{std::nullopt, big});

  auto good = h.client(1);
  EXPECT_EQ(h.on_client(play(*good, "good", window)), "");

  h.shared->kick(kicked->uuid(), "wake up");
  const auto close =
      h.on_client([&]() -> asio::awaitable<ClientClose> { co_return co_await kicked->quic().closed(); }());
  EXPECT_EQ(close.kind, ClientClose::Kind::PeerApplication);
  EXPECT_EQ(close.code, 0u);
  // Inside its write the kick's reason closes it; had the task come to the kick first, its
  // Disconnect would have been flushed and closed as usual.
  EXPECT_TRUE(close.reason == "wake up" || close.reason == "disconnected") << close.reason;
  EXPECT_FALSE(left->quic().is_closed());

  EXPECT_TRUE(h.shut_down());
  const auto last = h.on_client([&]() -> asio::awaitable<ClientClose> { co_return co_await left->quic().closed(); }());
  EXPECT_EQ(last.reason, "server shutting down");
}

// Anyone may send the endpoint an empty datagram: it is ignored, and players go on.
TEST(ConnectionsHostile, AnEmptyDatagramIsIgnored) {
  Harness h;
  const auto window = window_of(*h.shared);
  asio::io_context io;
  asio::ip::udp::socket socket(io, asio::ip::udp::v4());
  for (int i = 0; i < 3; ++i) socket.send_to(asio::const_buffer(nullptr, 0), h.endpoint->local_endpoint());
  auto good = h.client(1);
  EXPECT_EQ(h.on_client(play(*good, "good", window)), "");
}

}  // namespace
