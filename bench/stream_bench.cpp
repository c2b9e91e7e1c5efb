// 64 streaming windows of radii (8, 12) driven as the chunk pump drives them: each turn asks
// for full chunks up to the per-client allowance and for up to 2 summaries, and a fake tick
// answers every request on the next turn (one chunk in ten sealed). The players stand still
// until no turn proposes anything, then 200 steady turns are timed; a second phase times a
// fixed number of turns in which each player steps one chunk every 20 turns. The baseline is
// one rebuild of the same full-detail window with interest::chunks_around, the work a window
// that rebuilds on every call would do per turn. Prints each figure, then the ratios.
//
// Usage: stream_bench [players] [radius] [vertical] [most fill turns]
// Fewer players, other radii (the connection bench streams at 6 and 4) or a fill cut short
// (300 turns: the connection bench's 15 s, while windows fill) make runs short enough to
// count instructions under callgrind.
#include "server/transport/endpoint/chunk_requests.hpp"
#include "server/transport/stream.hpp"

#include "core/interest.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

namespace {

using vossik_server::transport::stream::ChunkPos;
using vossik_server::transport::stream::Streamer;

constexpr int STEADY_TURNS = 200;
constexpr int MOVE_TURNS = 400;
constexpr int STEP_EVERY = 20;
// Set from the command line.
int players = 64;
std::uint8_t radius = 8;
std::uint8_t vertical = 12;
int max_fill_turns = 100'000;

bool sealed_at(const ChunkPos& p) {
  const auto h = static_cast<std::uint32_t>(p.x * 73856093 ^ p.y * 19349663 ^ p.z * 83492791);
  return h % 10 == 0;
}

// One player's window with the requests its fake tick answers next turn.
struct Client {
  Streamer window;
  std::vector<ChunkPos> full_asked;
  std::vector<std::pair<ChunkPos, std::uint8_t>> summary_asked;
  std::size_t summaries_in_flight = 0;
};

std::uint64_t delivered = 0;

// Applies last turn's answers, then asks as the pump does. True when anything was proposed.
bool turn(Client& c, std::uint32_t allowance) {
  Streamer& s = c.window;
  for (const ChunkPos& p : c.full_asked) {
    if (!s.in_flight.erase(p)) continue;  // given up when the window moved
    s.summaries.erase(p);
    const bool was_sent = !s.sent.insert(p);
    if (sealed_at(p)) {
      s.sealed.insert(p);
    } else if (!was_sent) {
      s.lift_shadows(p);
    }
    s.held.erase(p);
    ++delivered;
  }
  for (const auto& [p, level] : c.summary_asked) {
    --c.summaries_in_flight;
    if (!s.in_flight.contains(p)) continue;
    s.summarised(p, level);
    s.held.erase(p);
    ++delivered;
  }
  c.full_asked.clear();
  c.summary_asked.clear();

  const std::size_t room = allowance > s.in_flight.size() ? allowance - s.in_flight.size() : 0;
  const auto need = s.next_needed(room);
  for (const ChunkPos& p : need) {
    s.in_flight.insert(p);
    c.full_asked.push_back(p);
  }
  const std::size_t sroom = c.summaries_in_flight < 2 ? 2 - c.summaries_in_flight : 0;
  const auto sums = s.next_summaries(sroom);
  for (const auto& entry : sums) {
    s.in_flight.insert(entry.first);
    c.summary_asked.push_back(entry);
    ++c.summaries_in_flight;
  }
  return !need.empty() || !sums.empty();
}

// Fill: every player takes turns standing still until no window proposes anything. Answers
// the rounds taken. Out of line, so that a profiler can count this phase alone
// (callgrind --toggle-collect='*fill_phase*').
[[gnu::noinline]] int fill_phase(std::vector<Client>& clients, std::uint32_t allowance, std::uint64_t& player_turns) {
  int rounds = 0;
  for (bool busy = true; busy && rounds < max_fill_turns; ++rounds) {
    busy = false;
    for (Client& c : clients) {
      busy = turn(c, allowance) || busy || !c.window.in_flight.empty();
      ++player_turns;
    }
  }
  return rounds;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) players = std::max(1, std::atoi(argv[1]));
  if (argc > 2) radius = static_cast<std::uint8_t>(std::clamp(std::atoi(argv[2]), 0, 255));
  if (argc > 3) vertical = static_cast<std::uint8_t>(std::clamp(std::atoi(argv[3]), 0, 255));
  if (argc > 4) max_fill_turns = std::max(1, std::atoi(argv[4]));
  const std::uint32_t allowance = vossik_server::transport::endpoint::chunk_allowance(players);
  std::vector<Client> clients;
  clients.reserve(players);
  for (int i = 0; i < players; ++i) {
    const ChunkPos centre{(i % 8) * 100, 0, (i / 8) * 100};
    clients.push_back(Client{Streamer("overworld", centre, radius, vertical), {}, {}, 0});
  }

  const auto fill_start = std::chrono::steady_clock::now();
  std::uint64_t fill_player_turns = 0;
  const int fill_turns = fill_phase(clients, allowance, fill_player_turns);
  const double fill_seconds = seconds_since(fill_start);
  const std::uint64_t fill_delivered = delivered;

  // Steady turns: next_needed plus next_summaries(2), nothing to send.
  std::uint64_t proposed = 0;
  const auto steady_start = std::chrono::steady_clock::now();
  for (int t = 0; t < STEADY_TURNS; ++t) {
    for (Client& c : clients) {
      proposed += c.window.next_needed(allowance).size();
      proposed += c.window.next_summaries(2).size();
    }
  }
  const double steady_ns = seconds_since(steady_start) * 1e9 / (STEADY_TURNS * players);

  // Movement: each player steps one chunk every 20 turns, at its own phase.
  delivered = 0;
  const auto move_start = std::chrono::steady_clock::now();
  for (int t = 0; t < MOVE_TURNS; ++t) {
    for (int i = 0; i < players; ++i) {
      Client& c = clients[static_cast<std::size_t>(i)];
      if ((t + i) % STEP_EVERY == 0) {
        const ChunkPos n{c.window.centre.x + 1, c.window.centre.y, c.window.centre.z};
        const auto gone = c.window.recentre(n);
        (void)gone;
      }
      turn(c, allowance);
    }
  }
  const double move_seconds = seconds_since(move_start);
  const double move_ns = move_seconds * 1e9 / (MOVE_TURNS * players);

  // Baseline: one rebuild of the full-detail window per turn.
  const int baseline_calls = 2000;
  std::size_t sink = 0;
  const auto base_start = std::chrono::steady_clock::now();
  for (int i = 0; i < baseline_calls; ++i) {
    sink += vossik_core::interest::chunks_around({i, 0, 0}, radius, vertical).size();
  }
  const double base_ns = seconds_since(base_start) * 1e9 / baseline_calls;

  std::printf("players %d, radii (%u, %u), allowance %u, window %zu chunks\n", players, radius, vertical, allowance,
              sink / baseline_calls);
  std::printf(
      "fill: %d turns, %llu chunks and summaries delivered, %.1f ns per streaming turn, %.1f ns per "
      "delivered chunk\n",
      fill_turns, static_cast<unsigned long long>(fill_delivered),
      fill_seconds * 1e9 / static_cast<double>(fill_player_turns),
      fill_seconds * 1e9 / static_cast<double>(std::max<std::uint64_t>(fill_delivered, 1)));
  std::printf("steady: %.1f ns per streaming turn (%llu proposed)\n", steady_ns,
              static_cast<unsigned long long>(proposed));
  std::printf("moving: %.1f ns per streaming turn, %llu delivered, %.1f ns per delivered chunk\n", move_ns,
              static_cast<unsigned long long>(delivered),
              move_seconds * 1e9 / static_cast<double>(std::max<std::uint64_t>(delivered, 1)));
  std::printf("baseline: %.1f ns per chunks_around rebuild\n", base_ns);
  std::printf("ratio steady/baseline: %.4f (target <= 0.5)\n", steady_ns / base_ns);
  std::printf("ratio moving/baseline: %.4f\n", move_ns / base_ns);
  return 0;
}
