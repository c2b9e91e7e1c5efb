// The price of plans, measured in one run:
//  1. `capture` of a 64 x 64 x 64 box of terrain-like chunks (a domain's resident space) against a bare loop of
//     `Chunk::get_block` over the same blocks (with the same chunk lookups), at most 2x;
//  2. `Stamps::pump` of a 65,536-entry plan (the most a plan holds) into a fake edit queue
//     drained after every tick, in write units per millisecond, against bare calls of that
//     fake with the same writes in the same 256-unit ticks, at least 0.5x.
// Each figure is the best of several interleaved rounds; the ratios are printed on lines of
// their own.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/plans/capture.hpp"
#include "server/plans/stamps.hpp"
#include "server/world/world.hpp"

#include "terrain.hpp"

namespace {

using namespace vossik_core;
using vossik_server::plans::EditQueue;
using vossik_server::plans::Names;
using vossik_server::plans::QueueAnswer;
using vossik_server::plans::Stamps;
using vossik_server::transport::endpoint::BlockWrite;

constexpr int ROUNDS = 7;

double seconds_of(auto&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// An edit queue that keeps what it is given, as the seeds queue does, and is drained by hand.
class FakeQueue final : public EditQueue {
 public:
  struct Kept {
    std::string domain;
    BlockWrite write;
  };
  QueueAnswer queue_seed(std::string_view domain, BlockWrite write) override {
    kept.push_back(Kept{std::string(domain), write});
    return QueueAnswer::Queued;
  }
  QueueAnswer queue_merge(std::string_view domain, coords::BlockPos position, material::MaterialId material,
                          std::uint32_t mask) override {
    kept.push_back(Kept{std::string(domain), BlockWrite{0, material, {position.x, position.y, position.z}, mask}});
    return QueueAnswer::Queued;
  }
  [[nodiscard]] bool is_whole(material::MaterialId) const override { return false; }
  std::vector<Kept> kept;
};

}  // namespace

int main() {
  // ---- capture
  vossik_server::world::Space space;
  auto& resident = space.resident_chunks;
  for (int z = 0; z < 4; ++z) {
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 4; ++x) {
        // The surface crosses the lowest layer of chunks; air above it, as generation leaves it.
        const coords::ChunkPos pos{x, y - 1, z};
        resident.emplace(pos, y == 0 ? vossik_bench::terrain(pos, static_cast<std::uint64_t>(x * 16 + z))
                                     : chunk::Chunk::uniform(pos, material::AIR));
      }
    }
  }
  const Names names(
      Names::ByName{{"b:stone", 2}, {"b:dirt", 3}, {"b:grass", 4}, {"b:coal", 5}, {"b:iron", 6}, {"b:gravel", 7}});
  const coords::BlockPos lo{0, -16, 0};
  const coords::BlockPos hi{63, 47, 63};

  std::size_t entries = 0;
  std::uint64_t seen = 0;
  double best_capture = 1e9;
  double best_bare = 1e9;
  for (int round = 0; round < ROUNDS; ++round) {
    best_capture = std::min(best_capture, seconds_of([&] {
                              auto plan = vossik_server::plans::capture_in(&space, names, lo, hi);
                              if (!plan) {
                                fmt::print("capture failed: {}\n", plan::reason_of(plan.error()));
                                std::abort();
                              }
                              entries = plan->cells.size();
                            }));
    best_bare = std::min(best_bare, seconds_of([&] {
                           std::uint64_t filled = 0;
                           for (std::int32_t z = lo.z; z <= hi.z; ++z) {
                             for (std::int32_t y = lo.y; y <= hi.y; ++y) {
                               const chunk::Chunk* c = nullptr;
                               for (std::int32_t x = lo.x; x <= hi.x; ++x) {
                                 if (c == nullptr || (x & 15) == 0)
                                   c = &resident.find(coords::ChunkPos{x >> 4, y >> 4, z >> 4})->second;
                                 const auto b = c->get_block(coords::BlockPos{x, y, z});
                                 filled +=
                                     b->index() != 0 || std::get<block::Whole>(*b).material != material::AIR ? 1 : 0;
                               }
                             }
                           }
                           seen = filled;
                         }));
  }
  fmt::print("capture of 64 x 64 x 64 blocks: {:.3f} ms, {} entries\n", best_capture * 1e3, entries);
  fmt::print("bare get_block over the same blocks: {:.3f} ms, {} filled\n", best_bare * 1e3, seen);
  fmt::print("capture against the bare loop: {:.2f} (target at most 2)\n", best_capture / best_bare);

  // ---- pump
  plan::Plan plan;
  plan.size = {64, 64, 16};
  for (std::uint16_t z = 0; z < 16; ++z) {
    for (std::uint16_t y = 0; y < 64; ++y) {
      for (std::uint16_t x = 0; x < 64; ++x) {
        if (!plan.set({x, y, z}, (x + y + z) % 3 == 0 ? "b:dirt" : "b:stone", plan::FULL_MASK)) std::abort();
      }
    }
  }
  auto shared_names = std::make_shared<const Names>(Names::ByName(names.by_name()));
  FakeQueue queue;
  queue.kept.reserve(256);
  // The writes the pump makes, for the bare calls.
  std::vector<BlockWrite> writes;
  {
    Stamps stamps(shared_names);
    stamps.enqueue("overworld", {100, 10, -50}, plan);
    while (stamps.waiting() > 0) {
      stamps.pump(queue);
      for (const auto& k : queue.kept) writes.push_back(k.write);
      queue.kept.clear();
    }
  }
  double best_pump = 1e9;
  double best_calls = 1e9;
  std::uint64_t units = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    Stamps stamps(shared_names);
    stamps.enqueue("overworld", {100, 10, -50}, plan);
    best_pump = std::min(best_pump, seconds_of([&] {
                           units = 0;
                           while (stamps.waiting() > 0) {
                             units += stamps.pump(queue);
                             queue.kept.clear();
                           }
                         }));
    // Through the interface, as the pump calls it.
    EditQueue* volatile through = &queue;
    best_calls = std::min(best_calls, seconds_of([&] {
                            EditQueue& edits = *through;
                            for (std::size_t i = 0; i < writes.size(); ++i) {
                              edits.queue_seed("overworld", writes[i]);
                              if (i % 256 == 255) queue.kept.clear();
                            }
                            queue.kept.clear();
                          }));
  }
  const double pump_rate = static_cast<double>(units) / (best_pump * 1e3);
  const double call_rate = static_cast<double>(writes.size()) / (best_calls * 1e3);
  fmt::print("pump of a 65,536-entry plan: {} units in {:.3f} ms, {:.0f} units/ms\n", units, best_pump * 1e3,
             pump_rate);
  fmt::print("bare calls of the edit queue with the same writes: {:.3f} ms, {:.0f} units/ms\n", best_calls * 1e3,
             call_rate);
  fmt::print("pump against bare calls: {:.2f} (target at least 0.5)\n", pump_rate / call_rate);
  return 0;
}
