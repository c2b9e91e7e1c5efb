// Chunk serving through the tick against the generation pool alone, over the example terrain
// mod: chunk heights -2 to 7 over a square of columns, on a fresh world. A feeder thread keeps
// the request queue full of distinct new chunks while serve_chunk_requests runs every 50 ms as
// the tick calls it; the baseline is the same pool and chunks with submit and finished drained
// continuously. With 1 and 4 workers it prints both rates, their ratio, the mean call time,
// and the rate with the pool held to 2 jobs per worker and one batch per call.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "core/log.hpp"
#include "core/persist/open.hpp"
#include "core/script/host.hpp"
#include "core/test_support/temp_dir.hpp"
#include "server/handle/serving.hpp"
#include "server/worldgen/pool.hpp"

using namespace vossik_server;
using vossik_core::coords::ChunkPos;
using vossik_core::script::host::ModHost;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t SEED = 0x5EED'0000'1234'ABCDull;
// Columns along each side of the square: enough chunks that 4 workers need about a second,
// so the rates are those of a sustained run rather than of its first and last ticks.
constexpr std::int32_t SIDE = 32;
constexpr std::int32_t LOW = -2, HIGH = 7;
constexpr auto TICK = std::chrono::milliseconds(50);
constexpr auto CAP = std::chrono::seconds(20);         // the longest one run may take
constexpr auto SHALLOW_CAP = std::chrono::seconds(5);  // enough for the rate of the shallow pool

struct Example {
  worldgen::WorkerSpec spec;
  vossik_core::material::Registry registry;
  light::LightTables tables;
  std::optional<ModHost> host;
};

Example example() {
  Example e;
  e.spec.mods_dir = std::filesystem::path(VOSSIK_SOURCE_DIR) / "examples" / "mods";
  e.spec.enabled_mods = std::vector<std::string>{"terrain"};
  auto loaded = ModHost::load_selected_with_options(e.spec.mods_dir, e.spec.memory_limit, e.spec.instruction_budget,
                                                    e.spec.enabled_mods, e.spec.world_options);
  if (!loaded) {
    fmt::print(stderr, "could not load the example mods: {}\n", loaded.error().message());
    std::exit(1);
  }
  (void)loaded->vm.freeze();
  e.spec.blocks = loaded->vm.registered_blocks();
  for (const auto& [name, id] : e.spec.blocks) {
    auto got = e.registry.register_name(name);
    if (!got || *got != id) {
      fmt::print(stderr, "the registry would not give {} the id {}\n", name, id);
      std::exit(1);
    }
  }
  vossik_core::fluid::Registered water;
  water.name = "terrain:water";
  water.material = loaded->vm.block_ids().at("terrain:water");
  (void)e.spec.fluids.register_fluid(water);
  e.spec.fluid_ids = {{"terrain:water", 1}};
  loaded->vm.set_fluid_ids(e.spec.fluid_ids);
  e.tables = light::light_tables(loaded->vm.registered_block_rules(), e.registry);
  e.host.emplace(std::move(*loaded));
  return e;
}

std::vector<ChunkPos> chunks() {
  std::vector<ChunkPos> all;
  for (std::int32_t x = 0; x < SIDE; ++x) {
    for (std::int32_t z = 0; z < SIDE; ++z) {
      for (std::int32_t y = LOW; y <= HIGH; ++y) all.push_back({x, y, z});
    }
  }
  return all;
}

worldgen::Pool start_pool(const worldgen::WorkerSpec& spec, std::size_t workers) {
  auto pool = worldgen::Pool::start(spec, workers);
  if (!pool) {
    fmt::print(stderr, "could not start the pool: {}\n", pool.error().message());
    std::exit(1);
  }
  return std::move(*pool);
}

// The material map of a fresh world of the example's materials, which the workers encode
// chunk blobs with.
vossik_core::persist::MaterialMap world_materials(Example& e) {
  vossik_core::test_support::TempDir dir("vossik-serving-bench-map");
  auto db = vossik_core::persist::open_world_file(dir.path(), e.registry);
  if (!db) {
    fmt::print(stderr, "could not open the world\n");
    std::exit(1);
  }
  return db->material_map();
}

// Chunks a second through the pool alone, submitted and drained continuously.
double pool_rate(worldgen::WorkerSpec spec, std::size_t workers, const std::vector<ChunkPos>& all,
                 vossik_core::persist::MaterialMap materials) {
  spec.materials = std::move(materials);
  worldgen::Pool pool = start_pool(spec, workers);
  const auto start = Clock::now();
  std::size_t next = 0, done = 0;
  while (done < all.size() && Clock::now() - start < CAP) {
    while (next < all.size() && pool.submit("overworld", all[next], SEED)) ++next;
    const auto got = pool.finished();
    done += got.size();
    if (got.empty()) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
}

// The pool as it was first sized: at most `limit` jobs in flight.
struct Shallow {
  worldgen::Pool& pool;
  std::size_t limit;
  [[nodiscard]] bool all_ended() const { return pool.all_ended(); }
  void fault(std::span<const std::string> ids) { pool.fault(ids); }
  std::vector<worldgen::Done> finished() { return pool.finished(); }
  [[nodiscard]] bool is_generating(std::string_view d, ChunkPos p) const { return pool.is_generating(d, p); }
  bool submit(std::string_view d, ChunkPos p, std::uint64_t seed) {
    return pool.in_flight() < limit && pool.submit(d, p, seed);
  }
};

// The pool as the tick uses it, counting the jobs it refused.
struct Counting {
  worldgen::Pool& pool;
  std::uint64_t refused = 0;
  [[nodiscard]] bool all_ended() const { return pool.all_ended(); }
  void fault(std::span<const std::string> ids) { pool.fault(ids); }
  std::vector<worldgen::Done> finished() { return pool.finished(); }
  [[nodiscard]] bool is_generating(std::string_view d, ChunkPos p) const { return pool.is_generating(d, p); }
  bool submit(std::string_view d, ChunkPos p, std::uint64_t seed) {
    const bool taken = pool.submit(d, p, seed);
    if (!taken) ++refused;
    return taken;
  }
};

// Why calls ended, and what the pool did between them, over the calls of a sustained run.
struct Calls {
  std::uint64_t calls = 0;
  std::uint64_t queue_empty = 0;  // every queued request was taken
  std::uint64_t budget = 0;       // the budget stopped the call
  std::uint64_t refused = 0;      // the pool refused a job
  std::uint64_t in_flight = 0;    // jobs in flight at the call's start, summed
  std::uint64_t queued = 0;       // requests queued at the call's start, summed
  std::uint64_t adopted = 0;
  std::uint64_t parked = 0;
  std::uint64_t requeued = 0;
  Clock::duration idle{};   // the workers' summed idle time from one call's start to the next
  Clock::duration busy{};   // the workers' summed busy time over the same
  Clock::duration cycle{};  // from one call's start to the next
  Clock::duration gap{};    // from one call's end to the next call's start
};

struct Measured {
  double rate = 0;
  double mean_call_ms = 0;
  handle::ServingReport sum;  // every call's counts and times added up
  Calls calls;
  std::uint64_t light_digest = 0;
};

// Chunks a second answered by serve_chunk_requests every 50 ms while a feeder keeps the queue
// full; `shallow` holds the pool to 2 jobs per worker and each call to one batch.
Measured serving_rate(Example& e, std::size_t workers, const std::vector<ChunkPos>& all, bool shallow) {
  vossik_core::test_support::TempDir dir("vossik-serving-bench");
  auto db = vossik_core::persist::open_world_file(dir.path(), e.registry);
  if (!db) {
    fmt::print(stderr, "could not open the world\n");
    std::exit(1);
  }
  auto opened = world::World::open(std::move(*db), SEED);
  if (!opened) {
    fmt::print(stderr, "could not open the world: {}\n", opened.error().message());
    std::exit(1);
  }
  world::World world = std::move(*opened);
  world.fluids() = e.spec.fluids;
  world::Generator generator(std::move(e.host));
  sync::RwLock<light::Lights> lights(e.tables);
  sync::RwLock<fluid::Ponds> ponds(e.spec.fluids, fluid::Absorbs{});
  auto control = std::make_shared<sim::Control>();
  transport::endpoint::Startup startup;
  startup.control = control;
  startup.material_map = world.db().material_map();
  auto shared = transport::endpoint::Shared::create(std::move(startup));
  // The workers encode chunk blobs as this world does.
  e.spec.materials = world.db().material_map();
  if (!world.db().dictionaries().empty()) e.spec.chunk_dictionary = world.db().dictionaries().front();
  worldgen::Pool pool = start_pool(e.spec, workers);
  Shallow held{pool, 2 * workers};
  Counting counted{pool};
  handle::Parked parked;

  // The feeder queues the chunks in order and keeps the queue full; the clock starts once it
  // is full, as the pool alone starts with every chunk at hand. A full queue drains by a few
  // requests a millisecond at most, so the feeder looks again each millisecond.
  std::atomic<bool> stop{false};
  std::atomic<bool> primed{false};
  const std::size_t first_fill = std::min(all.size(), transport::endpoint::CHUNK_REQUEST_CAPACITY);
  std::thread feeder([&] {
    std::vector<sync::OneShotReceiver<transport::endpoint::ChunkReply>> receivers;
    receivers.reserve(all.size());
    std::size_t next = 0;
    while (next < all.size() && !stop.load()) {
      if (auto r = shared->request_chunk_at("overworld", all[next], std::nullopt)) {
        receivers.push_back(std::move(*r));
        ++next;
        if (next == first_fill) primed.store(true);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  });
  while (!primed.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));

  Measured out;
  std::uint64_t served = 0, calls = 0;
  Clock::duration in_calls{};
  const auto start = Clock::now();
  auto end = start;
  auto next_tick = start;
  const auto cap = shallow ? SHALLOW_CAP : CAP;
  auto last_end = start;
  auto last_start = start;
  auto last_busy = pool.busy(start);
  while (served < all.size() && Clock::now() - start < cap) {
    const auto t = Clock::now();
    const std::size_t in_flight = pool.in_flight();
    const std::size_t queued = shared->queued_chunk_requests();
    const std::uint64_t refused = counted.refused;
    const auto busy_now = pool.busy(t);
    const handle::ServingReport report =
        shallow ? handle::serve_chunk_requests<fluid::Ponds, light::Lights, Shallow>(
                      *shared, world, generator, lights, ponds, *control, &held, parked,
                      handle::Limits{handle::SERVING_BUDGET, 1})
                : handle::serve_chunk_requests<fluid::Ponds, light::Lights, Counting>(
                      *shared, world, generator, lights, ponds, *control, &counted, parked);
    end = Clock::now();
    // The first call starts with nothing in flight; the figures are those of the calls after.
    if (calls > 0 && served + report.served < all.size()) {
      Calls& c = out.calls;
      ++c.calls;
      if (counted.refused > refused) {
        ++c.refused;
      } else if (report.requeued > 0 || !parked.ready.empty()) {
        ++c.budget;
      } else {
        ++c.queue_empty;
      }
      c.in_flight += in_flight;
      c.queued += queued;
      c.adopted += report.adopted;
      c.parked += report.parked;
      c.requeued += report.requeued;
      const auto cycle = t - last_start;
      const auto busy = busy_now - last_busy;
      c.gap += t - last_end;
      c.cycle += cycle;
      c.busy += busy;
      c.idle += cycle * static_cast<int>(workers) - busy;
    }
    if (std::getenv("SERVING_TRACE")) {
      fmt::print(
          stderr,
          "t={:.1f} call={:.1f}ms inflight {}->{} queued={} adopted={} parked={} requeued={} ready_left={} busy={:.1f}\n",
          std::chrono::duration<double, std::milli>(t - start).count(),
          std::chrono::duration<double, std::milli>(end - t).count(), in_flight, pool.in_flight(), queued,
          report.adopted, report.parked, report.requeued, parked.ready.size(),
          std::chrono::duration<double, std::milli>(busy_now - last_busy).count());
    }
    last_start = t;
    last_end = end;
    last_busy = busy_now;
    in_calls += end - t;
    served += report.served;
    out.sum.served += report.served;
    out.sum.summaries += report.summaries;
    out.sum.gen_time += report.gen_time;
    out.sum.light_fluid_time += report.light_fluid_time;
    out.sum.relight_time += report.relight_time;
    out.sum.broadcast_time += report.broadcast_time;
    out.sum.lock_time += report.lock_time;
    out.sum.fluid_load_time += report.fluid_load_time;
    ++calls;
    if (served >= all.size()) break;  // the run ends with the call that answered the last chunk
    next_tick += TICK;
    const auto now = Clock::now();
    if (next_tick < now) next_tick = now;
    std::this_thread::sleep_until(next_tick);
  }
  const double seconds = std::chrono::duration<double>(end - start).count();
  // A digest of every light layer, in the order of the chunks, so that runs of different builds
  // can be compared: the same chunks arrive in the same order.
  {
    std::uint64_t digest = 0xcbf29ce484222325ull;
    auto mix = [&digest](std::uint64_t v) { digest = (digest ^ v) * 0x100000001b3ull; };
    const auto read = lights.read();
    if (const auto* lighting = read->find("overworld")) {
      for (const ChunkPos c : all) {
        const auto* layer = lighting->layer(c);
        if (!layer) {
          mix(0xFFFF'FFFFull);
          continue;
        }
        if (layer->is_uniform()) {
          mix(0x1'0000ull | layer->uniform_value());
        } else {
          for (const std::uint16_t v : layer->values()) mix(v);
        }
      }
    }
    out.light_digest = digest;
  }
  stop.store(true);
  feeder.join();
  e.host = std::nullopt;  // the generator keeps the host for this run only
  out.rate = static_cast<double>(served) / seconds;
  out.mean_call_ms = std::chrono::duration<double, std::milli>(in_calls).count() / static_cast<double>(calls);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // `serving_bench [1|4] [pool|deep|shallow] [chunks]` runs one worker count, or one figure
  // alone, over the first `chunks` chunks, for a profiler; the ratios need both pool and deep.
  const std::string count = argc > 1 ? argv[1] : "";
  const std::string only = argc > 2 ? argv[2] : "";
  const std::size_t first = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 0;
  if ((!count.empty() && count != "1" && count != "4") ||
      (!only.empty() && only != "pool" && only != "deep" && only != "shallow") || (argc > 3 && first == 0)) {
    fmt::print(stderr, "usage: serving_bench [1|4] [pool|deep|shallow] [chunks]\n");
    return 2;
  }
  const auto runs = [&only](const char* what) { return only.empty() || only == what; };
  vossik_core::log::set_filter("error");
  std::vector<ChunkPos> all = chunks();
  if (first > 0 && first < all.size()) all.resize(first);
  fmt::print("serving_bench: {} chunks (heights {} to {} over {}x{} columns), example terrain mod\n", all.size(), LOW,
             HIGH, SIDE, SIDE);
  for (std::size_t workers : {std::size_t{1}, std::size_t{4}}) {
    if (!count.empty() && count != std::to_string(workers)) continue;
    double baseline = 0;
    if (runs("pool")) {
      Example pool_example = example();
      baseline = pool_rate(pool_example.spec, workers, all, world_materials(pool_example));
      fmt::print("workers {}: pool alone {:.0f} chunks/s\n", workers, baseline);
    }
    if (runs("deep")) {
      Example deep_example = example();
      const Measured deep = serving_rate(deep_example, workers, all, false);
      fmt::print("workers {}: served through the tick {:.0f} chunks/s, mean call {:.2f} ms\n", workers, deep.rate,
                 deep.mean_call_ms);
      const double n = static_cast<double>(std::max<std::uint64_t>(deep.sum.served, 1));
      auto us = [n](std::chrono::nanoseconds t) { return static_cast<double>(t.count()) / 1000.0 / n; };
      fmt::print(
          "workers {}: per chunk served: gen {:.0f} us, light and fluid {:.0f} us (relight {:.0f}, broadcast "
          "{:.0f}, locks {:.0f}, fluid load {:.0f})\n",
          workers, us(deep.sum.gen_time), us(deep.sum.light_fluid_time), us(deep.sum.relight_time),
          us(deep.sum.broadcast_time), us(deep.sum.lock_time), us(deep.sum.fluid_load_time));
      const Calls& c = deep.calls;
      const double k = static_cast<double>(std::max<std::uint64_t>(c.calls, 1));
      auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
      fmt::print("workers {}: {} calls ended by: queue empty {}, budget {}, pool refused {}\n", workers, c.calls,
                 c.queue_empty, c.budget, c.refused);
      fmt::print(
          "workers {}: per call: at start {:.0f} jobs in flight, {:.0f} queued; adopted {:.0f}, parked {:.0f}, "
          "handed back {:.0f}\n",
          workers, static_cast<double>(c.in_flight) / k, static_cast<double>(c.queued) / k,
          static_cast<double>(c.adopted) / k, static_cast<double>(c.parked) / k, static_cast<double>(c.requeued) / k);
      fmt::print(
          "workers {}: per tick: {:.1f} ms, {:.1f} ms between calls; workers idle {:.1f} of {:.1f} "
          "worker-ms\n",
          workers, ms(c.cycle) / k, ms(c.gap) / k, ms(c.idle) / k, ms(c.cycle) * static_cast<double>(workers) / k);
      fmt::print("workers {}: light digest {:016x} over {} chunks served\n", workers, deep.light_digest,
                 deep.sum.served);
      if (baseline > 0) fmt::print("ratio served/pool (workers {}): {:.2f}\n", workers, deep.rate / baseline);
    }
    if (runs("shallow")) {
      Example shallow_example = example();
      const Measured shallow = serving_rate(shallow_example, workers, all, true);
      fmt::print("workers {}: 2 jobs per worker, one batch per call {:.0f} chunks/s, mean call {:.2f} ms\n", workers,
                 shallow.rate, shallow.mean_call_ms);
    }
  }
  return 0;
}
