/*
 * Holds the non-template parts of chunk serving: the seal test, the budget check, the summary
 * answer, the logging helpers and the resident-chunk lookup. It also instantiates the server's own
 * templates once, which the header's extern declarations rely on.
 */
#include "server/handle/serving.hpp"

#include <algorithm>
#include <limits>

#include "core/log.hpp"
#include "server/handle/log_target.hpp"

namespace vossik_server::handle {

namespace {
namespace log = vossik_core::log;
}  // namespace

bool seals(const vossik_core::chunk::Chunk& chunk, std::span<const std::uint8_t> passes_light,
           std::span<const std::uint16_t> emission) {
  // Anything but exactly one entry in use rules the chunk out before the palette is read.
  if (chunk.live() != 1) return false;
  for (const auto& entry : chunk.palette()) {
    // Unused entries are skipped, so the first entry with a count decides the answer alone.
    if (entry.count() == 0) continue;
    if (entry.kind() != vossik_core::chunk::PaletteEntry::Kind::Whole) return false;
    const vossik_core::material::MaterialId m = entry.material();
    if (m == vossik_core::material::AIR) return false;
    // Only a material inside the table can be found to pass light.
    if (m < passes_light.size() && passes_light[m] != 0) return false;
    // Example: with an emission table of four entries, material 7 counts as dark.
    return m >= emission.size() || emission[m] == 0;
  }
  // Reached only when no entry has a count even though live() reported one.
  return false;
}

namespace detail {

bool budget_spent(Clock::time_point start, const ServingReport& report, std::chrono::nanoseconds budget) {
  const std::uint64_t n = report.served + report.summaries;
  if (n == 0) return false;
  // The count is capped at the uint32 maximum before the signed cast, so the division keeps a
  // positive divisor however large the counters grow.
  const auto count = static_cast<std::int64_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
  const std::chrono::nanoseconds mean = (report.gen_time + report.light_fluid_time) / count;
  // Example: 8 ms of generation plus 2 ms of light over 5 answers gives a 2 ms mean; at 28 ms
  // elapsed, 28 + 2 reaches 30, so the next item is left.
  return (Clock::now() - start) + mean >= budget;
}

Served summary_answer(std::vector<std::uint8_t> bytes) {
  Served served;
  served.bytes = std::move(bytes);
  return served;
}

// A requester that went away meanwhile drops the answer.
void answer(ChunkRequest& request, ChunkReply reply) { (void)request.reply.send(std::move(reply)); }

void log_unsummarised(const vossik_core::persist::WorldError& error, ChunkPos pos, std::uint8_t level) {
  log::debug(TARGET, fmt::format("could not summarise: {}", error.message()), {{"pos", pos}, {"level", level}});
}

void log_unloaded_chunk(const vossik_core::persist::WorldError& error, ChunkPos pos) {
  log::debug(TARGET, fmt::format("could not load chunk: {}", error.message()), {{"pos", pos}});
}

void log_unloaded_fluid(const vossik_core::persist::WorldError& error, ChunkPos pos) {
  log::debug(TARGET, fmt::format("could not load a chunk's fluid: {}", error.message()), {{"pos", pos}});
}

void log_unadopted(const vossik_core::persist::WorldError& error, ChunkPos pos) {
  log::debug(TARGET, fmt::format("could not adopt a generated chunk: {}", error.message()), {{"pos", pos}});
}

const light::Chunks* resident_chunks(const world::World& world, std::string_view domain) {
  auto it = world.spaces().find(domain);
  // A domain with no space gives null, which ensure_fluid passes on to chunk_loaded.
  return it == world.spaces().end() ? nullptr : &it->second.resident_chunks;
}

}  // namespace detail

// These match the header's extern declarations, so other files link to these copies instead of
// compiling their own.
template void serve_one_chunk<fluid::Ponds, light::Lights>(transport::endpoint::Shared&, world::World&,
                                                           world::ChunkSource&, sync::RwLock<light::Lights>&,
                                                           sync::RwLock<fluid::Ponds>&, sim::Control&, ChunkRequest,
                                                           std::optional<Looks>, ServingReport&);
template ServingReport serve_chunk_requests<fluid::Ponds, light::Lights, worldgen::Pool>(
    transport::endpoint::Shared&, world::World&, world::ChunkSource&, sync::RwLock<light::Lights>&,
    sync::RwLock<fluid::Ponds>&, sim::Control&, worldgen::Pool*, Parked&, Limits);
template void post_light<light::Lighting>(transport::endpoint::Shared&, std::string_view, const light::Lighting&,
                                          const std::set<ChunkPos>&,
                                          const std::optional<std::pair<ChunkPos, vossik_core::identity::PlayerUuid>>&);

}  // namespace vossik_server::handle
