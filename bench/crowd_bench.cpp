// A crowd of players on the built `server`, run as an operator runs it: the example
// configuration and mods on a scratch world (max_players raised to the crowd), and N loopback
// players, each with a key of its own, that log in, join, ask for view distance 4 and 4,
// send a PlayerInput every 50 ms and read everything. The run lasts a given time after the
// last join, then the server gets SIGTERM.
//
// Every player chats once every 10 s and digs or places once every 5 s (it digs its own block
// of the spawn green and lays the dirt back, turn about). Once the crowd's windows have filled
// (or a minute after the last join), one more player joins late and its window's fill is timed
// against the same late join on an idle server (one player there before it).
//
// Per N it prints: players joined; chunks (Chunk and Summary messages) and light messages per
// player and the time the median player's full-detail window took to fill (from its join to
// the last Chunk message it got); the late joiner's fill; the server's CPU (cores in use, from
// /proc) and peak RSS; the tick mean and p99 over the run after the last join, sampled from
// the simulation thread (see TickSampler), the server's last minute report, and the longest
// tick and how many ran over 50 ms from its warnings; the broadcast-lag WARN lines; the share of chat lines
// delivered; the time from SIGTERM to "world flushed and closed" and to the exit. A window
// counts as filled when no Chunk message came for the last 5 s; the summaries of the
// level-of-detail horizon around it go on streaming at the allowance's pace. The ratios to the
// run with 16 players close the output; a list without 16 runs it first.
//
// With "flood" first, each count runs twice, the first player an ordinary player and then a
// chat flooder (512-byte lines as fast as its connection takes them, on a client thread of its
// own in both runs), and compares the other players' median window fill.
//
// Usage: crowd_bench [flood] [seconds after the last join, default 60] [player counts, default 16 64 128;
//                     with flood, 64]
#include "core/test_support/temp_dir.hpp"
#include "server/config.hpp"

// The server process is the end-to-end tests' too.
#include "../tests/support/server_process.cpp"
#include "test_client.hpp"
#include "../tests/support/thread_times.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace crowd = vossik_test::crowd;
using crowd::Clock;

constexpr std::size_t kClientThreads = 4;
constexpr auto kQuiet = 5s;  // no chunk for this long: the window is filled
constexpr auto kChatPeriod = 10s;
constexpr auto kEditPeriod = 5s;
constexpr auto kLateJoinWait = 60s;  // the most the late joiner waits for the crowd to fill

double self_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The number right before `unit` after `after` in `line`; none when absent.
std::optional<double> number_after(const std::string& line, std::string_view after, std::string_view unit) {
  const auto at = line.find(after);
  if (at == std::string::npos) return std::nullopt;
  const auto start = at + after.size();
  const auto end = line.find(unit, start);
  if (end == std::string::npos) return std::nullopt;
  try {
    return std::stod(line.substr(start, end - start));
  } catch (...) {
    return std::nullopt;
  }
}

// The simulation thread's ticks seen from outside, while the crowd plays: the thread's time on
// a CPU and waiting for one (/proc/<pid>/task/<tid>/schedstat), sampled every millisecond. A
// sample interval is busy when the thread ran or waited to run for at least half of it; a tick
// is a run of busy intervals, runs less than 2 ms apart joined, and its length is the tick's
// time to within a sample. A tick that blocks (a lock, the disk) looks shorter than it is, and
// one over 48 ms runs into the next. The mean is the busy time over the 50 ms ticks the window
// held.
class TickSampler {
 public:
  explicit TickSampler(pid_t pid) {
    path_ = vossik_test::crowd::simulation_schedstat(pid);
    if (!path_.empty()) thread_ = std::thread([this] { sample(); });
  }
  TickSampler(const TickSampler&) = delete;
  TickSampler& operator=(const TickSampler&) = delete;
  ~TickSampler() { stop(); }

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  [[nodiscard]] bool found() const { return !path_.empty(); }
  // After stop(): the ticks' lengths in ms, and the busy time per 50 ms of the window.
  [[nodiscard]] const std::vector<double>& ticks_ms() const { return ticks_ms_; }
  [[nodiscard]] double mean_ms() const { return window_s_ > 0 ? busy_s_ * 1000.0 / (window_s_ * 20.0) : 0; }
  // The same counting only the time on a CPU.
  [[nodiscard]] double cpu_mean_ms() const { return window_s_ > 0 ? cpu_s_ * 1000.0 / (window_s_ * 20.0) : 0; }

 private:
  // Nanoseconds the thread ran plus waited to run; none once it is gone.
  std::optional<double> busy_ns() {
    std::ifstream in(path_);
    double run = 0, wait = 0;
    if (!(in >> run >> wait)) return std::nullopt;
    cpu_s_ += last_run_ > 0 ? (run - last_run_) / 1e9 : 0;
    last_run_ = run;
    return run + wait;
  }
  void sample() {
    auto before = busy_ns();
    auto at = Clock::now();
    const auto first = at;
    std::optional<Clock::time_point> tick_start, last_busy;
    while (!stop_ && before) {
      std::this_thread::sleep_for(1ms);
      const auto now_busy = busy_ns();
      const auto now = Clock::now();
      if (!now_busy) break;
      const double interval_ns = std::chrono::duration<double, std::nano>(now - at).count();
      const double used = *now_busy - *before;
      busy_s_ += used / 1e9;
      if (used >= 0.5 * interval_ns) {
        if (!tick_start || at - *last_busy > 2ms) {
          if (tick_start)
            ticks_ms_.push_back(std::chrono::duration<double, std::milli>(*last_busy - *tick_start).count());
          tick_start = at;
        }
        last_busy = now;
      }
      before = now_busy;
      at = now;
    }
    if (tick_start && last_busy)
      ticks_ms_.push_back(std::chrono::duration<double, std::milli>(*last_busy - *tick_start).count());
    window_s_ = seconds(at - first);
  }

  std::string path_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::vector<double> ticks_ms_;
  double busy_s_ = 0;
  double cpu_s_ = 0;
  double last_run_ = 0;
  double window_s_ = 0;
};

struct Run {
  std::size_t players = 0;
  std::size_t joined = 0;
  std::size_t filled = 0;
  double chunks_min = 0, chunks_median = 0, chunks_max = 0;
  double full_per_player = 0;
  double median_fill_s = 0;
  double others_median_fill_s = 0;  // without the first player
  bool flood = false;
  std::uint64_t flood_lines = 0;
  double lights_per_player = 0;
  double server_cores = 0;  // CPU seconds per wall second over the run
  double bench_cores = 0;
  double peak_rss_mb = 0;
  std::optional<double> tick_mean_ms;
  std::string minute_report;  // the last one's phases, as the server wrote them
  // From the sampler, over the run after the last join.
  std::optional<double> sampled_mean_ms, sampled_cpu_mean_ms, sampled_p99_ms, sampled_longest_ms;
  std::size_t sampled_ticks = 0;
  std::optional<double> longest_tick_ms;
  std::size_t lag_lines = 0;
  std::size_t steady_lag_lines = 0;
  std::size_t over_budget = 0;  // ticks over 50 ms
  std::optional<double> late_fill_s;
  double chats_expected = 0, chats_heard = 0;
  std::uint64_t edits_asked = 0;
  std::optional<double> stop_s;        // SIGTERM to "world flushed and closed"
  std::optional<double> exit_after_s;  // that line to the exit
  std::optional<int> status;
};

crowd::PlayerOptions loaded_player(std::size_t i, const std::shared_ptr<crowd::ChatLog>& log) {
  crowd::PlayerOptions o;
  o.chat_period = std::chrono::duration_cast<std::chrono::milliseconds>(kChatPeriod);
  o.edit_period = std::chrono::duration_cast<std::chrono::milliseconds>(kEditPeriod);
  o.edit_block = crowd::green_block(i);
  o.chat_log = log;
  // Spread over the periods: the crowd's lines and edits come evenly, not in bursts.
  o.phase = std::chrono::milliseconds((i * 7919) % 10000);
  return o;
}

// `players` in all: players - 1 at the start, the last one late. `apart`: the first player gets
// a client thread of its own; `flood`: it floods chat.
Run run_crowd(std::size_t players, double after_join_s, bool apart = false, bool flood = false) {
  Run out;
  out.players = players;
  out.flood = flood;
  vossik_core::test_support::TempDir dir("vossik-crowd");
  const auto config =
      crowd::example_config(dir.path(), fmt::format("max_players = {}\n", std::max<std::size_t>(players, 16)));
  vossik_test::ServerProcess server(VOSSIK_SERVER_BIN, {"--config", config.string()});
  const auto listening = server.wait_for("server listening", 300s);
  if (!listening) {
    fmt::print(stderr, "the server did not start\n");
    std::exit(1);
  }
  for (int i = 0; i < 2000 && !(vossik_test::catches(server.pid(), SIGTERM)); ++i) std::this_thread::sleep_for(5ms);
  const auto addr = vossik_server::config::SocketAddr::parse(vossik_test::field_of(*listening, "local_addr"));
  if (!addr) std::exit(1);

  std::size_t lines_at_fill = 0;
  bool all_filled_seen = false;
  auto chat_log = std::make_shared<crowd::ChatLog>();
  {
    // The first player on a thread of its own, so that a flooder's sending never slows the
    // others' clients.
    crowd::ClientThreads threads(kClientThreads + (apart ? 1 : 0));
    // Released before the threads' contexts, which own the players' sockets and timers.
    std::vector<crowd::Player> crowd_players;
    const double server_cpu0 = crowd::process_cpu_seconds(server.pid());
    const double bench_cpu0 = self_cpu_seconds();
    const auto start = Clock::now();
    const std::size_t early = players > 1 ? players - 1 : players;
    for (std::size_t i = 0; i < early; ++i) {
      crowd::PlayerOptions options = loaded_player(i, chat_log);
      options.flood_chat = flood && i == 0;
      const std::size_t thread = !apart ? i : i == 0 ? kClientThreads : (i - 1) % kClientThreads;
      crowd_players.push_back(
          crowd::start_player(threads.at(thread), addr->udp(), static_cast<std::uint32_t>(i + 1), options));
    }
    const auto joined_count = [&] {
      std::size_t n = 0;
      for (const auto& p : crowd_players) n += p.seen->joined ? 1 : 0;
      return n;
    };
    const auto all_settled = [&] {
      for (const auto& p : crowd_players) {
        if (!p.seen->joined && !p.seen->ended) return false;
      }
      return true;
    };
    while (!all_settled() && Clock::now() - start < 120s) std::this_thread::sleep_for(20ms);
    const auto filled_early = [&] {
      const auto now = Clock::now();
      for (const auto& p : crowd_players) {
        const auto last = p.seen->last_full_at.load();
        if (!p.seen->ended && (!p.seen->joined || last == 0 || now - crowd::at(last) < kQuiet)) return false;
      }
      return true;
    };
    if (players > 1) {
      const auto waited = Clock::now();
      while (!filled_early() && Clock::now() - waited < kLateJoinWait) std::this_thread::sleep_for(100ms);
      crowd_players.push_back(crowd::start_player(threads.at(early), addr->udp(), static_cast<std::uint32_t>(players),
                                                  loaded_player(early, chat_log)));
      const auto late_start = Clock::now();
      while (!crowd_players.back().seen->joined && !crowd_players.back().seen->ended &&
             Clock::now() - late_start < 120s) {
        std::this_thread::sleep_for(20ms);
      }
    }
    out.joined = joined_count();
    std::int64_t last_join = 0;
    for (const auto& p : crowd_players) last_join = std::max(last_join, p.seen->joined_at.load());
    const auto until =
        crowd::at(last_join) + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(after_join_s));
    TickSampler sampler(server.pid());
    const auto filled_now = [&] {
      const auto now = Clock::now();
      std::size_t n = 0;
      for (const auto& p : crowd_players) {
        const auto last = p.seen->last_full_at.load();
        n += p.seen->joined && last != 0 && now - crowd::at(last) >= kQuiet ? 1 : 0;
      }
      return n;
    };
    while (Clock::now() < until) {
      std::this_thread::sleep_for(100ms);
      if (!all_filled_seen && out.joined == players && filled_now() == players) {
        all_filled_seen = true;
        lines_at_fill = server.lines().size();
      }
    }
    const auto end = Clock::now();
    sampler.stop();
    if (sampler.found() && !sampler.ticks_ms().empty()) {
      auto ticks = sampler.ticks_ms();
      std::sort(ticks.begin(), ticks.end());
      out.sampled_ticks = ticks.size();
      out.sampled_mean_ms = sampler.mean_ms();
      out.sampled_cpu_mean_ms = sampler.cpu_mean_ms();
      out.sampled_p99_ms = ticks[std::min(ticks.size() - 1, ticks.size() * 99 / 100)];
      out.sampled_longest_ms = ticks.back();
    }
    out.server_cores = (crowd::process_cpu_seconds(server.pid()) - server_cpu0) / seconds(end - start);
    out.bench_cores = (self_cpu_seconds() - bench_cpu0) / seconds(end - start);
    out.peak_rss_mb = static_cast<double>(crowd::process_status_kb(server.pid(), "VmHWM")) / 1024.0;
    out.filled = filled_now();

    if (players > 1) {
      // The late joiner's fill: wait until its window is quiet, at most the run's end.
      const auto& late = *crowd_players.back().seen;
      while (late.joined && Clock::now() < until + 120s) {
        const auto last = late.last_full_at.load();
        if (last != 0 && Clock::now() - crowd::at(last) >= kQuiet) break;
        std::this_thread::sleep_for(100ms);
      }
      const auto last = late.last_full_at.load();
      if (late.joined && last != 0) out.late_fill_s = seconds(crowd::at(last) - crowd::at(late.joined_at.load()));
    }

    std::vector<double> chunks, fills, others_fills;
    double lights = 0, full = 0;
    for (std::size_t i = 0; i < crowd_players.size(); ++i) {
      const auto& p = crowd_players[i];
      if (!p.seen->joined) continue;
      chunks.push_back(static_cast<double>(p.seen->chunks.load()));
      lights += static_cast<double>(p.seen->lights.load());
      full += static_cast<double>(p.seen->full_chunks.load());
      const auto last = p.seen->last_full_at.load();
      if (last == 0) continue;
      const double fill = seconds(crowd::at(last) - crowd::at(p.seen->joined_at.load()));
      fills.push_back(fill);
      if (i != 0) others_fills.push_back(fill);
    }
    out.flood_lines = crowd_players.empty() ? 0 : crowd_players.front().seen->chat_sent.load();
    std::sort(chunks.begin(), chunks.end());
    std::sort(fills.begin(), fills.end());
    std::sort(others_fills.begin(), others_fills.end());
    if (!others_fills.empty()) out.others_median_fill_s = others_fills[others_fills.size() / 2];
    if (!chunks.empty()) {
      out.chunks_min = chunks.front();
      out.chunks_max = chunks.back();
      out.chunks_median = chunks[chunks.size() / 2];
      out.lights_per_player = lights / static_cast<double>(chunks.size());
      out.full_per_player = full / static_cast<double>(chunks.size());
    }
    if (!fills.empty()) out.median_fill_s = fills[fills.size() / 2];

    // The stop, with every player still connected.
    const auto sent = Clock::now();
    server.signal(SIGTERM);
    const auto flushed = server.wait_for("world flushed and closed", 120s);
    const auto flushed_at = Clock::now();
    if (flushed) out.stop_s = seconds(flushed_at - sent);
    out.status = server.wait_exit(120s);
    if (flushed && out.status) out.exit_after_s = seconds(Clock::now() - flushed_at);
    for (auto& p : crowd_players) p.seen->stop = true;
    // Give the client threads a moment to see the stop before what they wrote is read.
    std::this_thread::sleep_for(500ms);

    // Chat lines each player should have heard: those sent after it joined and at least 2 s
    // before the stop (still on their way then).
    const auto cut = crowd::ticks_now() - std::chrono::duration_cast<Clock::duration>(2s).count();
    std::vector<std::int64_t> lines_sent;
    {
      std::lock_guard lock(chat_log->mutex);
      lines_sent = chat_log->sent;
    }
    for (const auto& p : crowd_players) {
      out.edits_asked += p.seen->edits_asked.load();
      if (!p.seen->joined) continue;
      const auto joined_at = p.seen->joined_at.load();
      const auto counts = [&](std::int64_t at) { return at >= joined_at && at <= cut; };
      out.chats_expected += static_cast<double>(std::count_if(lines_sent.begin(), lines_sent.end(), counts));
      out.chats_heard +=
          static_cast<double>(std::count_if(p.seen->chats_heard.begin(), p.seen->chats_heard.end(), counts));
    }
  }

  const auto lines = server.lines();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& line = lines[i];
    if (line.find("client fell behind the broadcast stream") != std::string::npos) {
      ++out.lag_lines;
      if (all_filled_seen && i >= lines_at_fill) ++out.steady_lag_lines;
    }
    // The last minute report seen is the one that covers the crowd's run best.
    if (line.find("tick means, last minute: ") != std::string::npos) {
      if (auto v = number_after(line, "tick means, last minute: ", "ms a tick")) out.tick_mean_ms = v;
      out.minute_report = line.substr(line.find("tick means, last minute: "));
    }
    if (line.find("a tick ran over its budget — ") != std::string::npos) {
      ++out.over_budget;
      if (auto v = number_after(line, "a tick ran over its budget — ", "ms total")) {
        out.longest_tick_ms = std::max(out.longest_tick_ms.value_or(0.0), *v);
      }
    }
  }
  if (!all_filled_seen) out.steady_lag_lines = out.lag_lines;
  return out;
}

void print(const Run& r, std::optional<double> idle_fill_s) {
  const auto n = r.players;
  fmt::print("--- {} players (the last of them joining late){}\n", n,
             r.flood ? fmt::format(", the first flooding chat ({} lines sent)", r.flood_lines) : "");
  fmt::print("players joined at {}: {} (target at least {})\n", n, r.joined, n);
  fmt::print("windows filled at {}: {} (target at least {})\n", n, r.filled, n);
  fmt::print(
      "chunks and summaries per player: median {:.0f}, least {:.0f}, most {:.0f}; full chunks per player {:.0f}; "
      "chunk light messages per player {:.0f}\n",
      r.chunks_median, r.chunks_min, r.chunks_max, r.full_per_player, r.lights_per_player);
  fmt::print("median window fill at {}: {:.1f} s (target at most 30); without the first player {:.2f} s\n", n,
             r.median_fill_s, r.others_median_fill_s);
  if (r.late_fill_s) {
    fmt::print("late joiner's fill at {}: {:.1f} s", n, *r.late_fill_s);
    if (idle_fill_s && *idle_fill_s > 0) {
      fmt::print("; over idle ({:.1f} s): {:.2f} (target at most 2)", *idle_fill_s, *r.late_fill_s / *idle_fill_s);
    }
    fmt::print("\n");
  } else {
    fmt::print("late joiner's fill at {}: its window did not fill\n", n);
  }
  fmt::print("server CPU: {:.2f} cores, {:.2f} ms per player-second; peak RSS {:.0f} MB\n", r.server_cores,
             r.server_cores * 1000.0 / static_cast<double>(n), r.peak_rss_mb);
  fmt::print("bench's own players CPU: {:.2f} cores\n", r.bench_cores);
  if (r.tick_mean_ms) {
    fmt::print("server's last minute report at {}: {:.2f} ms a tick\n    {}\n", n, *r.tick_mean_ms, r.minute_report);
  } else {
    fmt::print("server's last minute report at {}: none (the run was shorter than a minute)\n", n);
  }
  if (r.sampled_mean_ms) {
    fmt::print(
        "tick mean at {}: {:.2f} ms (target at most 10); of which on a CPU {:.2f} ms, the rest waiting for one\n", n,
        *r.sampled_mean_ms, *r.sampled_cpu_mean_ms);
    fmt::print(
        "tick p99 at {}: {:.1f} ms (target at most 40); longest {:.1f} ms over {} ticks seen after the last join\n", n,
        *r.sampled_p99_ms, *r.sampled_longest_ms, r.sampled_ticks);
  } else {
    fmt::print("tick mean at {}: the simulation thread could not be sampled\n", n);
  }
  if (r.longest_tick_ms) {
    fmt::print("longest tick: {:.1f} ms; {} ticks over 50 ms\n", *r.longest_tick_ms, r.over_budget);
  } else {
    fmt::print("longest tick: at most 50 ms (no tick ran over its budget)\n");
  }
  fmt::print("chat lines delivered at {}: {:.1f} % of {:.0f}; digs and placements asked: {}\n", n,
             r.chats_expected > 0 ? 100.0 * r.chats_heard / r.chats_expected : 100.0, r.chats_expected, r.edits_asked);
  fmt::print("broadcast-lag lines at {} with chat and digging: {} (target at most 0)\n", n, r.lag_lines);
  if (r.stop_s) {
    fmt::print("stop at {} (SIGTERM to \"world flushed and closed\"): {:.2f} s (target at most 2)\n", n, *r.stop_s);
  } else {
    fmt::print("stop at {}: no \"world flushed and closed\" within 120 s (target at most 2)\n", n);
  }
  if (r.exit_after_s) {
    fmt::print("exit after that line at {}: {:.2f} s, status {}\n", n, *r.exit_after_s, *r.status);
  } else {
    fmt::print("exit at {}: {}\n", n, r.status ? fmt::format("status {}", *r.status) : "killed after 120 s");
  }
}

}  // namespace

int main(int argc, char** argv) {
  int arg = 1;
  const bool flood = argc > arg && std::string_view(argv[arg]) == "flood";
  if (flood) ++arg;
  const double after_join_s = argc > arg ? std::atof(argv[arg]) : 60.0;
  std::vector<std::size_t> counts;
  for (int i = arg + 1; i < argc; ++i) counts.push_back(static_cast<std::size_t>(std::atoi(argv[i])));
  if (counts.empty()) counts = flood ? std::vector<std::size_t>{64} : std::vector<std::size_t>{16, 64, 128};
  if (flood) {
    for (const std::size_t n : counts) {
      if (n < 2 || n > 255) {
        fmt::print(stderr, "player counts run from 2 to 255\n");
        return 2;
      }
      const Run quiet = run_crowd(n, after_join_s, true, false);
      print(quiet, std::nullopt);
      std::fflush(stdout);
      const Run flooded = run_crowd(n, after_join_s, true, true);
      print(flooded, std::nullopt);
      const double ratio =
          quiet.others_median_fill_s > 0 ? flooded.others_median_fill_s / quiet.others_median_fill_s : 0;
      fmt::print(
          "other players' median window fill with a chat flooder, over without, at {}: {:.2f} (target at most 1.2)\n",
          n, ratio);
      std::fflush(stdout);
    }
    return 0;
  }
  for (const std::size_t n : counts) {
    if (n < 2 || n > 1024) {
      fmt::print(stderr, "player counts run from 2 to 1024\n");
      return 2;
    }
  }
  // The ratios compare with 16 players.
  if (std::find(counts.begin(), counts.end(), std::size_t{16}) == counts.end()) counts.insert(counts.begin(), 16);

  // The late join on an idle server: one player there before it.
  const Run idle = run_crowd(2, 10.0);
  const std::optional<double> idle_fill = idle.late_fill_s;
  fmt::print("--- idle server: a late joiner's window filled in {}\n",
             idle_fill ? fmt::format("{:.1f} s", *idle_fill) : std::string("(did not fill)"));
  std::fflush(stdout);

  std::vector<Run> runs;
  for (const std::size_t n : counts) {
    runs.push_back(run_crowd(n, after_join_s));
    print(runs.back(), idle_fill);
    std::fflush(stdout);
  }
  const Run* least = nullptr;
  for (const auto& r : runs) {
    if (r.players == 16) least = &r;
  }
  for (const auto& r : runs) {
    if (!least || &r == least) continue;
    const auto n = static_cast<double>(r.players);
    if (least->server_cores > 0) {
      const double ratio = (r.server_cores / n) / (least->server_cores / 16.0);
      fmt::print("server CPU per player, {} over 16: {:.2f} (target at most 1.5)\n", r.players, ratio);
    }
    if (least->lights_per_player > 0) {
      fmt::print("light messages per player, {} over 16: {:.2f} (target at most 2)\n", r.players,
                 r.lights_per_player / least->lights_per_player);
    }
  }
  return 0;
}
