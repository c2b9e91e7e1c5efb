// What most end-to-end tests open with: their mods written into a scratch mods folder, the
// example configuration pointed at it, the server started and waited for until it listens,
// and the clients' thread beside it.
#pragma once

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/test_paths.hpp"
#include "support/server_run.hpp"

namespace vossik_test {

// One mod of a test: its id (also its name), its init.lua, and what its manifest says after
// the id, the name and the version.
struct TestMod {
  std::string_view id;
  std::string_view init;
  std::string_view manifest_tail = {};
};

// Writes `mod` into the folder `mods`/<id>.
inline void write_mod(const std::filesystem::path& mods, const TestMod& mod) {
  const auto dir = mods / std::string(mod.id);
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "mod.toml") << "id = \"" << mod.id << "\"\nname = \"" << mod.id << "\"\nversion = \"1.0.0\"\n"
                                  << mod.manifest_tail;
  std::ofstream(dir / "init.lua") << mod.init;
}

// The mod "ground": stone in every block at height 0 and below, dug in one tick with the
// default tool.
inline constexpr std::string_view GROUND_MOD =
    "game.register_block{id = 'stone', hardness = 0.05}\n"
    "game.register_tool{id = 'hand', default = true}\n"
    "local below = game.density({op = 'sub', a = {op = 'const', value = 0.5}, b = {op = 'y'}})\n"
    "local stone\n"
    "game.register_on_generate(function(buf, pos)\n"
    "  stone = stone or game.get_block_id('ground:stone')\n"
    "  buf:fill_palette(below, {{above = 0, material = stone}})\n"
    "end)\n";

// Whether the mods folder holds a copy of the example terrain mod beside the test's own.
enum class Terrain { left_out, copied };

// The example configuration with the world in `dir` and the mods from `dir`/mods, a folder
// that holds `mods` (and the example terrain mod when copied); `extra` after them.
inline std::filesystem::path config_with_mods(const TempDir& dir, std::initializer_list<TestMod> mods,
                                              Terrain terrain = Terrain::left_out, std::string_view extra = "") {
  const auto folder = dir.path() / "mods";
  std::filesystem::create_directories(folder);
  if (terrain == Terrain::copied) {
    std::filesystem::copy(example_mods() / "terrain", folder / "terrain", std::filesystem::copy_options::recursive);
  }
  for (const auto& mod : mods) write_mod(folder, mod);
  const auto written = write_example_config(dir.path(), folder, extra);
  EXPECT_TRUE(written.complete);
  return written.path;
}

// A server started on `config`, the game address it listens on (empty when it did not start)
// and the clients' thread, which goes first. Its parts are bound by name:
// `auto& [server, addr, clients] = run;`.
class RunningServer {
 public:
  explicit RunningServer(const std::filesystem::path& config, std::vector<std::string> env = {})
      : server(run_server(config, std::move(env))) {
    if (const auto listening = server.wait_for("server listening")) addr = field_of(*listening, "local_addr");
  }

  ServerProcess server;
  std::string addr;
  Clients clients;
};

}  // namespace vossik_test
