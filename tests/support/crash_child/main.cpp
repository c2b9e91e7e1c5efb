// A child process for the crash-safety test. It runs rounds, each in a process of its own
// forked from this one, so that the test can kill a round at any moment without paying for a
// new program's start-up each time. Commands come line by line on standard input:
//
//   "run <world dir> <round> <configured seed>"            a round that runs until killed
//   "run <world dir> <round> <configured seed> <batches>"  a round that stops cleanly after
//                                                          that many batches
//
// This process stays single-threaded and never opens a database; it forks the round, waits for
// it to end and answers "ended <wait status>" on descriptor 3, apart from the rounds' output,
// so that a line a killed round left unfinished cannot run into it. Standard input ending
// ends it with status 0.
//
// A round opens the world file and sets up the simulation over it (the simulation thread's
// own set-up, without mods), then loops: edits a batch of chunks in two domains, with
// positions and contents drawn from a generator seeded by the round and the batch number,
// announces the bytes every dirty chunk will be stored as, runs the tick's save step, and
// once that step has returned (its commits with it) reports the chunks it wrote with the
// bytes the database now holds. Each line is written with one `write` to standard output:
//
//   "started <pid>"                          the round's process is running
//   "opening"                                before the world file is opened
//   "opened <seed>"                          the set-up is done; the seed the world keeps
//   "dirty <key>=<digest> ..."               before a save step: every dirty chunk and the
//                                            digest of the blob it will be stored as
//   "saved <key>=<digest> ..."               after the save step: the chunks it wrote, read
//                                            back from the database
//   "closed"                                 after a clean stop through the simulation
//                                            thread's final saves (only with <batches>)
//
// A key is "<domain>/<x>/<y>/<z>", a digest the first 16 bytes of the blob's BLAKE3 in hex.
// The log, which writes to standard output, is moved to standard error and shows warnings
// and errors only. A failing round writes why to standard error and exits with status 4.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/blake3.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/persist/open.hpp"
#include "server/handle/simulation.hpp"
#include "server/handle/tick/frame.hpp"

namespace {

namespace persist = vossik_core::persist;
namespace handle = vossik_server::handle;
using vossik_core::coords::ChunkPos;
using vossik_core::coords::SubNodePos;

constexpr std::array<std::string_view, 2> DOMAINS{"overworld", "deep"};
// The chunks a batch draws from: 12 × 2 × 2 per domain, so one domain can hold more dirty
// chunks than one save batch takes.
constexpr int X_FROM = -6;
constexpr int X_TO = 5;
constexpr int Y_FROM = -1;
constexpr int Y_TO = 0;
constexpr int Z_FROM = 0;
constexpr int Z_TO = 1;
constexpr int CELLS = 48;  // cells along a chunk's edge

// Where the reports go: the standard output the child was started with.
int reports = -1;

// Writes `line` and its line break with one call, so a kill never leaves half a line
// followed by more text.
void say(std::string line) {
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(reports, rest.data(), rest.size());
    if (n <= 0) std::_Exit(5);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "crash_child: %s\n", what.c_str());
  std::_Exit(4);
}

std::string key_of(std::string_view domain, ChunkPos p) { return fmt::format("{}/{}/{}/{}", domain, p.x, p.y, p.z); }

std::string digest_of(std::span<const std::uint8_t> bytes) {
  const auto hash = vossik_core::blake3::hash(bytes);
  return vossik_core::blake3::to_hex(std::span<const std::uint8_t>(hash).first(16));
}

template <typename T>
T number(const char* text) {
  T value{};
  const std::string_view s(text);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size()) fail(fmt::format("not a number: {}", s));
  return value;
}

// The stored blob of one chunk, read back on the world's own connection.
std::string stored_digest(persist::WorldDb& db, std::string_view domain, ChunkPos pos) {
  auto stmt = db.connection().prepare("SELECT data FROM chunks WHERE domain = ?1 AND x = ?2 AND y = ?3 AND z = ?4");
  if (!stmt) fail(stmt.error().message());
  if (auto b = stmt->bind_all(domain, pos.x, pos.y, pos.z); !b) fail(b.error().message());
  auto row = stmt->step();
  if (!row || !*row) fail(fmt::format("chunk {} is not stored after its save", key_of(domain, pos)));
  auto blob = stmt->column_blob(0);
  if (!blob || !blob->has_value()) fail(fmt::format("chunk {} has no data", key_of(domain, pos)));
  return digest_of(**blob);
}

// Edits a few chunks: mostly single cells, now and then whole or partial blocks, in the
// registered materials and air.
void edit_batch(vossik_server::world::World& world, vossik_server::world::ChunkSource& source, std::mt19937_64& rng) {
  auto pick = [&](int from, int to) { return std::uniform_int_distribution<int>(from, to)(rng); };
  const std::array<std::uint16_t, 5> materials{0, 2, 3, 4, 5};
  auto material = [&] { return materials[static_cast<std::size_t>(pick(0, materials.size() - 1))]; };
  const int chunks = pick(1, 56);
  for (int c = 0; c < chunks; ++c) {
    const std::string_view domain = DOMAINS[static_cast<std::size_t>(pick(0, 1))];
    const ChunkPos pos{pick(X_FROM, X_TO), pick(Y_FROM, Y_TO), pick(Z_FROM, Z_TO)};
    // Mostly a handful of edits; now and then enough to spread the blob over several pages.
    const int edits = pick(0, 7) == 0 ? pick(400, 1500) : pick(1, 40);
    for (int e = 0; e < edits; ++e) {
      vossik_server::world::Edit edit;
      const int kind = pick(0, 9);
      if (kind == 0) {
        edit = vossik_server::world::edit::Block{
            {pos.x * 16 + pick(0, 15), pos.y * 16 + pick(0, 15), pos.z * 16 + pick(0, 15)}, material()};
      } else if (kind == 1) {
        edit = vossik_server::world::edit::Partial{
            {pos.x * 16 + pick(0, 15), pos.y * 16 + pick(0, 15), pos.z * 16 + pick(0, 15)},
            material(),
            static_cast<std::uint32_t>(pick(1, (1 << 27) - 1))};
      } else {
        edit = vossik_server::world::edit::Cell{
            SubNodePos{pos.x * CELLS + pick(0, CELLS - 1), pos.y * CELLS + pick(0, CELLS - 1),
                       pos.z * CELLS + pick(0, CELLS - 1)},
            material()};
      }
      if (auto applied = world.apply(domain, edit, source); !applied) {
        fail(fmt::format("edit in {}: {}", key_of(domain, pos), vossik_core::display_chain(applied.error())));
      }
    }
  }
}

// One round, in the forked process; answers its exit status.
int run_round(const std::filesystem::path& dir, std::uint64_t round, std::uint64_t configured_seed,
              std::optional<std::uint64_t> batches) {
  say(fmt::format("started {}", ::getpid()));
  say("opening");
  // The same steps as a start without mods: the world file with the registered blocks, its
  // fluid ids, then the simulation's set-up, which opens the resident world over it.
  vossik_core::material::Registry registry;
  for (const char* name : {"m:stone", "m:dirt", "m:sand", "m:glass"}) {
    if (!registry.register_name(name)) fail(fmt::format("could not register {}", name));
  }
  auto db = persist::open_world_file(dir, registry);
  if (!db) fail(vossik_core::display_chain(db.error()));
  vossik_core::fluid::Fluids fluids;
  if (auto r = persist::reconcile_world_fluids(*db, fluids); !r) fail(vossik_core::display_chain(r.error()));

  auto control = std::make_shared<vossik_server::sim::Control>();
  vossik_server::transport::endpoint::Startup startup;
  startup.control = control;
  startup.material_map = db->material_map();
  startup.day_length = 24'000;
  auto shared = vossik_server::transport::endpoint::Shared::create(std::move(startup));
  handle::SimulationInputs inputs(std::move(*db), shared, control);
  inputs.seed = configured_seed;
  std::optional<handle::TickEnv> env = handle::set_up(inputs);
  if (!env) fail("the simulation set-up could not open the world");
  vossik_server::world::World& world = *env->world;
  say(fmt::format("opened {}", world.seed()));

  for (std::uint64_t batch = 0; !batches || batch < *batches; ++batch) {
    std::mt19937_64 rng(round * 1'000'003 + batch);
    edit_batch(world, *env->source, rng);

    // Every dirty chunk with the blob it is to be stored as.
    std::vector<std::pair<std::string, ChunkPos>> dirty;
    std::vector<std::string> expected;
    std::string line = "dirty";
    for (const auto& [domain, space] : world.spaces()) {
      for (const ChunkPos pos : space.dirty) {
        const auto* chunk = world.resident(domain, pos);
        if (chunk == nullptr) fail(fmt::format("dirty chunk {} is not resident", key_of(domain, pos)));
        auto blob = world.db().encode(domain, pos, *chunk);
        if (!blob) fail(vossik_core::display_chain(blob.error()));
        dirty.emplace_back(domain, pos);
        expected.push_back(digest_of(*blob));
        line += fmt::format(" {}={}", key_of(domain, pos), expected.back());
      }
    }
    if (dirty.empty()) continue;
    say(std::move(line));

    env->phases = vossik_server::sim::Phases::start();
    handle::save_step(*env, world);

    // The chunks that are clean now were written by the step's commits.
    line = "saved";
    bool any = false;
    for (std::size_t i = 0; i < dirty.size(); ++i) {
      const auto& [domain, pos] = dirty[i];
      const auto& still = world.spaces().find(domain)->second.dirty;
      if (std::find(still.begin(), still.end(), pos) != still.end()) continue;
      const std::string digest = stored_digest(world.db(), domain, pos);
      if (digest != expected[i]) {
        fail(fmt::format("chunk {} was stored as {}, not as the {} it was encoded to", key_of(domain, pos), digest,
                         expected[i]));
      }
      line += fmt::format(" {}={}", key_of(domain, pos), digest);
      any = true;
    }
    if (any) say(std::move(line));
  }

  if (!handle::shut_down(*env)) fail("the final saves failed");
  say("closed");
  return 0;
}

}  // namespace

int main() {
  reports = ::dup(1);
  if (reports < 0 || ::dup2(2, 1) < 0) fail("could not move the log to standard error");
  vossik_core::log::set_filter("warn");

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string verb;
    std::string dir;
    std::string round;
    std::string seed;
    std::string batches;
    words >> verb >> dir >> round >> seed >> batches;
    if (verb != "run" || seed.empty()) fail(fmt::format("unknown command `{}`", line));
    const pid_t pid = ::fork();
    if (pid < 0) fail("could not fork");
    if (pid == 0) {
      ::close(3);
      std::exit(run_round(
          dir, number<std::uint64_t>(round.c_str()), number<std::uint64_t>(seed.c_str()),
          batches.empty() ? std::nullopt : std::optional<std::uint64_t>(number<std::uint64_t>(batches.c_str()))));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) fail("could not wait for a round");
    }
    const std::string ended = fmt::format("ended {}\n", status);
    if (::write(3, ended.data(), ended.size()) != static_cast<ssize_t>(ended.size())) fail("could not answer");
  }
  return 0;
}
