// The world the world database benchmarks run on: a fresh world file with the terrain's six
// materials.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "core/chunk.hpp"
#include "core/error.hpp"
#include "core/material.hpp"
#include "core/persist/open.hpp"

namespace vossik_bench {

[[noreturn]] inline void fail(const char* what, const vossik_core::Error& e) {
  std::printf("%s: %s\n", what, vossik_core::display_chain(e).c_str());
  std::exit(1);
}

// The world database in `dir`, with "b:stone", "b:dirt", "b:grass", "b:coal", "b:iron" and
// "b:gravel".
inline vossik_core::persist::WorldDb open_db(const std::filesystem::path& dir) {
  vossik_core::material::Registry reg;
  for (const char* name : {"b:stone", "b:dirt", "b:grass", "b:coal", "b:iron", "b:gravel"})
    if (!reg.register_name(name)) std::exit(1);
  auto db = vossik_core::persist::open_world_file(dir, reg);
  if (!db) fail("open", db.error());
  return std::move(*db);
}

// Encodes `chunks` and saves them into the overworld of `db`, `batch` to a transaction, as the
// world's dirty saving does.
inline void save_in_batches(vossik_core::persist::WorldDb& db, const std::vector<vossik_core::chunk::Chunk>& chunks,
                            std::size_t batch) {
  std::vector<vossik_core::persist::WorldDb::ChunkBlob> blobs;
  for (std::size_t at = 0; at < chunks.size(); at += batch) {
    blobs.clear();
    for (std::size_t i = at; i < std::min(chunks.size(), at + batch); ++i) {
      auto blob = db.encode("overworld", chunks[i].pos(), chunks[i]);
      if (!blob) fail("encode", blob.error());
      blobs.push_back({chunks[i].pos(), std::move(*blob)});
    }
    if (auto r = db.save_chunk_blobs_in("overworld", blobs); !r) fail("save", r.error());
  }
}

}  // namespace vossik_bench
