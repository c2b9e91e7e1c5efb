// g++ 12 may destroy a temporary twice when its full-expression holds co_await: nothing
// with a destructor is built inside a co_await expression here.
//
// The QUIC transport end to end over loopback: the endpoint runs in this process on the
// network runtime, the test client on a thread of its own.
#include "core/test_support/temp_dir.hpp"
#include "server/cert.hpp"
#include "server/sync/runtime.hpp"
#include "server/transport/endpoint.hpp"
#include "support/quic_client.hpp"

// asio allocates and frees coroutine frames through its own operator new/delete pair; g++
// 12 cannot see that they match once the frames are inlined here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <future>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using vossik_server::cert::ServerCert;
using vossik_server::transport::endpoint::CloseInfo;
using vossik_server::transport::endpoint::Connection;
using vossik_server::transport::endpoint::Endpoint;
using vossik_server::transport::endpoint::TransportErrc;
using vossik_test::ClientClose;
using vossik_test::ClientOptions;
using vossik_test::QuicClient;
using Bytes = std::vector<std::uint8_t>;

// Fills `n` bytes from a xorshift generator, keeping the low byte of the state after each round,
// so the same `n` and `seed` always give the same bytes and the reader can rebuild what was sent.
// The `+ 1` makes seed 0 start from state 1; a state of 0 would stay 0 and give only zero bytes.
Bytes pattern(std::size_t n, std::uint32_t seed) {
  Bytes v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return v;
}

// Suspends only the calling coroutine on a timer of its own executor, so the thread keeps driving
// other coroutines and QUIC traffic while this one waits.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// What the server does with one connection. The default echoes every frame and, when the
// reader fails on anything but the end of the stream, closes with code 1 and the error's
// text as the reason.
using Handler = std::function<asio::awaitable<void>(Connection)>;

// Accepts a single bidirectional stream per connection, which is why frames on any later stream
// are never read. Reading ends quietly at end of stream, ends with close code 1 on any other read
// error, and ends silently when a write fails.
asio::awaitable<void> echo(Connection conn) {
  auto stream = co_await conn.accept_bi();
  if (!stream) co_return;
  for (;;) {
    auto payload = co_await stream->read_frame();
    if (!payload) {
      if (!payload.error().end_of_stream()) conn.close(1, payload.error().message());
      co_return;
    }
    if (!co_await stream->write_frame(*payload)) co_return;
  }
}

class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fingerprint is kept so every client can pin it through `options()`.
    auto cert = ServerCert::load_or_create(dir_);
    ASSERT_TRUE(cert.has_value()) << vossik_core::display_chain(cert.error());
    fingerprint_ = cert->fingerprint;
    auto ep = Endpoint::bind(runtime_.executor(), {asio::ip::make_address("127.0.0.1"), 0}, std::move(*cert));
    ASSERT_TRUE(ep.has_value()) << vossik_core::display_chain(ep.error());
    endpoint_ = std::move(*ep);
  }

  // Steps run in order: close the endpoint, wait until it is idle, wait for the accept loop to
  // leave, and wait for the detached handlers to return. Only then is the runtime shut down, so no
  // coroutine still reaches `handler_` or `this`. When SetUp failed before binding, only the
  // shutdown runs.
  void TearDown() override {
    if (endpoint_) {
      endpoint_->close(0, "server shutting down");
      // `wait_idle` is spawned with `use_future` so this thread can block on it with a 30 s limit
      // instead of co_awaiting it.
      auto idle = asio::co_spawn(runtime_.task_executor(), endpoint_->wait_idle(), asio::use_future);
      EXPECT_EQ(idle.wait_for(30s), std::future_status::ready);
      // `accept_loop_` is valid only once `serve` ran; the closed endpoint makes `accept` fail,
      // which breaks the loop.
      if (accept_loop_.valid()) {
        EXPECT_EQ(accept_loop_.wait_for(30s), std::future_status::ready);
      }
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      // Handlers are spawned detached and have no future, so the counter is polled every 5 ms, for
      // up to 30 s.
      while (live_handlers_.load() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
      }
      EXPECT_EQ(live_handlers_.load(), 0);
    }
    runtime_.shutdown();
  }

  // Runs `handler` for every connection. The handler (and whatever it captures) lives in
  // the fixture, and TearDown waits for every handler to return.
  void serve(Handler handler = echo) {
    // Stored before the loop starts, because each `run_handler` reads `handler_` through `this`.
    handler_ = std::move(handler);
    accept_loop_ = asio::co_spawn(
        runtime_.task_executor(),
        [this, ep = *endpoint_]() mutable -> asio::awaitable<void> {
          for (;;) {
            auto conn = co_await ep.accept();
            if (!conn) break;
            // Counted before the spawn, not inside the handler, so TearDown cannot see zero while
            // a handler has been spawned but has not started yet.
            ++live_handlers_;
            asio::co_spawn(runtime_.task_executor(), run_handler(std::move(*conn)), asio::detached);
          }
        },
        asio::use_future);
  }

  // Calls the stored handler and decrements the counter only after the handler's coroutine has run
  // to its end.
  asio::awaitable<void> run_handler(Connection conn) {
    auto op = handler_(std::move(conn));
    co_await std::move(op);
    --live_handlers_;
  }

  // Only the pinned fingerprint is set; each test changes ALPN, timeouts or the fingerprint on its
  // own copy.
  ClientOptions options() const {
    ClientOptions o;
    o.fingerprint = fingerprint_;
    return o;
  }

  // Runs `task` on a client thread of its own until it finishes (or the deadline passes).
  void run_client(std::function<asio::awaitable<void>(asio::any_io_executor)> task,
                  std::chrono::seconds deadline = 60s) {
    // A fresh io_context, apart from the server's runtime, runs on the calling thread. The
    // completion handler stops it at once and rethrows any exception from the task, so the
    // exception leaves `run_for`. If the deadline passes first, `finished` stays false and the
    // expectation fails.
    asio::io_context io;
    bool finished = false;
    asio::co_spawn(io, task(io.get_executor()), [&](std::exception_ptr e) {
      finished = true;
      io.stop();
      if (e) std::rethrow_exception(e);
    });
    io.run_for(deadline);
    EXPECT_TRUE(finished) << "client did not finish in time";
  }

  // Points the client at the port the endpoint was actually bound to.
  std::shared_ptr<QuicClient> start(asio::any_io_executor ex, ClientOptions o) {
    return QuicClient::start(ex, endpoint_->local_endpoint(), std::move(o));
  }

  // Must stay declared before `dir_`, which is initialised from `tmp_.path()` in declaration
  // order.
  vossik_core::test_support::TempDir tmp_{"vossik-e2e"};
  const std::filesystem::path dir_ = tmp_.path();
  vossik_server::cert::Fingerprint fingerprint_{};
  vossik_server::sync::Runtime runtime_{2};
  std::optional<Endpoint> endpoint_;
  std::future<void> accept_loop_;
  Handler handler_;
  // Atomic because handlers change it on the runtime's threads while TearDown reads it on the test
  // thread.
  std::atomic<int> live_handlers_{0};
};

TEST_F(Transport, HandshakeWithVossikAlpnAndFramesAtBothLimitsBothWays) {
  serve();
  run_client([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = start(ex, options());
    auto hs = co_await client->handshake();
    EXPECT_TRUE(hs.has_value()) << (hs ? "" : hs.error().detail);
    if (!hs) co_return;
    EXPECT_EQ(client->negotiated_alpn(), "vossik/1");
    EXPECT_EQ(client->peer_fingerprint(), fingerprint_);
    EXPECT_TRUE(client->open_stream().has_value());
    // The sizes are the smallest frame, 1 byte, and the largest, 1,048,576 bytes, which the length
    // test below puts at the limit. A second 1-byte frame shows the stream still frames correctly
    // after the large one.
    for (std::size_t size : {std::size_t{1}, std::size_t{1'048'576}, std::size_t{1}}) {
      const auto payload = pattern(size, static_cast<std::uint32_t>(size));
      auto w = co_await client->write_frame(payload);
      EXPECT_TRUE(w.has_value());
      auto back = co_await client->read_frame();
      EXPECT_TRUE(back.has_value()) << (back ? "" : back.error().message());
      if (back) {
        EXPECT_TRUE(*back == payload) << "echo of " << size << " bytes differs";
      }
    }
    client->close(0, "bye");
  });
}

TEST_F(Transport, AnotherProtocolOrNoneIsRefused) {
  serve();
  // Three refused offers: an unrelated protocol, no protocol at all, and a different version
  // listed beside another protocol.
  const std::vector<std::vector<std::string>> offers{{"other/1"}, {}, {"vossik/2", "h3"}};
  for (const auto& offer : offers) {
    run_client([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto o = options();
      o.alpn = offer;
      auto client = start(ex, o);
      auto hs = co_await client->handshake();
      EXPECT_FALSE(hs.has_value());
      if (hs) co_return;
      // CRYPTO_ERROR carrying TLS alert 120, no_application_protocol.
      EXPECT_EQ(hs.error().kind, ClientClose::Kind::PeerTransport) << hs.error().detail;
      // 0x178 is 0x100 plus 120, matching the comment above.
      EXPECT_EQ(hs.error().code, 0x178u);
    });
  }
}

TEST_F(Transport, ClientRefusesACertificateWithAnotherFingerprint) {
  serve();
  run_client([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto o = options();
    // Flips the low bit of the first byte, so the pinned value differs from the server's real
    // fingerprint by a single bit.
    o.fingerprint->at(0) ^= 1;
    auto client = start(ex, o);
    auto hs = co_await client->handshake();
    EXPECT_FALSE(hs.has_value());
    if (!hs) {
      EXPECT_EQ(hs.error().detail, "server certificate fingerprint mismatch");
    }
    // The handshake is refused, but the client still reports the fingerprint the server presented,
    // which equals the real one.
    EXPECT_EQ(client->peer_fingerprint(), fingerprint_);
  });
}

TEST_F(Transport, DeclaredLengthOutsideTheRangeIsRefusedAtOnce) {
  serve();
  struct Case {
    std::array<std::uint8_t, 4> prefix;
    std::string reason;
  };
  // The prefix is a 4-byte big-endian length: 0x00100001 is 1,048,577, one byte over the
  // 1,048,576-byte limit; a zero length is refused as empty. Code 1 and the text come from
  // `echo`'s close on a read error.
  const Case cases[] = {
      {{0, 0, 0, 0}, "peer declared an empty message"},
      {{0x00, 0x10, 0x00, 0x01}, "peer declared a 1048577-byte message, over the 1048576-byte limit"},
  };
  for (const auto& c : cases) {
    run_client([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto client = start(ex, options());
      if (!co_await client->handshake()) co_return ADD_FAILURE();
      EXPECT_TRUE(client->open_stream().has_value());
      // Only the prefix: the server must refuse it without waiting for (or making room
      // for) a payload.
      auto sent = co_await client->write_all(c.prefix);
      EXPECT_TRUE(sent.has_value());
      auto end = co_await client->closed();
      EXPECT_EQ(end.kind, ClientClose::Kind::PeerApplication);
      EXPECT_EQ(end.code, 1u);
      EXPECT_EQ(end.reason, c.reason);
    });
  }
}

TEST_F(Transport, ClientSeesTheCloseCodeAndReason) {
  // This handler replies once and then closes with its own code, 42. It also checks from the
  // server side that its own close is reported as `closed_locally`.
  serve([](Connection conn) -> asio::awaitable<void> {
    auto stream = co_await conn.accept_bi();
    if (!stream) co_return;
    auto frame = co_await stream->read_frame();
    if (!frame) co_return;
    const Bytes reply{'o', 'k'};
    co_await stream->write_frame(reply);
    // Deliver the reply before closing.
    co_await stream->finish();
    conn.close(42, "server shutting down");
    auto info = co_await conn.closed();
    EXPECT_EQ(info.error, TransportErrc::closed_locally);
  });
  run_client([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = start(ex, options());
    if (!co_await client->handshake()) co_return ADD_FAILURE();
    EXPECT_TRUE(client->open_stream().has_value());
    const auto hello = pattern(10, 1);
    co_await client->write_frame(hello);
    auto reply = co_await client->read_frame();
    EXPECT_TRUE(reply.has_value());
    if (reply) {
      EXPECT_EQ(*reply, (Bytes{'o', 'k'}));
    }
    auto end = co_await client->closed();
    EXPECT_EQ(end.kind, ClientClose::Kind::PeerApplication);
    EXPECT_EQ(end.code, 42u);
    EXPECT_EQ(end.reason, "server shutting down");
  });
}

// Every client completes a round trip first, so all three connections are counted by the endpoint
// before it closes them together.
TEST_F(Transport, EndpointCloseReachesEveryClient) {
  serve();
  run_client([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    std::vector<std::shared_ptr<QuicClient>> clients;
    for (int i = 0; i < 3; ++i) {
      clients.push_back(start(ex, options()));
      if (!co_await clients.back()->handshake()) co_return ADD_FAILURE();
      clients.back()->open_stream();
      const auto small = pattern(3, 3);
      co_await clients.back()->write_frame(small);
      auto back = co_await clients.back()->read_frame();
      EXPECT_TRUE(back.has_value());
    }
    EXPECT_EQ(endpoint_->connection_count(), 3u);
    endpoint_->close(0, "server shutting down");
    for (auto& c : clients) {
      auto end = co_await c->closed();
      EXPECT_EQ(end.kind, ClientClose::Kind::PeerApplication);
      EXPECT_EQ(end.code, 0u);
      EXPECT_EQ(end.reason, "server shutting down");
    }
  });
}

TEST_F(Transport, StreamsAfterTheFirstAreIgnored) {
  serve();
  run_client([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = start(ex, options());
    if (!co_await client->handshake()) co_return ADD_FAILURE();
    EXPECT_TRUE(client->open_stream().has_value());
    // A well-formed frame on a second stream: it must not be read, nor echoed.
    const auto stray = pattern(100, 9);
    // A hand-built frame: the big-endian 4-byte length 100 followed by its 100 bytes. If the
    // server read it, the echo of `payload` would come back wrong or out of order.
    Bytes framed{0, 0, 0, 100};
    framed.insert(framed.end(), stray.begin(), stray.end());
    client->send_on_extra_stream(framed);
    const auto payload = pattern(5000, 5);
    co_await client->write_frame(payload);
    auto back = co_await client->read_frame();
    EXPECT_TRUE(back.has_value());
    if (back) {
      EXPECT_TRUE(*back == payload);
    }
    const auto seven = pattern(7, 7);
    co_await client->write_frame(seven);
    back = co_await client->read_frame();
    if (back) {
      EXPECT_TRUE(*back == seven);
    }
    client->close(0, "bye");
  });
}

// Shows the sender is held to the stream receive window while the server reads nothing, and that
// the rest flows once reading starts.
TEST_F(Transport, FlowControlOpensOnlyAsTheServerReads) {
  // The server reads nothing until told to, then everything.
  auto release = std::make_shared<std::promise<void>>();
  // Shared pointers are captured by value so the promise and the counter live as long as the
  // handler stored in the fixture.
  auto released = release->get_future().share();
  auto total = std::make_shared<std::atomic<std::size_t>>(0);
  serve([released, total](Connection conn) -> asio::awaitable<void> {
    auto stream = co_await conn.accept_bi();
    if (!stream) co_return;
    while (released.wait_for(0s) != std::future_status::ready) co_await sleep_for(10ms);
    Bytes buf(65536);
    for (;;) {
      auto n = co_await stream->read_some(buf);
      if (!n || *n == 0) co_return;
      *total += *n;
      // The 1-byte reply is sent only when exactly 3,000,000 bytes have arrived, so the client's
      // read of it proves everything was read before `total` is checked.
      if (*total == 3'000'000) {
        const Bytes one(1, 1);
        co_await stream->write_all(one);
      }
    }
  });
  run_client([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = start(ex, options());
    if (!co_await client->handshake()) co_return ADD_FAILURE();
    EXPECT_TRUE(client->open_stream().has_value());
    const auto big = pattern(3'000'000, 1);
    co_await client->write_all(big);
    co_await sleep_for(500ms);
    // Nothing was read: the server has taken at most its stream window.
    EXPECT_EQ(total->load(), 0u);
    EXPECT_LE(client->stream_bytes_sent(), vossik_server::transport::endpoint::STREAM_RECEIVE_WINDOW);
    EXPECT_GT(client->stream_bytes_sent(), 0u);
    release->set_value();
    Bytes ack(1);
    auto n = co_await client->read_some(ack);
    EXPECT_TRUE(n.has_value() && *n == 1);
    EXPECT_EQ(total->load(), 3'000'000u);
    EXPECT_EQ(client->stream_bytes_sent(), 3'000'000u);
    client->close(0, "bye");
  });
}

TEST_F(Transport, IdleTimeoutDropsASilentClientThirtySecondsAfterItsLastPacket) {
  using Clock = std::chrono::steady_clock;
  // How each connection ended, as the server saw it, by the name the client sent first.
  struct Ended {
    std::mutex mutex;
    std::map<std::string, std::pair<std::error_code, Clock::time_point>> by_name;
  };
  auto ended = std::make_shared<Ended>();
  // Keys each connection by the first frame its client sends, echoes until reading fails, then
  // records how and when the connection ended, under the mutex because handlers run on the
  // runtime's threads.
  serve([ended](Connection conn) -> asio::awaitable<void> {
    auto stream = co_await conn.accept_bi();
    if (!stream) co_return;
    auto frame = co_await stream->read_frame();
    if (!frame) co_return;
    const std::string name(frame->begin(), frame->end());
    while (frame) {
      auto sent = co_await stream->write_frame(*frame);
      if (!sent) break;
      frame = co_await stream->read_frame();
    }
    auto info = co_await conn.closed();
    const auto at = Clock::now();
    std::lock_guard lock(ended->mutex);
    ended->by_name[name] = {info.error, at};
  });

  struct Row {
    std::string name;
    std::uint64_t idle_timeout_ms;            // what the client advertises (0: none)
    bool silent;                              // stops sending anything after the first echo
    std::chrono::milliseconds dropped_after;  // after its last packet; 0: stays
  };
  // The silent client that advertises 3,000 ms is dropped after 3 s, not 30 s: the shorter of the
  // two timeouts applies.
  const std::vector<Row> rows{
      // The server's keep-alives go unanswered; they must not hold the connection longer.
      {"silent", 0, true, 30s},
      {"silent with a shorter timeout of its own", 3'000, true, 3s},
      // Sends nothing of its own, but its transport acknowledges the keep-alives.
      {"quiet", 0, false, 0ms},
      {"talking every 5 s", 0, false, 0ms},
  };
  run_client(
      [&](asio::any_io_executor ex) -> asio::awaitable<void> {
        std::vector<std::shared_ptr<QuicClient>> clients;
        for (const auto& row : rows) {
          auto o = options();
          o.idle_timeout_ms = row.idle_timeout_ms;
          clients.push_back(start(ex, o));
          auto hs = co_await clients.back()->handshake();
          if (!hs) co_return ADD_FAILURE() << row.name;
          clients.back()->open_stream();
          const Bytes name(row.name.begin(), row.name.end());
          co_await clients.back()->write_frame(name);
          auto back = co_await clients.back()->read_frame();
          EXPECT_TRUE(back.has_value()) << row.name;
        }
        std::vector<Clock::time_point> last_sent(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
          if (rows[i].silent) {
            clients[i]->go_silent();
            last_sent[i] = clients[i]->last_sent();
          }
        }
        const auto silence = Clock::now();
        // Index 3 is the "talking every 5 s" row, so the order of `rows` must not change.
        auto& talking = clients[3];
        const Bytes ping{'p'};
        // Six pings, one every 5 s, span the 30 s silence; each gets an echo, so that client never
        // stays quiet for 30 s.
        while (Clock::now() - silence < 30s) {
          co_await sleep_for(5s);
          co_await talking->write_frame(ping);
          auto back = co_await talking->read_frame();
          EXPECT_TRUE(back.has_value());
        }
        // Give the server its timer tick past the 30 s, then look.
        for (int i = 0; i < 40; ++i) {
          {
            std::lock_guard lock(ended->mutex);
            if (ended->by_name.contains("silent")) break;
          }
          co_await sleep_for(50ms);
        }
        for (std::size_t i = 0; i < rows.size(); ++i) {
          const auto& row = rows[i];
          std::optional<std::pair<std::error_code, Clock::time_point>> end;
          {
            std::lock_guard lock(ended->mutex);
            if (auto it = ended->by_name.find(row.name); it != ended->by_name.end()) end = it->second;
          }
          if (row.silent) {
            EXPECT_TRUE(end.has_value()) << row.name << " was not dropped";
            if (!end) continue;
            EXPECT_EQ(end->first, TransportErrc::timed_out) << row.name;
            // Measured from the client's last packet to the moment the server saw the close, not
            // from when the silence began.
            const auto after = end->second - last_sent[i];
            EXPECT_GE(after, row.dropped_after) << row.name;
            // Within a timer tick, with room for a loaded machine; the keep-alive would add 10 s.
            EXPECT_LE(after, row.dropped_after + 1s) << row.name;
          } else {
            EXPECT_FALSE(end.has_value()) << row.name << " was dropped";
            EXPECT_FALSE(clients[i]->is_closed()) << row.name;
            // A client that was kept must still echo after the 30 s, showing its connection works
            // and is not just left open.
            co_await clients[i]->write_frame(ping);
            auto back = co_await clients[i]->read_frame();
            EXPECT_TRUE(back.has_value()) << row.name;
            clients[i]->close(0, "bye");
          }
        }
      },
      90s);
}

TEST_F(Transport, HundredClientsExchangeHundredFramesEachWithoutLoss) {
  serve();
  constexpr int kClients = 100, kFrames = 100;
  // Frame `i` of client `c` takes size index `(c * 7 + i) % 10`; for example client 1, frame 0
  // takes index 7, 9,000 bytes. Seeds `c * 1000 + i` stay distinct because `i` stays below 1000.
  static constexpr std::size_t kSizes[] = {1, 2, 100, 1199, 1200, 1500, 3000, 4096, 9000, 16384};
  std::atomic<int> verified_frames{0};
  std::atomic<std::size_t> verified_bytes{0};
  run_client(
      [&](asio::any_io_executor ex) -> asio::awaitable<void> {
        std::vector<std::future<void>> done;
        for (int c = 0; c < kClients; ++c) {
          done.push_back(asio::co_spawn(
              ex,
              [&, c]() -> asio::awaitable<void> {
                auto own = co_await asio::this_coro::executor;
                auto client = start(own, options());
                if (!co_await client->handshake()) co_return ADD_FAILURE() << "client " << c;
                client->open_stream();
                // Rebuilds any frame from `c` and `i` alone, so the reader can check echoes
                // without keeping the sent bytes.
                auto frame_of = [c](int i) {
                  const std::size_t size = kSizes[static_cast<std::size_t>(c * 7 + i) % std::size(kSizes)];
                  return pattern(size, static_cast<std::uint32_t>(c * 1000 + i));
                };
                // Writes run ahead of the reads: up to the whole conversation in flight.
                asio::co_spawn(
                    own,
                    [client, frame_of]() -> asio::awaitable<void> {
                      for (int i = 0; i < kFrames; ++i) {
                        const auto payload = frame_of(i);
                        co_await client->write_frame(payload);
                      }
                    },
                    asio::detached);
                for (int i = 0; i < kFrames; ++i) {
                  auto back = co_await client->read_frame();
                  if (!back) co_return ADD_FAILURE() << "client " << c << " frame " << i;
                  const auto want = frame_of(i);
                  if (*back != want) co_return ADD_FAILURE() << "client " << c << " frame " << i << " differs";
                  ++verified_frames;
                  verified_bytes += want.size();
                }
                client->close(0, "done");
              },
              asio::use_future));
        }
        // Poll the futures without blocking this (the only) client thread.
        for (auto& f : done) {
          while (f.wait_for(0s) != std::future_status::ready) co_await sleep_for(5ms);
        }
      },
      240s);
  // 100 clients × 100 frames: every one of the 10,000 echoes must have matched.
  EXPECT_EQ(verified_frames.load(), kClients * kFrames);
  std::size_t want_bytes = 0;
  // Recomputes the expected byte total with the same size rule as `frame_of`, so a lost or short
  // frame shows up even if its count were made up elsewhere.
  for (int c = 0; c < kClients; ++c) {
    for (int i = 0; i < kFrames; ++i) want_bytes += kSizes[static_cast<std::size_t>(c * 7 + i) % std::size(kSizes)];
  }
  EXPECT_EQ(verified_bytes.load(), want_bytes);
}

}  // namespace
