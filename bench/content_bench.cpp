// Hashing a set of mod files through the content index, against the b3sum program with one
// thread over the same files in the same run. Prints the throughput of both and their
// ratio; the portable hasher should reach at least 0.3 of b3sum.
//
// Usage: content_bench [total MiB, default 64, at most 128: one mod's content limit]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/blake3.hpp"
#include "core/content.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double mib_per_s(std::uint64_t bytes, double seconds) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t total_mib = std::clamp<std::uint64_t>(argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64, 1,
                                                            vossik_core::content::MAX_MOD_BYTES / (1024 * 1024));
  const int rounds = 5;

  std::string tmpl = (fs::temp_directory_path() / "vossik-content-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl;

  // A mod-like mix: many small files (pictures, sounds, json) and a few large ones (models,
  // music), random content so nothing is shared.
  std::mt19937_64 rng(42);
  std::vector<fs::path> files;
  std::uint64_t total = 0;
  const std::uint64_t target = total_mib * 1024 * 1024;
  std::vector<char> buf;
  for (int i = 0; total < target; ++i) {
    std::uint64_t size = 0;
    switch (i % 4) {
      case 0: size = 4 * 1024 + rng() % (60 * 1024); break;
      case 1: size = 100 * 1024 + rng() % (400 * 1024); break;
      case 2: size = 1024 * 1024 + rng() % (3 * 1024 * 1024); break;
      default: size = 200 + rng() % 4000; break;
    }
    size = std::min(size, target - total);
    buf.resize(size);
    for (auto& c : buf) c = static_cast<char>(rng());
    const fs::path p = dir / fmt::format("assets/f{:04}.{}", i, i % 2 == 0 ? "png" : "ogg");
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(buf.data(), static_cast<std::streamsize>(size));
    files.push_back(p);
    total += size;
  }

  // The content index: walking, reading and hashing, best of several rounds.
  double index_best = 1e9;
  for (int r = 0; r < rounds; ++r) {
    vossik_core::content::ContentIndex index;
    const auto start = Clock::now();
    const auto result = index.add_mod_with("bench", dir, {});
    const double s = seconds_since(start);
    if (!result) {
      fmt::print(stderr, "indexing failed: {}\n", vossik_core::display_chain(result.error()));
      return 1;
    }
    index_best = std::min(index_best, s);
  }

  // The hasher alone over bytes already in memory.
  std::vector<std::uint8_t> mem(std::min<std::uint64_t>(target, 64 * 1024 * 1024));
  for (auto& b : mem) b = static_cast<std::uint8_t>(rng());
  double hash_best = 1e9;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    const auto h = vossik_core::blake3::hash(mem);
    hash_best = std::min(hash_best, seconds_since(start));
    if (h[0] == 0x5a && h[1] == 0xa5) std::fputs("", stdout);  // keep the result alive
  }

  // b3sum over the same files, one thread, one process for all of them.
  std::string cmd = "b3sum --num-threads 1 --no-names";
  for (const auto& f : files) cmd += " '" + f.string() + "'";
  cmd += " >/dev/null";
  double b3sum_best = 1e9;
  bool have_b3sum = std::system("b3sum --version >/dev/null 2>&1") == 0;
  for (int r = 0; have_b3sum && r < rounds; ++r) {
    const auto start = Clock::now();
    if (std::system(cmd.c_str()) != 0) {
      have_b3sum = false;
      break;
    }
    b3sum_best = std::min(b3sum_best, seconds_since(start));
  }

  fmt::print("files: {}, bytes: {}\n", files.size(), total);
  fmt::print("content index (walk, read, hash): {:.1f} MiB/s ({:.3f} s)\n", mib_per_s(total, index_best), index_best);
  fmt::print("blake3 in memory: {:.1f} MiB/s\n", mib_per_s(mem.size(), hash_best));
  if (have_b3sum) {
    fmt::print("b3sum --num-threads 1: {:.1f} MiB/s ({:.3f} s)\n", mib_per_s(total, b3sum_best), b3sum_best);
    fmt::print("ratio content index / b3sum: {:.3f}\n", b3sum_best / index_best);
  } else {
    fmt::print("b3sum is not installed: no baseline\n");
  }

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
