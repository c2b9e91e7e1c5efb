// Chunk blob and world database throughput, each against its plain baseline in the same run:
//   1. encoding and decoding a terrain-like chunk blob against plain zstd compression and
//      decompression (level 3) of the same payload bytes;
//   2. saving chunks through WorldDb in transactions of 32 against a plain prepared INSERT
//      of the same blobs into a bare table, also in transactions of 32; and, to show what the
//      chunk table's primary key costs by itself, against the same upsert WorldDb runs into a
//      bare table with that key.
// Prints the figures and the ratios. With an argument (codec or save) only that half runs,
// so that a profiler sees it alone.
#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/chunk.hpp"
#include "core/compact.hpp"
#include "core/persist/codec.hpp"
#include "core/persist/open.hpp"
#include "core/persist/schema.hpp"
#include "core/persist/sql.hpp"
#include "core/persist/world_db.hpp"
#include "terrain.hpp"

namespace {

using namespace vossik_core;
using Clock = std::chrono::steady_clock;
using vossik_bench::Rng;
using vossik_bench::terrain;

template <class F>
double seconds_per_op(std::size_t reps, F&& f, int rounds = 5) {
  // The best of several rounds, to keep other work on the machine out of the figure.
  double best = 1e30;
  for (int round = 0; round < rounds; ++round) {
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < reps; ++i) f(i);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count() / static_cast<double>(reps);
    best = std::min(best, s);
  }
  return best;
}

volatile std::size_t sink = 0;

void codec_figures() {
  const coords::ChunkPos pos{4, 0, -7};
  const chunk::Chunk c = terrain(pos, 42);
  // A world whose numbering differs from the run's: translation really happens.
  std::vector<std::uint16_t> r2w;
  std::map<std::uint16_t, material::MaterialId> w2r;
  for (std::uint16_t rt = 0; rt < 8; ++rt) {
    const std::uint16_t w = rt < 2 ? rt : static_cast<std::uint16_t>(17 - rt);
    r2w.push_back(w);
    w2r[w] = rt;
  }
  const persist::MaterialMap map(r2w, w2r, {});

  auto blob = persist::codec::encode_chunk(c, map, nullptr);
  if (!blob) {
    std::printf("encode failed: %s\n", display_chain(blob.error()).c_str());
    return;
  }
  compact::Writer w;
  persist::codec::payload::write(w, c.to_parts());
  const std::vector<std::uint8_t> payload = w.data();

  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  std::vector<std::uint8_t> frame(ZSTD_compressBound(payload.size()));
  frame.resize(ZSTD_compressCCtx(cctx, frame.data(), frame.size(), payload.data(), payload.size(), 3));
  std::vector<std::uint8_t> out(payload.size());

  // Many short rounds, each figure the best of them: on a busy machine a short round more
  // often runs undisturbed than a long one.
  const std::size_t reps = 400;
  const int rounds = 25;
  const double enc = seconds_per_op(
      reps,
      [&](std::size_t) {
        auto b = persist::codec::encode_chunk(c, map, nullptr);
        sink = sink + b->size();
      },
      rounds);
  const double plain_enc = seconds_per_op(
      reps,
      [&](std::size_t) {
        std::vector<std::uint8_t> f(ZSTD_compressBound(payload.size()));
        sink = sink + ZSTD_compressCCtx(cctx, f.data(), f.size(), payload.data(), payload.size(), 3);
      },
      rounds);
  const double dec = seconds_per_op(
      reps,
      [&](std::size_t) {
        auto d = persist::codec::decode_chunk(*blob, pos, map, {});
        sink = sink + d->live();
      },
      rounds);
  const double plain_dec = seconds_per_op(
      reps,
      [&](std::size_t) { sink = sink + ZSTD_decompressDCtx(dctx, out.data(), out.size(), frame.data(), frame.size()); },
      rounds);
  // Where decoding spends its time beyond zstd: reading the payload and rebuilding the chunk.
  const auto parts = c.to_parts();
  const double read = seconds_per_op(
      reps,
      [&](std::size_t) {
        compact::Reader r(payload);
        auto p = persist::codec::payload::read_five(r);
        sink = sink + p->words.size();
      },
      rounds);
  const double rebuild = seconds_per_op(
      reps,
      [&](std::size_t) {
        auto ch = chunk::Chunk::from_parts(pos, parts);
        sink = sink + ch->live();
      },
      rounds);
  ZSTD_freeCCtx(cctx);
  ZSTD_freeDCtx(dctx);

  std::printf("terrain chunk: palette %zu entries, %zu mixed rows, payload %zu bytes, blob %zu bytes\n",
              c.palette().size(), c.mixed().rows().size(), payload.size(), blob->size());
  std::printf("encode chunk blob:         %8.2f us/chunk\n", enc * 1e6);
  std::printf("plain zstd compress:       %8.2f us/chunk\n", plain_enc * 1e6);
  std::printf("encode ratio (blob / plain zstd): %.3f (target at most 1.3)\n", enc / plain_enc);
  std::printf("decode chunk blob:         %8.2f us/chunk\n", dec * 1e6);
  std::printf("plain zstd decompress:     %8.2f us/chunk\n", plain_dec * 1e6);
  std::printf("  of which reading the payload: %6.2f us, Chunk::from_parts: %6.2f us\n", read * 1e6, rebuild * 1e6);
  std::printf("decode ratio (blob / plain zstd): %.3f (target at most 1.3)\n", dec / plain_dec);
  std::printf("encode+decode ratio: %.3f (target at most 1.3)\n", (enc + dec) / (plain_enc + plain_dec));
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "vossik-bench-XXXXXX").string();
    path = mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

constexpr std::size_t BATCH = 32;

enum class Target {
  WorldDb,   // WorldDb::save_chunk_blobs_in
  Bare,      // a plain INSERT into a table with no key
  BareKeyed  // an upsert into a table with the chunk table's primary key and nothing else
};

// Seconds to write `all` in batches of 32, `passes` times over (the figure is the last pass).
double save_seconds(const std::vector<persist::WorldDb::ChunkBlob>& all, Target target, int passes) {
  TempDir dir;
  double last = 0;
  if (target == Target::WorldDb) {
    material::Registry reg;
    auto db = persist::open_world_file(dir.path, reg);
    if (!db) {
      std::printf("open failed: %s\n", display_chain(db.error()).c_str());
      std::exit(1);
    }
    for (int pass = 0; pass < passes; ++pass) {
      const auto t0 = Clock::now();
      for (std::size_t i = 0; i < all.size(); i += BATCH) {
        auto r = db->save_chunk_blobs_in("overworld", std::span(all).subspan(i, std::min(BATCH, all.size() - i)));
        if (!r) {
          std::printf("save failed: %s\n", display_chain(r.error()).c_str());
          std::exit(1);
        }
      }
      last = std::chrono::duration<double>(Clock::now() - t0).count();
    }
    return last;
  }
  auto conn =
      persist::sql::Connection::open((dir.path / "plain.sqlite").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                                                               SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  const bool keyed = target == Target::BareKeyed;
  const char* create = keyed ? "CREATE TABLE bare (domain TEXT NOT NULL, x INT NOT NULL, y INT NOT NULL, "
                               "z INT NOT NULL, version INT NOT NULL, data BLOB NOT NULL, "
                               "PRIMARY KEY (domain, x, y, z))"
                             : "CREATE TABLE bare (domain TEXT, x INT, y INT, z INT, version INT, data BLOB)";
  if (!conn || !persist::schema::apply_pragmas(*conn) || !conn->execute_batch(create)) {
    std::printf("could not set up the bare table\n");
    std::exit(1);
  }
  auto ins = conn->prepare(
      keyed ? "INSERT INTO bare (domain, x, y, z, version, data) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
              "ON CONFLICT(domain, x, y, z) DO UPDATE SET version = excluded.version, data = excluded.data"
            : "INSERT INTO bare (domain, x, y, z, version, data) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  for (int pass = 0; pass < passes; ++pass) {
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < all.size(); i += BATCH) {
      (void)conn->execute_batch("BEGIN DEFERRED");
      for (std::size_t j = i; j < std::min(i + BATCH, all.size()); ++j) {
        ins->reset();
        (void)ins->bind_all(std::string_view("overworld"), all[j].pos.x, all[j].pos.y, all[j].pos.z, std::int64_t{1},
                            all[j].data);
        (void)ins->execute();
      }
      (void)conn->execute_batch("COMMIT");
    }
    last = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  return last;
}

void save_figures() {
  // A 16 x 8 x 16 region of chunks in a shuffled order, as a dirty list comes, with the blobs
  // of 64 different terrain chunks.
  std::vector<std::vector<std::uint8_t>> blobs;
  const auto identity = persist::MaterialMap::identity(8);
  for (std::uint64_t i = 0; i < 64; ++i) {
    blobs.push_back(*persist::codec::encode_chunk(terrain({0, 0, 0}, i), identity, nullptr));
  }
  std::vector<persist::WorldDb::ChunkBlob> all;
  for (std::int32_t x = 0; x < 16; ++x)
    for (std::int32_t y = 0; y < 8; ++y)
      for (std::int32_t z = 0; z < 16; ++z) all.push_back({{x, y, z}, blobs[all.size() % blobs.size()]});
  Rng rng{7};
  for (std::size_t i = all.size() - 1; i > 0; --i) {
    std::swap(all[i], all[rng.below(static_cast<std::uint32_t>(i + 1))]);
  }
  const double n = static_cast<double>(all.size());

  for (int passes : {1, 2}) {
    double best_db = 1e30, best_plain = 1e30, best_keyed = 1e30;
    for (int round = 0; round < 5; ++round) {
      best_db = std::min(best_db, save_seconds(all, Target::WorldDb, passes));
      best_plain = std::min(best_plain, save_seconds(all, Target::Bare, passes));
      best_keyed = std::min(best_keyed, save_seconds(all, Target::BareKeyed, passes));
    }
    const char* what = passes == 1 ? "first save, new rows" : "save again, rows exist";
    std::printf("%s:\n", what);
    std::printf("  save through WorldDb (batches of 32):  %10.0f chunks/s\n", n / best_db);
    std::printf("  plain INSERT into a bare table (32):   %10.0f chunks/s\n", n / best_plain);
    std::printf("  upsert into a bare table with the key (32): %10.0f chunks/s\n", n / best_keyed);
    std::printf("save ratio, %s (WorldDb / plain): %.3f (target at least 0.85)\n", what, best_plain / best_db);
    std::printf("save ratio, %s (WorldDb / keyed bare table): %.3f\n", what, best_keyed / best_db);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  if (!only.empty() && only != "codec" && only != "save") {
    std::printf("the argument is one of codec or save\n");
    return 1;
  }
  if (only.empty() || only == "codec") codec_figures();
  if (only.empty() || only == "save") save_figures();
  return 0;
}
