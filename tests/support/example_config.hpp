// The bundled example configuration rewritten for a scratch world, and the small waits and
// process checks that tests and benchmarks around the `server` executable share. Nothing here
// uses the test framework, so the benchmarks include it too.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "core/test_paths.hpp"

namespace vossik_test {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The folder of the bundled example mods.
inline std::filesystem::path example_mods() { return std::filesystem::path(source_dir()) / "examples" / "mods"; }

// A configuration written into a scratch folder; `complete` is false when the example lacked
// a line it was to replace.
struct WrittenConfig {
  std::filesystem::path path;
  bool complete = true;
};

// The example configuration with the world in `dir`/world, the mods from `mods` (none: no
// mods), the game endpoint on a port the system picks and `extra` appended, written to
// `dir`/server.toml.
inline WrittenConfig write_example_config(const std::filesystem::path& dir,
                                          const std::optional<std::filesystem::path>& mods,
                                          std::string_view extra = "") {
  WrittenConfig out{dir / "server.toml"};
  std::string text = read_file(std::filesystem::path(source_dir()) / "examples" / "server.toml");
  const auto replace_line = [&](std::string_view starts, const std::string& with) {
    const auto at = text.find(starts);
    if (at == std::string::npos) {
      out.complete = false;
      return;
    }
    text.replace(at, text.find('\n', at) - at, with);
  };
  replace_line("world_path = ", "world_path = \"" + (dir / "world").string() + "\"");
  replace_line("mods_path = ", mods ? "mods_path = \"" + mods->string() + "\"" : "");
  text += "bind_addr = \"127.0.0.1:0\"\n";
  text += extra;
  std::ofstream(out.path, std::ios::binary | std::ios::trunc) << text;
  return out;
}

// Whether `pred` holds within `limit`, asked every `poll`.
template <class Pred>
bool wait_until(Pred pred, std::chrono::steady_clock::duration limit,
                std::chrono::steady_clock::duration poll = std::chrono::milliseconds(50)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

// Whether `pid` has a handler installed for `sig` (the caught-signals mask of the process).
inline bool catches(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) == 0) {
      const auto mask = std::stoull(line.substr(7), nullptr, 16);
      return ((mask >> (sig - 1)) & 1U) != 0;
    }
  }
  return false;
}

}  // namespace vossik_test
