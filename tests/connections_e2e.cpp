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
#include "support/game_client.hpp"
#include "support/quic_client.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/co_spawn.hpp>
#include <asio/ip/udp.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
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
    loop_ = asio::co_spawn(runtime_->task_executor(), ep::accept_loop(*endpoint, shared, options.serve),
                           asio::use_future);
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
    const bool ended = loop_.wait_for(20s) == std::future_status::ready;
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
    if (f.wait_for(30s) != std::future_status::ready) std::abort();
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
          r.reply.send(ep::Served{std::vector<std::uint8_t>(blob_, 1), std::nullopt, std::nullopt, {128, 128, 128}, false});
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
  const auto close = h.on_client([&]() -> asio::awaitable<ClientClose> { co_return co_await alice->quic().closed(); }());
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
    for (int i = 0; i < 10'000 && h.chunks_served < 40; ++i) std::this_thread::sleep_for(1ms);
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


}  // namespace
