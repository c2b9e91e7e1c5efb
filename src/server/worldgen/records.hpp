// The records that pass between the pool of generation workers and its threads: the `WorkerSpec`
// from which each worker rebuilds the server's mod set, a job asking for one chunk, the
// result carrying it back, and one worker's busy time. The `WorkerSpec` is copied once per worker
// and then belongs to it; jobs and results are moved through the pool's queues and never
// shared; each busy record sits behind its own mutex, written by its worker and read by
// the pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/chunk.hpp"
#include "core/coords.hpp"
#include "core/fluid/layer.hpp"
#include "core/fluid/registry.hpp"
#include "core/material.hpp"
#include "core/persist/dictionary.hpp"
#include "core/persist/idmap.hpp"
#include "core/proto/records.hpp"
#include "core/script/vm.hpp"
#include "core/stop_flag.hpp"
#include "server/world/world.hpp"

namespace vossik_server::worldgen {

using Clock = std::chrono::steady_clock;

// Everything a worker needs to rebuild the server's mod set in a host of its own.
struct WorkerSpec {
  std::filesystem::path mods_dir;
  std::vector<std::pair<std::string, std::string>> world_options;
  // The fluid ids the server's host was given, so tick and worker chunks carry the same ids.
  std::vector<std::pair<std::string, vossik_core::fluid::FluidId>> fluid_ids;
  vossik_core::fluid::Fluids fluids;
  vossik_core::persist::MaterialMap materials;
  // The dictionary the world compresses chunk blobs with, none without one: with `materials`,
  // what a worker needs to encode a chunk blob as the world does.
  std::optional<vossik_core::persist::Dictionary> chunk_dictionary;
  // The world's stored maps; empty when they could not be read.
  std::vector<vossik_core::script::vm::StoredMap> maps;
  // Every block the server's host registered, by ascending material id.
  std::vector<std::pair<std::string, vossik_core::material::MaterialId>> blocks;
  // The selected mods; none means every mod found.
  std::optional<std::vector<std::string>> enabled_mods;
  std::uint64_t memory_limit = 268'435'456;
  std::uint32_t instruction_budget = 20'000'000;
  // The start's stop: once it is asked, a worker still loading the mods stops and refuses.
  vossik_core::StopFlag stop;
};

// One chunk to generate.
struct Job {
  std::string domain;
  std::uint64_t seed = 0;
  std::uint64_t sequence = 0;  // the pool's running job number, from 0 in submission order
  vossik_core::coords::ChunkPos pos{};
};

// One generated chunk: air with a dry fluid layer after a failure.
struct Done {
  std::string domain;
  std::uint64_t seed = 0;
  std::uint64_t sequence = 0;
  vossik_core::coords::ChunkPos pos{};
  vossik_core::chunk::Chunk chunk = vossik_core::chunk::Chunk::uniform({}, 0);
  vossik_core::fluid::layer::FluidLayer fluid;
  vossik_server::world::SummaryChain summaries;
  // Mods that became faulted in the worker's host during this job, ascending.
  std::vector<std::string> faulted;
  vossik_core::script::vm::Tint tint = vossik_core::script::vm::NEUTRAL_TINT;
  std::optional<vossik_core::proto::ChunkFog> fog;
  Clock::duration elapsed{};
  // The chunk blob of `chunk`, encoded with the material map and dictionary the worker was given;
  // none when it cannot be encoded.
  std::optional<std::vector<std::uint8_t>> blob;
};

// One worker's busy time.
struct Busy {
  std::optional<Clock::time_point> running_since;  // the job in hand started then
  Clock::duration total{};                         // summed over every finished job
};

// A Busy record behind the mutex its worker and the pool share.
struct BusyRecord {
  std::mutex mutex;
  Busy busy;
};

// Mods disabled in every worker. It only grows: the pool writes it, each worker reads it
// before each job.
struct Disabled {
  std::shared_mutex mutex;
  std::set<std::string, std::less<>> ids;
};

}  // namespace vossik_server::worldgen
