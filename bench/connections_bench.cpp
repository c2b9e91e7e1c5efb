// Connection tasks under load, with same-run baselines. N clients (default 64) log in, join
// and stream their windows (radii 6 and 4) from a test tick that answers every request with
// a 3 KiB blob, taking batches until the queue is empty on each pass; once every client holds
// its whole full-detail window (1,017 chunks), the tick stops answering and the clients idle
// for 10 s.
//
// Streaming is not waited out to the end of the horizons: a window of radii 6 and 4 has about
// 15,000 summary candidates around it, and a connection has at most two summary requests in
// flight, asked once a turn, so a horizon takes some six minutes to fill however fast the tick
// answers. The summaries the windows ask for while their full chunks come in are counted with
// them.
//
// Server CPU is the CPU time of the runtime's workers (the threads named "vossik-net"); the
// clients run on threads of their own. Baselines, on the same kind of runtime and the same
// number of loopback clients:
// - a bare writer: one coroutine per connection writing the same Chunk frames with
//   frame::write, as many per connection as the clients above received, as fast as the
//   connection takes them;
// - the same bare writer paced like the connection tasks: every 50 ms, per connection, as
//   many frames as the tasks delivered per turn on average. The tasks' pace is bounded by the
//   chunk allowance, so this shows how much of the difference is the pace itself;
// - a bare timer: one coroutine per connection waking every 50 ms and doing nothing.
//
// Usage: connections_bench [clients] [idle seconds] [streaming limit in seconds, 0: none]
// With a limit, streaming is measured for at most that long, windows complete or not; without
// one, for at most ten minutes.
#include "core/interest.hpp"
#include "core/proto/server.hpp"
#include "server/cert.hpp"
#include "server/sync/runtime.hpp"
#include "server/transport/endpoint.hpp"
#include "server/transport/endpoint/accept.hpp"
#include "server/transport/endpoint/shared.hpp"
#include "server/transport/frame.hpp"

#include "test_client.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace ep = vossik_server::transport::endpoint;
namespace proto = vossik_core::proto;
namespace crowd = vossik_test::crowd;
using vossik_test::GameClient;
using vossik_test::QuicClient;

constexpr std::size_t kBlob = 3 * 1024;
constexpr std::uint8_t kRadius = 6;
constexpr std::uint8_t kVertical = 4;
constexpr std::size_t kClientThreads = 4;

// CPU seconds used so far by the live threads named "vossik-net": the scheduler's run time in
// nanoseconds where the kernel keeps it, else user and system time in clock ticks.
double worker_cpu_seconds() {
  double total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != vossik_server::sync::kNetThreadName) continue;
    std::ifstream schedstat(task.path() / "schedstat");
    double run_ns = 0;
    if (schedstat >> run_ns) {
      total += run_ns / 1e9;
      continue;
    }
    total += crowd::stat_cpu_seconds(task.path() / "stat");
  }
  return total;
}

struct Counts {
  std::atomic<std::size_t> joined{0};
  std::atomic<std::size_t> filled{0};  // players holding every chunk of their window
  std::atomic<std::uint64_t> chunk_frames{0};
  std::atomic<std::uint64_t> chunk_bytes{0};  // Chunk and Summary frames, length prefix included
  std::atomic<bool> stop{false};
};

// A player: logs in, joins, then reads everything until told to stop; counted as filled once
// it has received `window` full chunks.
asio::awaitable<void> player(std::shared_ptr<GameClient> client, std::string name, std::size_t window, Counts& counts) {
  auto opening = client->open();
  if (!(co_await std::move(opening))) co_return;
  auto logging_in = client->login(name);
  if (!(co_await std::move(logging_in))) co_return;
  auto joining = client->join();
  const auto joined = co_await std::move(joining);
  if (joined.empty()) co_return;
  ++counts.joined;
  std::size_t chunks = 0;
  while (!counts.stop) {
    auto reading = client->quic().read_frame();
    auto frame = co_await std::move(reading);
    if (!frame) co_return;
    auto message = proto::decode_server_message(*frame);
    if (!message) continue;
    const bool chunk = std::holds_alternative<proto::server::Chunk>(*message);
    if (chunk || std::holds_alternative<proto::server::Summary>(*message)) {
      ++counts.chunk_frames;
      counts.chunk_bytes += frame->size() + 4;
    }
    if (chunk && ++chunks == window) ++counts.filled;
  }
}

// A bare client: opens its stream, says one byte so the server sees it, then reads frames.
asio::awaitable<void> bare_client(std::shared_ptr<QuicClient> client, Counts& counts) {
  auto shaking = client->handshake();
  if (!(co_await std::move(shaking))) co_return;
  if (!client->open_stream()) co_return;
  const std::vector<std::uint8_t> hello{1};
  auto writing = client->write_frame(hello);
  if (!(co_await std::move(writing))) co_return;
  ++counts.joined;
  while (!counts.stop) {
    auto reading = client->read_frame();
    auto frame = co_await std::move(reading);
    if (!frame) co_return;
    ++counts.chunk_frames;
    counts.chunk_bytes += frame->size() + 4;
  }
}

struct Figures {
  double stream_cpu = 0;      // worker CPU seconds while streaming
  double stream_seconds = 0;  // wall time of the streaming
  double stream_mb = 0;       // MB of chunk frames received while streaming
  double frames_per_client = 0;
  double idle_cpu = 0;     // worker CPU seconds over the idle period
  std::size_t filled = 0;  // clients holding their whole window when streaming ended
};

// The connection tasks, the accept loop and the test tick.
Figures measure_tasks(const vossik_server::cert::ServerCert& cert, std::size_t clients, double idle_seconds,
                      double limit_seconds) {
  Figures out;
  vossik_server::sync::Runtime runtime(2);
  ep::Startup startup;
  startup.control = std::make_shared<vossik_server::sim::Control>();
  startup.max_players = static_cast<std::uint32_t>(clients);
  startup.material_map = vossik_core::persist::MaterialMap::identity(8);
  startup.cert_fingerprint = cert.fingerprint;
  startup.view_radius = kRadius;
  startup.vertical_view_radius = kVertical;
  auto shared = ep::Shared::create(std::move(startup));
  auto endpoint = ep::Endpoint::bind(runtime.executor(), {asio::ip::make_address("127.0.0.1"), 0}, cert);
  if (!endpoint) std::abort();
  auto loop = asio::co_spawn(runtime.task_executor(), ep::accept_loop(*endpoint, shared), asio::use_future);

  std::atomic<bool> ticking{true};
  std::thread tick([&] {
    const std::vector<std::uint8_t> blob(kBlob, 7);
    while (ticking) {
      for (;;) {
        auto batch = shared->take_chunk_requests();
        if (batch.empty()) break;
        for (auto& r : batch)
          r.reply.send(ep::Served{blob, std::nullopt, std::nullopt, {128, 128, 128}, false, std::nullopt});
      }
      std::this_thread::sleep_for(10ms);
    }
  });

  const std::size_t window = vossik_core::interest::chunks_around({0, 0, 0}, kRadius, kVertical).size();
  Counts counts;
  {
    crowd::ClientThreads threads(kClientThreads);
    std::vector<std::shared_ptr<GameClient>> players;
    const double cpu0 = worker_cpu_seconds();
    const auto start = Clock::now();
    const std::uint64_t bytes0 = counts.chunk_bytes;
    for (std::size_t i = 0; i < clients; ++i) {
      auto& io = threads.at(i);
      auto quic = QuicClient::start(io.get_executor(), endpoint->local_endpoint());
      auto client = std::make_shared<GameClient>(std::move(quic), static_cast<std::uint8_t>(i + 1));
      players.push_back(client);
      asio::co_spawn(io, player(client, fmt::format("p{}", i), window, counts), asio::detached);
    }
    if (!vossik_test::wait_until([&] { return counts.joined == clients; }, 120s, 10ms)) {
      fmt::print(stderr, "only {} of {} clients joined\n", counts.joined.load(), clients);
    }
    // Streaming is over once every player holds its whole window.
    const auto limit = limit_seconds > 0
                           ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit_seconds))
                           : Clock::duration(std::chrono::minutes(10));
    if (!vossik_test::wait_until([&] { return counts.filled == clients; }, limit, 10ms) && limit_seconds <= 0) {
      fmt::print(stderr, "only {} of {} windows filled\n", counts.filled.load(), clients);
    }
    out.stream_cpu = worker_cpu_seconds() - cpu0;
    out.stream_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    out.stream_mb = static_cast<double>(counts.chunk_bytes - bytes0) / 1e6;
    out.frames_per_client = static_cast<double>(counts.chunk_frames) / static_cast<double>(clients);
    out.filled = counts.filled;

    // The tick stops answering: nothing more streams, even when a limit cut streaming short.
    ticking = false;
    tick.join();
    const double idle0 = worker_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(idle_seconds));
    out.idle_cpu = worker_cpu_seconds() - idle0;

    counts.stop = true;
    shared->control()->stop = true;
    endpoint->close(0, ep::SHUTDOWN_REASON);
    (void)loop.wait_for(30s);
  }
  runtime.stop();
  return out;
}

// The baselines: per connection, a bare coroutine writing `frames` Chunk frames with
// frame::write (as fast as it can, or `per_turn` frames every 50 ms on average when that is
// above 0), then a bare 50 ms timer for the idle period.
Figures measure_bare(const vossik_server::cert::ServerCert& cert, std::size_t clients, std::size_t frames,
                     double idle_seconds, double per_turn = 0) {
  Figures out;
  vossik_server::sync::Runtime runtime(2);
  auto endpoint = ep::Endpoint::bind(runtime.executor(), {asio::ip::make_address("127.0.0.1"), 0}, cert);
  if (!endpoint) std::abort();
  std::atomic<std::size_t> written{0};
  std::atomic<bool> idling{false};
  std::atomic<bool> ended{false};
  std::atomic<std::uint64_t> wakes{0};
  auto connection = [&](ep::Connection conn) -> asio::awaitable<void> {
    auto accepting = conn.accept_bi();
    auto stream = co_await std::move(accepting);
    if (!stream) co_return;
    auto hello = stream->read_frame();
    if (!(co_await std::move(hello))) co_return;
    asio::steady_timer pace(co_await asio::this_coro::executor);
    auto next_turn = Clock::now();
    double credit = 0;
    for (std::size_t i = 0; i < frames; ++i) {
      if (per_turn > 0) {
        while (credit < 1) {
          next_turn += 50ms;
          pace.expires_at(next_turn);
          std::error_code ignored;
          auto waiting = pace.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
          co_await std::move(waiting);
          credit += per_turn;
        }
        credit -= 1;
      }
      const proto::ServerMessage chunk = proto::server::Chunk{
          {static_cast<std::int32_t>(i), 0, 0}, std::vector<std::uint8_t>(kBlob, 7), {128, 128, 128}, std::nullopt};
      auto writing = vossik_server::transport::frame::write(*stream, chunk);
      if (!(co_await std::move(writing))) co_return;
    }
    ++written;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!idling) {
      timer.expires_after(10ms);
      std::error_code ignored;
      auto waiting = timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      co_await std::move(waiting);
    }
    auto due = Clock::now();
    while (!ended) {
      due += 50ms;
      timer.expires_at(due);
      std::error_code ignored;
      auto waiting = timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      co_await std::move(waiting);
      ++wakes;
    }
  };
  auto loop = asio::co_spawn(
      runtime.task_executor(),
      [&, e = *endpoint]() mutable -> asio::awaitable<void> {
        for (;;) {
          auto accepting = e.accept();
          auto next = co_await std::move(accepting);
          if (!next) break;
          asio::co_spawn(runtime.task_executor(), connection(std::move(*next)), asio::detached);
        }
      },
      asio::use_future);

  Counts counts;
  {
    crowd::ClientThreads threads(kClientThreads);
    std::vector<std::shared_ptr<QuicClient>> bare;
    const double cpu0 = worker_cpu_seconds();
    const auto start = Clock::now();
    for (std::size_t i = 0; i < clients; ++i) {
      auto& io = threads.at(i);
      auto quic = QuicClient::start(io.get_executor(), endpoint->local_endpoint());
      bare.push_back(quic);
      asio::co_spawn(io, bare_client(quic, counts), asio::detached);
    }
    (void)vossik_test::wait_until([&] { return written == clients && counts.chunk_frames >= clients * frames; }, 3600s,
                                  10ms);
    out.stream_cpu = worker_cpu_seconds() - cpu0;
    out.stream_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    out.stream_mb = static_cast<double>(counts.chunk_bytes.load()) / 1e6;
    out.frames_per_client = static_cast<double>(counts.chunk_frames) / static_cast<double>(clients);

    idling = true;
    const double idle0 = worker_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(idle_seconds));
    out.idle_cpu = worker_cpu_seconds() - idle0;
    ended = true;
    counts.stop = true;
    endpoint->close(0, "done");
    (void)loop.wait_for(30s);
  }
  runtime.stop();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t clients = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const double idle_seconds = argc > 2 ? std::strtod(argv[2], nullptr) : 10.0;
  const double limit_seconds = argc > 3 ? std::strtod(argv[3], nullptr) : 0.0;
  const auto dir = std::filesystem::temp_directory_path() / ("vossik-connections-bench-" + std::to_string(::getpid()));
  auto cert = vossik_server::cert::ServerCert::load_or_create(dir);
  if (!cert) {
    fmt::print(stderr, "{}\n", vossik_core::display_chain(cert.error()));
    return 1;
  }

  const Figures tasks = measure_tasks(*cert, clients, idle_seconds, limit_seconds);
  const auto frames = static_cast<std::size_t>(tasks.frames_per_client + 0.5);
  const Figures bare = measure_bare(*cert, clients, frames, idle_seconds);
  const double per_turn = tasks.stream_seconds > 0 ? tasks.frames_per_client / (tasks.stream_seconds * 20.0) : 0.0;
  const Figures paced = measure_bare(*cert, clients, frames, 0.0, per_turn);
  std::filesystem::remove_all(dir);

  const double client_seconds = static_cast<double>(clients) * idle_seconds;
  const double tasks_per_mb = tasks.stream_mb > 0 ? tasks.stream_cpu / tasks.stream_mb : 0;
  const double bare_per_mb = bare.stream_mb > 0 ? bare.stream_cpu / bare.stream_mb : 0;
  const double paced_per_mb = paced.stream_mb > 0 ? paced.stream_cpu / paced.stream_mb : 0;
  const double tasks_idle = tasks.idle_cpu / client_seconds;
  const double bare_idle = bare.idle_cpu / client_seconds;

  fmt::print("{} clients, radii {} and {}, {} KiB chunks, {} chunk frames per client, idle {:.0f} s\n", clients,
             kRadius, kVertical, kBlob / 1024, frames, idle_seconds);
  fmt::print("streaming: {} of {} windows whole after {:.1f} s\n", tasks.filled, clients, tasks.stream_seconds);
  fmt::print("streaming: connection tasks {:.3f} CPU s for {:.2f} MB = {:.2f} ms per MB\n", tasks.stream_cpu,
             tasks.stream_mb, tasks_per_mb * 1e3);
  fmt::print("streaming: bare writer      {:.3f} CPU s for {:.2f} MB = {:.2f} ms per MB\n", bare.stream_cpu,
             bare.stream_mb, bare_per_mb * 1e3);
  fmt::print(
      "streaming: paced bare writer {:.3f} CPU s for {:.2f} MB = {:.2f} ms per MB ({:.2f} frames per 50 ms, "
      "{:.1f} s against the tasks' {:.1f} s)\n",
      paced.stream_cpu, paced.stream_mb, paced_per_mb * 1e3, per_turn, paced.stream_seconds, tasks.stream_seconds);
  fmt::print("CPU per MB, tasks/bare writer: {:.3f} (target at most 1.3)\n",
             bare_per_mb > 0 ? tasks_per_mb / bare_per_mb : 0.0);
  fmt::print("CPU per MB, tasks/paced bare writer: {:.3f}\n", paced_per_mb > 0 ? tasks_per_mb / paced_per_mb : 0.0);
  fmt::print("idle: connection tasks {:.1f} us per client-second, {:.2f}% of one core in all\n", tasks_idle * 1e6,
             100.0 * tasks.idle_cpu / idle_seconds);
  fmt::print("idle: bare timer       {:.1f} us per client-second, {:.2f}% of one core in all\n", bare_idle * 1e6,
             100.0 * bare.idle_cpu / idle_seconds);
  fmt::print("idle CPU per client-second, tasks/bare timer: {:.3f}\n", bare_idle > 0 ? tasks_idle / bare_idle : 0.0);
  fmt::print("idle clients together, share of one core: {:.3f} (target at most 0.10)\n", tasks.idle_cpu / idle_seconds);
  return 0;
}
