// `game.content_hash` of a 16 MiB picture file, called from a mod as a hook would call it,
// against the content hash of the same bytes already in memory, in the same run. The Lua
// call adds the argument, the path checks, the registry look-up of the mod's directory and
// reading the file from the page cache; the ratio of the two should stay at most 1.3.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/content.hpp"
#include "core/script/binding.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/readers.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace lua_vm = vossik_core::script::lua_vm;
namespace binding = vossik_core::script::binding;

namespace {

constexpr std::size_t FILE_BYTES = 16 * 1024 * 1024;
constexpr int ROUNDS = 7;
constexpr int CALLS = 4;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "vossik-content-hash-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl;
  const fs::path mod_dir = dir / "m";
  fs::create_directories(mod_dir / "textures");

  std::vector<std::uint8_t> bytes(FILE_BYTES);
  std::mt19937_64 rng(7);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  std::ofstream(mod_dir / "textures" / "big.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));

  auto created = lua_vm::LuaVm::create(256ull * 1024 * 1024, 20'000'000);
  if (!created) {
    std::fprintf(stderr, "could not make the script host\n");
    return 1;
  }
  lua_vm::LuaVm& vm = *created;
  // The mod keeps a function that hashes the file CALLS times, each as one budgeted call.
  if (!vm.load_mod("m", "function hash_it() return game.content_hash('textures/big.png') end", mod_dir)) {
    std::fprintf(stderr, "the mod did not load\n");
    return 1;
  }
  if (!vm.freeze()) return 1;
  const int env = vm.environments().at("m");
  lua_State* L = vm.lua();

  std::string answered;
  const auto call_once = [&]() -> bool {
    lua_rawgeti(L, LUA_REGISTRYINDEX, env);
    lua_getfield(L, -1, "hash_it");
    lua_remove(L, -2);
    auto called = vm.call_armed(0, 1);
    if (!called) {
      std::fprintf(stderr, "content_hash failed: %s\n", called.error().text().c_str());
      return false;
    }
    std::size_t len = 0;
    const char* text = lua_tolstring(L, -1, &len);
    answered.assign(text, len);
    lua_pop(L, 1);
    return true;
  };

  // Warm the page cache and check the answer.
  if (!call_once()) return 1;
  const std::string expected = lua_vm::hex_bytes(vossik_core::content::hash_bytes(bytes));
  if (answered != expected) {
    std::fprintf(stderr, "content_hash answered %s, expected %s\n", answered.c_str(), expected.c_str());
    return 1;
  }

  // Interleaved rounds, best of each, so both sides see the same machine.
  double lua_best = 1e9;
  double memory_best = 1e9;
  volatile std::uint8_t sink = 0;
  for (int r = 0; r < ROUNDS; ++r) {
    auto start = Clock::now();
    for (int i = 0; i < CALLS; ++i) {
      if (!call_once()) return 1;
    }
    lua_best = std::min(lua_best, seconds_since(start) / CALLS);
    start = Clock::now();
    for (int i = 0; i < CALLS; ++i) sink = static_cast<std::uint8_t>(sink ^ vossik_core::content::hash_bytes(bytes)[0]);
    memory_best = std::min(memory_best, seconds_since(start) / CALLS);
  }
  (void)sink;

  const double mib = static_cast<double>(FILE_BYTES) / (1024.0 * 1024.0);
  fmt::print("game.content_hash of a 16 MiB file: {:.2f} ms ({:.0f} MiB/s)\n", lua_best * 1e3, mib / lua_best);
  fmt::print("content hash of the same bytes in memory: {:.2f} ms ({:.0f} MiB/s)\n", memory_best * 1e3,
             mib / memory_best);
  const double ratio = lua_best / memory_best;
  fmt::print("ratio: {:.3f}\n", ratio);
  fmt::print("game.content_hash over the in-memory hash: {:.3f} (target at most 1.3)\n", ratio);

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
