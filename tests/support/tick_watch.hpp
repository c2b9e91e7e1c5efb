// What the end-to-end tests of mods under load read of a running server besides its log: its
// own tick counter over the operator console, whether a crowd player's window has filled, and
// the server process's resident memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/crowd.hpp"
#include "support/server_run.hpp"

namespace vossik_test::tick_watch {

using Clock = std::chrono::steady_clock;

// The configuration lines of a console on `port` with `token`, and the world's seed.
inline std::string console_and_seed(std::uint16_t port, std::string_view token) {
  return "seed = 4242\n[rcon]\nbind_addr = \"127.0.0.1:" + std::to_string(port) + "\"\ntoken = \"" +
         std::string(token) + "\"\n";
}

// A console on `port`, authenticated with `token`; none when it does not answer.
inline std::unique_ptr<Console> operator_console(std::uint16_t port, std::string_view token) {
  auto console = std::make_unique<Console>(port);
  if (!console->connected() || console->reply().empty()) return nullptr;
  console->send("auth " + std::string(token));
  if (console->reply() != std::vector<std::string>{"ok: authenticated"}) return nullptr;
  return console;
}

// The tick counter and the dropped ticks of "tick N | players ... | dropped D | ...".
struct Status {
  std::uint64_t tick = 0;
  std::uint64_t dropped = 0;
  Clock::time_point at;
  // The seconds the tick's thread had waited for a CPU by then (see `status(console, pid)`).
  double waited = 0;
};

inline Status status(Console& console) {
  console.send("status");
  const auto lines = console.reply();
  Status s;
  s.at = Clock::now();
  if (lines.empty()) return s;
  const std::string& l = lines[0];
  s.tick = std::stoull(l.substr(l.find("tick ") + 5));
  s.dropped = std::stoull(l.substr(l.find("dropped ") + 8));
  return s;
}

// Ticks a second between two readings.
inline double rate(const Status& from, const Status& to) {
  const double seconds = std::chrono::duration<double>(to.at - from.at).count();
  return seconds > 0 ? static_cast<double>(to.tick - from.tick) / seconds : 0.0;
}

// `status`, with how long the tick's thread of the server `pid` has waited for a CPU so far.
inline Status status(Console& console, int pid) {
  Status s = status(console);
  s.waited = crowd::simulation_times(pid).waited;
  return s;
}

// Ticks a second between two readings of `status(console, pid)`, over the seconds the tick's
// thread did not spend waiting for a CPU: what a loaded machine took from the tick is left out,
// and what the tick's own work or its sleeps took stays in.
inline double pace(const Status& from, const Status& to) {
  const double seconds = std::chrono::duration<double>(to.at - from.at).count() - (to.waited - from.waited);
  return seconds > 0 ? static_cast<double>(to.tick - from.tick) / seconds : 0.0;
}

// Joined, and no chunk for `quiet`: the window is full.
inline bool filled(const crowd::Player& p, Clock::duration quiet) {
  const auto last = p.seen->last_chunk_at.load();
  return p.seen->joined && last != 0 && Clock::now() - crowd::at(last) >= quiet && p.seen->chunks > 0;
}

// The resident memory of process `pid` now, in MiB.
inline double resident_mib(int pid) {
  return static_cast<double>(crowd::process_status_kb(pid, "VmRSS")) / 1024.0;
}

// The resident memory of process `pid` now that is its own (heap, stacks, the sanitizer's shadow),
// in MiB: without the pages of its executable and libraries, which a machine short of memory
// drops and reads back as it likes.
inline double anonymous_resident_mib(int pid) {
  return static_cast<double>(crowd::process_status_kb(pid, "RssAnon")) / 1024.0;
}

}  // namespace vossik_test::tick_watch
