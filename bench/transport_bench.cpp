// QUIC transport figures over loopback, printed with their baselines from the same run:
// - one client streaming 64 KiB frames through the endpoint, against a plain TCP loopback
//   socket carrying the same frames;
// - handshakes per second with 8 clients connecting in parallel.
#include "server/cert.hpp"
#include "server/sync/runtime.hpp"
#include "server/transport/endpoint.hpp"
#include "server/transport/frame.hpp"

// The loopback test client is shared with the end-to-end tests. Compiled as part of this
// file, its coroutine frames look to g++ like header types without linkage.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#include "../tests/support/quic_client.cpp"
#pragma GCC diagnostic pop

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vossik_server::transport::endpoint::Connection;
using vossik_server::transport::endpoint::Endpoint;

// Each stream run carries 1600 frames of 65,536 bytes, 104,857,600 bytes in all, on both the QUIC
// and the TCP side.
constexpr std::size_t kFrame = 64 * 1024;
constexpr std::size_t kFrames = 1600;  // 100 MiB

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

template <class F>
void run_on_own_thread(F make_task) {
  asio::io_context io;
  asio::co_spawn(io, make_task(io.get_executor()), [&](std::exception_ptr) { io.stop(); });
  io.run();
}

// The server reads kFrames frames, then answers one byte.
asio::awaitable<void> sink(Connection conn) {
  // Counts frames, not bytes; if the stream or any read fails it returns without the ack, so the
  // client's read fails and its figure stays 0.
  auto stream = co_await conn.accept_bi();
  if (!stream) co_return;
  for (std::size_t i = 0; i < kFrames; ++i) {
    auto f = co_await stream->read_frame();
    if (!f) co_return;
  }
  const std::vector<std::uint8_t> ack(1, 1);
  co_await stream->write_frame(ack);
  // Holds the connection open after the ack until the client closes it.
  auto end = co_await conn.closed();
  (void)end;
}

// Returns 0 if the handshake fails or no ack arrives.
double quic_stream_mbps(Endpoint& ep) {
  double mbps = 0;
  run_on_own_thread([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = vossik_test::QuicClient::start(ex, ep.local_endpoint(), {});
    auto hs = co_await client->handshake();
    if (!hs) {
      fmt::print(stderr, "handshake failed: {}\n", hs.error().detail);
      co_return;
    }
    client->open_stream();
    const std::vector<std::uint8_t> payload(kFrame, 0x5A);
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < kFrames; ++i) {
      co_await client->write_frame(payload);
      // Keep about 8 MiB queued in the client, no more.
      while (client->queued_bytes() > 8u * 1024 * 1024) {
        // Polls on a 200 µs timer; each wait yields the thread so the client's own I/O on the same
        // context can drain the queue.
        asio::steady_timer t(ex, 200us);
        co_await t.async_wait(asio::use_awaitable);
      }
    }
    auto ack = co_await client->read_frame();
    // The clock stops only at the server's ack, so the time covers delivery of every frame, not
    // just queuing.
    const auto dt = Clock::now() - t0;
    // Bytes over seconds over 1e6: 104,857,600 bytes in 1 s gives about 104.9 MB/s.
    if (ack) mbps = static_cast<double>(kFrame * kFrames) / seconds(dt) / 1e6;
    client->close(0, "done");
  });
  return mbps;
}

double tcp_stream_mbps() {
  asio::io_context io;
  // Port 0 lets the system pick a free port; the acceptor listens before the server thread starts,
  // so the connect below finds it.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::thread server([&] {
    asio::ip::tcp::socket s = acceptor.accept();
    std::vector<std::uint8_t> buf(kFrame);
    for (std::size_t i = 0; i < kFrames; ++i) {
      std::array<std::uint8_t, 4> len{};
      asio::read(s, asio::buffer(len));
      const auto n = vossik_server::transport::frame::decode_length(len);
      // Sizing the buffer to each decoded length makes asio::read take exactly that frame, since
      // it reads until the buffer is full.
      buf.resize(n);
      asio::read(s, asio::buffer(buf));
    }
    // Five bytes, as many as the one-byte ack frame with its four-byte prefix, which is what the
    // client side reads.
    const std::array<std::uint8_t, 5> ack{0, 0, 0, 1, 1};
    asio::write(s, asio::buffer(ack));
  });
  asio::ip::tcp::socket c(io);
  c.connect(acceptor.local_endpoint());
  // Turns off Nagle's delay so each four-byte prefix is sent without waiting for more data.
  c.set_option(asio::ip::tcp::no_delay(true));
  const std::vector<std::uint8_t> payload(kFrame, 0x5A);
  const auto prefix = vossik_server::transport::frame::encode_length(static_cast<std::uint32_t>(kFrame));
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < kFrames; ++i) {
    asio::write(c, asio::buffer(prefix));
    asio::write(c, asio::buffer(payload));
  }
  std::array<std::uint8_t, 5> ack{};
  asio::read(c, asio::buffer(ack));
  const auto dt = Clock::now() - t0;
  server.join();
  return static_cast<double>(kFrame * kFrames) / seconds(dt) / 1e6;
}

double handshakes_per_second(Endpoint& ep) {
  constexpr int kParallel = 8;
  const auto span = 3s;
  std::atomic<int> done{0};
  std::atomic<int> failed{0};
  Clock::duration took{};
  run_on_own_thread([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    const auto t0 = Clock::now();
    // The eight inner coroutines reference this local; the loop below keeps the outer coroutine
    // alive until all have ended, so the reference stays valid.
    std::atomic<int> running{kParallel};
    for (int i = 0; i < kParallel; ++i) {
      asio::co_spawn(
          ex,
          [&, t0]() -> asio::awaitable<void> {
            // A handshake begun before the 3 s deadline may finish after it, so the elapsed time
            // is taken only once every client is done.
            while (Clock::now() - t0 < span) {
              auto client = vossik_test::QuicClient::start(ex, ep.local_endpoint(), {});
              auto hs = co_await client->handshake();
              if (hs) {
                ++done;
              } else {
                ++failed;
              }
              client->close(0, "done");
            }
            --running;
          },
          asio::detached);
    }
    while (running.load() > 0) {
      asio::steady_timer t(ex, 1ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    took = Clock::now() - t0;
  });
  // Only successful handshakes count toward the rate; failures are reported separately.
  if (failed.load() > 0) fmt::print("handshake failures: {}\n", failed.load());
  return done.load() / seconds(took);
}

}  // namespace

int main() {
  // The process id keeps concurrent runs from sharing a certificate directory.
  const auto dir = std::filesystem::temp_directory_path() / ("vossik-transport-bench-" + std::to_string(::getpid()));
  auto cert = vossik_server::cert::ServerCert::load_or_create(dir);
  if (!cert) {
    fmt::print(stderr, "{}\n", vossik_core::display_chain(cert.error()));
    return 1;
  }
  vossik_server::sync::Runtime runtime(2);
  auto ep = Endpoint::bind(runtime.executor(), {asio::ip::make_address("127.0.0.1"), 0}, std::move(*cert));
  if (!ep) {
    fmt::print(stderr, "{}\n", vossik_core::display_chain(ep.error()));
    return 1;
  }
  // Each accepted connection gets its own sink; the loop ends when accept fails, as after the
  // endpoint closes, and the future lets main wait for that.
  auto accept = asio::co_spawn(
      runtime.task_executor(),
      [e = *ep, &runtime]() mutable -> asio::awaitable<void> {
        for (;;) {
          auto conn = co_await e.accept();
          if (!conn) break;
          asio::co_spawn(runtime.task_executor(), sink(std::move(*conn)), asio::detached);
        }
      },
      asio::use_future);

  const double tcp = tcp_stream_mbps();
  const double quic = quic_stream_mbps(*ep);
  fmt::print("stream of 64 KiB frames, one client, {} MiB\n", kFrame * kFrames / (1024 * 1024));
  fmt::print("  tcp loopback:  {:8.1f} MB/s\n", tcp);
  fmt::print("  quic loopback: {:8.1f} MB/s\n", quic);
  // Falls back to 0 rather than dividing by a zero TCP figure.
  fmt::print("quic/tcp ratio: {:.3f} (target at least 0.25)\n", tcp > 0 ? quic / tcp : 0.0);
  const double hps = handshakes_per_second(*ep);
  fmt::print("handshakes with 8 clients in parallel: {:.0f} per second\n", hps);

  // Close the endpoint, wait for it to go idle, then for the accept loop, before stopping the
  // runtime; each wait gives up after 10 s and shutdown goes on regardless.
  ep->close(0, "server shutting down");
  auto idle = asio::co_spawn(runtime.task_executor(), ep->wait_idle(), asio::use_future);
  idle.wait_for(10s);
  accept.wait_for(10s);
  runtime.shutdown();
  std::filesystem::remove_all(dir);
  return 0;
}
