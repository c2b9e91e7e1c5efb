// A player on a slow link under the loads a mod can make: the built `server` with the example
// terrain mod and one load mod, one player reading 1 MB a second through a 1 MiB window
// beside a normal one (see tests/support/slow_link.hpp for the loads: 8,192 mobs at the spawn,
// a 2,048-slot view changing every tick, ~1 MB dialogs every tick). Per load it prints the
// slow player's longest PlayerState gap, its PlayerState rate and its slowest chat line, the
// chunks and load messages it got, the normal player's figures beside them, and the time
// from SIGTERM to the exit; each target on a line of its own.
//
// Usage: slow_link_bench [seconds per load, default 20] [server executable, default the
//                        built one] [load names, default all]
#include "core/test_support/temp_dir.hpp"

// The server process is the end-to-end tests' too.
#include "../tests/support/server_process.cpp"
#include "test_client.hpp"
#include "support/slow_link.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  namespace slow_link = vossik_test::slow_link;
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::string server = argc > 2 ? argv[2] : VOSSIK_SERVER_BIN;
  std::vector<std::string> wanted;
  for (int i = 3; i < argc; ++i) wanted.emplace_back(argv[i]);
  fmt::print("slow link: {} B/s read rate, {} B window; {} s per load; server {}\n", slow_link::READ_RATE,
             slow_link::SLOW_WINDOW, seconds, server);
  for (const auto& load : slow_link::loads()) {
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), load.name) == wanted.end()) continue;
    const vossik_core::test_support::TempDir dir;
    const auto f = slow_link::run(server, dir.path(), load, std::chrono::seconds(seconds));
    if (!f.slow.joined || !f.normal.joined) {
      fmt::print("{}: the players did not join\n", load.name);
      continue;
    }
    fmt::print("{}", slow_link::summary(load.name, "slow", f.slow));
    fmt::print("{}", slow_link::summary(load.name, "normal", f.normal));
    fmt::print("{}: SIGTERM to exit {:.2f} s, exit code {}, {} ERROR lines\n", load.name, f.stop_seconds,
               f.exit_code ? std::to_string(*f.exit_code) : std::string("none"), f.errors);
    fmt::print("slow client's longest PlayerState gap, {}: {:.2f} s (target at most 2 s)\n", load.name,
               f.slow.longest_state_gap);
    fmt::print("slow client's PlayerState rate, {}: {:.1f}/s (target at least 18/s)\n", load.name,
               f.slow.states_per_second);
    fmt::print("slow client's slowest chat line, {}: {:.2f} s (target at most 2 s)\n", load.name, f.slow.slowest_chat);
    fmt::print("SIGTERM to exit, {}: {:.2f} s (target at most 2 s)\n", load.name, f.stop_seconds);
  }
  return 0;
}
