/*
 * Prepares everything a server start needs, stage by stage: it loads and freezes the mods and
 * registers their blocks as materials, opens the world file and reads its waiting stamps, builds
 * the client and rule tables from a single read of the registries, sets up fluids, runs the
 * once-per-world pre-pass and starts the generation pool, then fills the startup record. It
 * finishes by checking that every login message fits the frame limit. Each stage reports failure
 * as a StartError rather than throwing, and a requested stop is checked between stages so the
 * start can be abandoned. Loaded carries the first stage's results, which prepare moves into the
 * Prepared record.
 */
#include "server/handle/prepare.hpp"

#include <fmt/format.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <limits>
#include <system_error>

#include "core/content.hpp"
#include "core/log.hpp"
#include "core/persist/open.hpp"
#include "core/persist/sql.hpp"
#include "core/proto/error.hpp"
#include "core/proto/server.hpp"
#include "core/step_probe.hpp"
#include "core/text.hpp"
#include "server/fluid/rules.hpp"
#include "server/handle/log_target.hpp"
#include "server/handle/simulation.hpp"
#include "server/world/world.hpp"

namespace vossik_server::handle {

namespace log = vossik_core::log;
namespace persist = vossik_core::persist;
namespace proto = vossik_core::proto;
namespace vm = vossik_core::script::vm;
namespace host = vossik_core::script::host;
using vossik_core::share_error;
using vossik_core::material::MaterialId;
using vossik_core::step_probe::mark;

namespace {

// What the first stage leaves for the others.
struct Loaded {
  // Holds the mods' block names, then the extra names from the settings.
  vossik_core::material::Registry registry;
  // Holds the hashed content files of each resolved mod.
  vossik_core::content::ContentIndex index;
  // One entry per resolved mod, carrying an empty hash when its content could not be indexed.
  std::vector<proto::ModEntry> mods;
  // Set only when the settings name a mods path and the mods load.
  std::optional<vossik_core::script::host::ModHost> host;
  // Filled by prepare before load_mods runs: the stored options for an existing world file, else
  // the options from the settings.
  std::vector<std::pair<std::string, std::string>> options;
  // Every registry of the frozen host, read once for all the stages; empty without a host.
  Registered registered;
};

// Names the world file in a WorldOpenError around the cause, reported as a database failure of the
// start.
StartError database_error(const std::filesystem::path& file, vossik_core::ErrorPtr cause) {
  return StartError::database(share_error(persist::WorldOpenError(file, std::move(cause))));
}

// Loads and freezes the mods and registers their blocks as materials, then the extra names.
std::expected<void, StartError> load_mods(const Settings& settings, Loaded& out, const vossik_core::StopFlag& stop) {
  // Without a mods path, no host is created and only the extra materials below are registered.
  if (settings.mods_path) {
    auto loaded = host::ModHost::load_selected_with_options(*settings.mods_path, HOST_MEMORY_LIMIT,
                                                            HOST_INSTRUCTION_BUDGET, settings.enabled_mods, out.options,
                                                            vossik_core::script::budget::CPU_TIME_LIMIT, stop);
    // A stopped load is reported as a stop, not as a mod failure, so the caller can tell a
    // requested shutdown from a broken mod.
    if (!loaded && loaded.error().kind() == host::HostError::Kind::Stopped) {
      return std::unexpected(StartError::stopped());
    }
    if (!loaded) return std::unexpected(StartError::mods(share_error(std::move(loaded.error()))));
    mark("mods loaded");
    // The host is stored in out before freezing, so the reference h stays valid for the rest of
    // this function.
    auto& h = out.host.emplace(std::move(*loaded));
    if (auto frozen = h.vm.freeze(); !frozen) {
      return std::unexpected(StartError::mods(share_error(host::HostError::script(std::move(frozen.error())))));
    }
    // Marked frozen only after freeze succeeded.
    h.frozen = true;
    mark("mods frozen");
    // A mod that failed to load only disables itself; the start goes on with the rest.
    for (const auto& [mod_id, error] : h.failures) {
      log::error(TARGET, fmt::format("mod failed to load and is disabled: {}", error.message()), {{"mod_id", mod_id}});
    }

    // This is the single read of the registries that every later stage uses.
    out.registered = Registered::read(h.vm);
    const auto& blocks = out.registered.blocks;
    out.registry.reserve(blocks.size());
    for (const auto& [block, vm_id] : blocks) {
      // A name that fails to register is logged and skipped without the id check below.
      auto engine = out.registry.register_name(block);
      if (!engine) {
        log::error(TARGET, fmt::format("could not register material `{}`: {}", block, engine.error().message()));
        continue;
      }
      // The engine's id must equal the VM's: if a block registers as engine id 5 where the VM gave
      // it 6, the start ends with material_mismatch(block, 5, 6).
      if (*engine != vm_id) return std::unexpected(StartError::material_mismatch(block, *engine, vm_id));
    }
    mark("registries read");

    const auto& huds = out.registered.hud_scripts;
    for (const auto& mod : h.resolved.mods) {
      // Each mod's files are read whole and hashed (up to MAX_MOD_BYTES): a stop asked for
      // ends the start before the next mod's.
      if (stop.asked()) return std::unexpected(StartError::stopped());
      // Collects the HUD script paths that belong to this mod, which are indexed with its files.
      std::vector<std::string> paths;
      for (const auto& hud : huds) {
        if (hud.mod_id == mod.id) paths.push_back(hud.path);
      }
      // An indexing failure is only logged; the mod is still listed below, with an empty hash.
      auto hash = out.index.add_mod_with(mod.id, mod.path, paths);
      if (!hash) {
        log::error(TARGET,
                   fmt::format("could not index mod content, assets will not be pushed: {}", hash.error().message()),
                   {{"mod_id", mod.id}});
      }
      out.mods.push_back(proto::ModEntry{mod.id, mod.version.to_string(), hash ? *hash : proto::Hash{}});
    }
    log::info(TARGET, "mods loaded and registries frozen",
              {{"mods", h.resolved.mods.size()},
               {"disabled", h.failures.size()},
               {"blocks", blocks.size()},
               {"content_items", out.index.file_count()},
               {"content_bytes", out.index.total_bytes()}});
    // No resolved mods is a warning, not a failure: the world still starts.
    if (h.resolved.mods.empty()) {
      log::warn(TARGET,
                "no mods loaded \u2014 this world will have no terrain, no tools, and anything already saved in it "
                "will draw as the missing-texture chequer. Check that the mod directory is beside the working "
                "directory and that the mods are not all disabled.",
                {{"path", vossik_core::text::display_path(*settings.mods_path)}});
    }
  }
  // Extra names are registered after every mod block, so they take the ids that follow the blocks;
  // a failure is logged and the name skipped.
  for (const auto& name : settings.extra_materials) {
    if (auto r = out.registry.register_name(name); !r) {
      log::error(TARGET, fmt::format("could not register material `{}`: {}", name, r.error().message()));
    }
  }
  mark("content indexed");
  return {};
}

// A read of the world that a start cannot do without, named, with the database's error as its
// cause.
StartError unreadable_fact(const std::filesystem::path& file, std::string what, const persist::WorldError& error) {
  // Wraps the database's error under a message naming what could not be read, then reports it as a
  // database failure on the file.
  return database_error(file, std::make_shared<const vossik_core::MessageError>(std::move(what), share_error(error)));
}

}  // namespace

// A seed already stored in the world wins. Otherwise the given seed is written and returned; if
// the write fails it is only logged, so this run still uses the seed but the next start will not
// find it.
std::expected<std::uint64_t, StartError> settle_world_seed(persist::WorldDb& world, std::uint64_t seed) {
  auto stored = vossik_server::world::World::stored_seed(world);
  // A seed that cannot be read ends the start rather than replacing it.
  if (!stored) return std::unexpected(unreadable_fact(world.path(), "could not read the world seed", stored.error()));
  // The read is an optional inside an expected: an inner value means a seed is stored, and it is
  // returned as is.
  if (*stored) return **stored;
  std::array<std::uint8_t, 8> bytes{};
  // Byte i holds bits 8i to 8i+7, least significant first: seed 0x0102 is stored as 02 01 00 00 00
  // 00 00 00.
  for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(seed >> (8 * i));
  if (auto w = world.set_meta(WORLD_SEED, bytes); !w) {
    log::error(TARGET, fmt::format("could not record the world seed: {}", vossik_core::display_chain(w.error())));
  }
  return seed;
}

namespace {

// The world pre-pass, once per world: its maps are stored, and the key that records it is
// written only when every map was. A world whose key or seed cannot be read does not start:
// running the pre-pass again would store new maps over those its terrain was made with. The
// seed of a world that has none, the maps and the key go into the file together, after the
// pre-pass: one cut short by a stop stores nothing and runs whole at the next start.
std::expected<void, StartError> run_pre_pass(host::ModHost& h, persist::WorldDb& world, std::uint64_t seed,
                                             const vossik_core::StopFlag& stop) {
  auto done = world.meta(PRE_PASS_DONE);
  if (!done) {
    return std::unexpected(
        unreadable_fact(world.path(), "could not read whether the world pre-pass ran", done.error()));
  }
  // Counts as done only when the key holds at least one byte and the first is 1; a missing or
  // empty key, or any other first byte, runs the pre-pass.
  if (*done && !(*done)->empty() && (**done)[0] == 1) return {};
  auto stored = vossik_server::world::World::stored_seed(world);
  if (!stored) return std::unexpected(unreadable_fact(world.path(), "could not read the world seed", stored.error()));
  // The VM gets the stored seed when there is one, else this start's seed, which is the seed
  // settle_world_seed writes below.
  h.vm.set_world_seed(stored->value_or(seed));
  // The stop is checked after world_init whatever it returned, and before the transaction begins,
  // so a stopped pre-pass writes nothing.
  if (auto ran = h.vm.world_init(); stop.asked()) {
    return std::unexpected(StartError::stopped());
  } else if (ran) {
    for (const auto& [mod_id, error] : *ran) {
      log::error(TARGET, fmt::format("mod disabled after a world pre-pass failure: {}", error.message()),
                 {{"mod_id", mod_id}});
    }
  } else {
    // A pre-pass that could not run at all is logged, and the steps below still run.
    log::error(TARGET, fmt::format("the world pre-pass could not run: {}", ran.error().message()));
  }
  // Without a transaction (one that cannot begin) each write stands alone, as the steps allow.
  auto together = persist::sql::Transaction::begin(world.connection());
  auto settled = settle_world_seed(world, seed);
  // A failed seed read returns before the commit, ending the start.
  if (!settled) return std::unexpected(std::move(settled.error()));
  bool stored_all = true;
  // Each map is saved on its own; one failure is logged and only clears stored_all.
  for (const auto& map : h.vm.take_maps()) {
    if (auto saved = world.save_map(map.mod_id, map.name, map.map); !saved) {
      stored_all = false;
      log::error(TARGET, fmt::format("could not store a map: {}", saved.error().message()),
                 {{"mod_id", map.mod_id}, {"name", map.name}});
    }
  }
  // A map that could not be stored would be lost for good once the key says the pre-pass ran.
  if (stored_all) {
    // The single byte 1 is exactly what the check above treats as done.
    const std::uint8_t one = 1;
    if (auto w = world.set_meta(PRE_PASS_DONE, std::span(&one, 1)); !w) {
      log::error(TARGET, fmt::format("could not record that the world pre-pass ran: {}", w.error().message()));
    }
  }
  // Commits only when a transaction began; a failed commit is logged, and the start goes on.
  if (together) {
    if (auto committed = together->commit(); !committed) {
      log::error(TARGET, fmt::format("could not record that the world pre-pass ran: {}", committed.error().message()));
    }
  }
  return {};
}

// Builds a table indexed by material id. Blocks with a zero rate, or whose name is not registered,
// get no entry. The table grows to the highest id plus one, leaving default rules at the ids in
// between: one rule for id 7 gives 8 entries, and only entry 7 is set. A fluid name that is not
// known limits the rule to fluid 0.
fluid::Absorbs absorbency_of(std::span<const vm::BlockRules> rules, const vossik_core::material::Registry& registry,
                             const vossik_core::fluid::Fluids& fluids) {
  fluid::Absorbs table;
  for (const auto& r : rules) {
    if (r.absorbs.rate == 0) continue;
    const auto id = registry.id_of(r.block);
    if (!id) continue;
    fluid::AbsorbRule rule;
    rule.rate = r.absorbs.rate;
    if (r.absorbs.becomes) rule.becomes = registry.id_of(*r.absorbs.becomes);
    if (r.absorbs.fluid) rule.only = fluids.id_of(*r.absorbs.fluid).value_or(0);
    if (table.size() <= *id) table.resize(static_cast<std::size_t>(*id) + 1);
    table[*id] = rule;
  }
  return table;
}

// Fluid ids are the entry's position plus one, so the first entry is id 1; placeholder entries are
// left out. Each fluid's material is turned into the world's numbering unless the map is the
// identity, and a material the world cannot number becomes UNKNOWN.
std::vector<proto::FluidDef> fluid_table(const vossik_core::fluid::Fluids& fluids, const persist::MaterialMap& map) {
  std::vector<proto::FluidDef> rows;
  for (std::size_t i = 0; i < fluids.size(); ++i) {
    const auto id = static_cast<vossik_core::fluid::FluidId>(i + 1);
    if (fluids.is_placeholder(id)) continue;
    const auto& f = fluids.entries()[i];
    const std::uint16_t material =
        map.is_identity() ? f.material : map.to_world(f.material).value_or(vossik_core::material::UNKNOWN);
    rows.push_back(proto::FluidDef{id, f.name, material, {f.color_r, f.color_g, f.color_b}, f.opacity});
  }
  return rows;
}

// Ticks into the day where the clock starts: the day length times the start time of the
// default sky, else of the first domain's sky; 0 without a sky.
std::uint64_t initial_day_tick(const skies::SkyBook& book) {
  // The default sky comes first; otherwise the domain that comes first in the domains' order.
  const skies::SkyWire* sky = book.default_sky       ? &*book.default_sky
                              : book.domains.empty() ? nullptr
                                                     : &book.domains.begin()->second;
  if (sky == nullptr) return 0;
  // A day of 24000 ticks with a start time of 0.25 gives 6000.
  const double ticks = static_cast<double>(book.day_length) * static_cast<double>(sky->start_time);
  // Written as a negation so that zero, negative and NaN results all give 0.
  if (!(ticks > 0)) return 0;
  // 2^64 as a double: larger products saturate to the maximum instead of going through an
  // out-of-range conversion.
  if (ticks >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ticks);
}

// Every login message as its largest form: the mod list with the largest mod-set value and
// each sky table at the farthest position.
std::vector<proto::ServerMessage> login_messages(const transport::endpoint::Startup& s) {
  // These messages are only measured by check_login_sizes; none of them is sent.
  std::vector<proto::ServerMessage> out;
  out.emplace_back(proto::server::ModList{s.mods, std::numeric_limits<std::uint64_t>::max()});
  out.emplace_back(proto::server::Materials{s.materials});
  out.emplace_back(proto::server::Tools{s.tool_defs});
  out.emplace_back(proto::server::Fluids{s.fluid_defs});
  out.emplace_back(proto::server::Actions{s.action_defs});
  out.emplace_back(proto::server::Settings{s.setting_defs});
  out.emplace_back(proto::server::Sounds{s.sound_defs});
  out.emplace_back(proto::server::Fonts{s.fonts});
  out.emplace_back(proto::server::Pictures{s.pictures});
  out.emplace_back(proto::server::Models{s.models});
  out.emplace_back(proto::server::Theme{s.theme});
  out.emplace_back(proto::server::CloudLayer{s.cloud_layer});
  out.emplace_back(proto::server::SoundBindings{s.sound_bindings});
  out.emplace_back(proto::server::HudScripts{s.hud_scripts});
  const vossik_core::sky::UniversalPos far{std::numeric_limits<std::int64_t>::min(),
                                           std::numeric_limits<std::int64_t>::min(),
                                           std::numeric_limits<std::int64_t>::min()};
  auto sky_table = [&](const skies::SkyWire& wire) {
    out.emplace_back(proto::server::SkyTable{s.sky_book.day_length, wire.frames, far, wire.cave_fog});
  };
  // One table for the default sky and one for each domain's sky, matching the tables a login can
  // carry.
  if (s.sky_book.default_sky) sky_table(*s.sky_book.default_sky);
  for (const auto& [domain, wire] : s.sky_book.domains) sky_table(wire);
  return out;
}

}  // namespace

// Copies what each generation worker needs to load the mods and generate on its own: the mods
// directory, the world's options, fluids and material map, the first chunk dictionary if there is
// one, and, with a host, its maps and registered blocks. The caller sets the stop flag afterwards.
worldgen::WorkerSpec worker_spec(const Settings& settings, Prepared& prepared) {
  worldgen::WorkerSpec spec;
  if (settings.mods_path) spec.mods_dir = *settings.mods_path;
  spec.world_options = prepared.world_options;
  spec.fluid_ids = prepared.fluid_ids;
  spec.fluids = prepared.fluids;
  spec.materials = prepared.world.material_map();
  if (!prepared.world.dictionaries().empty()) spec.chunk_dictionary = prepared.world.dictionaries().front();
  if (prepared.host) {
    spec.maps = prepared.host->vm.take_maps();
    spec.blocks = prepared.host->vm.registered_blocks();
  }
  spec.enabled_mods = settings.enabled_mods;
  spec.memory_limit = HOST_MEMORY_LIMIT;
  spec.instruction_budget = HOST_INSTRUCTION_BUDGET;
  return spec;
}

// A configured seed is used as given. Otherwise it reads 8 bytes from getrandom, looping over
// partial reads and retrying on EINTR; any other error, or a read of zero bytes, gives the seed 0.
std::uint64_t start_seed(std::optional<std::uint64_t> configured) {
  if (configured) return *configured;
  std::array<std::uint8_t, 8> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const auto n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return 0;
    }
  }
  std::uint64_t seed = 0;
  // Counts i down from 7 to 0, so bytes[0] ends as the least significant byte, the same order
  // settle_world_seed stores.
  for (std::size_t i = 8; i-- > 0;) seed = (seed << 8) | bytes[i];
  return seed;
}

// Among the tools marked default, the smallest key wins. The key is (is from a reference mod, id),
// and false sorts before true, so a tool from a non-reference mod beats one from a reference mod,
// with ties going to the lower id. For example, extra:axe from a non-reference mod beats base:pick
// from reference mod base. The mod is the id before its first colon, or the whole id when it has
// no colon.
std::optional<std::string> default_tool(std::span<const vm::Tool> tools,
                                        const std::set<std::string, std::less<>>& reference_mods) {
  const vm::Tool* best = nullptr;
  auto key = [&](const vm::Tool& t) {
    const std::string_view id = t.id;
    const auto colon = id.find(':');
    const std::string_view mod = colon == std::string_view::npos ? id : id.substr(0, colon);
    return std::pair<bool, std::string_view>(reference_mods.contains(mod), id);
  };
  for (const auto& t : tools) {
    if (!t.is_default) continue;
    if (best == nullptr || key(t) < key(*best)) best = &t;
  }
  // No tool is marked default: the start sends none.
  if (best == nullptr) return std::nullopt;
  return best->id;
}

// The first message over MAX_MESSAGE ends the start as a mod failure, because mod content is what
// makes these tables large.
std::expected<void, StartError> check_login_sizes(std::span<const proto::ServerMessage> messages) {
  for (const auto& message : messages) {
    const auto size = proto::encoded_size(message);
    if (size > proto::MAX_MESSAGE) {
      return std::unexpected(StartError::mods(std::make_shared<const vossik_core::MessageError>(
          fmt::format("the {} login message is {} bytes, over the {}-byte frame limit; no client could log in",
                      proto::name_of(message), size, proto::MAX_MESSAGE))));
    }
  }
  return {};
}

std::expected<Prepared, StartError> prepare(const Settings& settings, const vossik_core::StopFlag& stop) {
  // A stop asked for is looked at before each stage and each read of the world.
  const auto stopped = [&stop] { return stop.asked(); };
  if (stopped()) return std::unexpected(StartError::stopped());
  // ---- Mods, materials and the world database.
  Loaded loaded;
  const auto file = settings.world_path / persist::WORLD_FILE;
  {
    std::error_code ec;
    // If the check itself fails, ec is set and the result is false, so the options from the
    // settings are used.
    if (std::filesystem::is_regular_file(file, ec)) {
      // A world that exists keeps its own options, also when it stores none.
      auto stored = persist::WorldDb::peek_world_options(settings.world_path);
      if (!stored) {
        return std::unexpected(
            database_error(file, share_error(persist::WorldError::sql(share_error(std::move(stored.error()))))));
      }
      loaded.options = std::move(*stored);
    } else {
      loaded.options = settings.world_options;
    }
  }
  if (auto r = load_mods(settings, loaded, stop); !r) return std::unexpected(std::move(r.error()));
  if (stopped()) return std::unexpected(StartError::stopped());
  // The world file is opened against the registry just built, which is where its material map
  // comes from.
  auto world = persist::open_world_file(settings.world_path, loaded.registry);
  if (!world) return std::unexpected(StartError::database(share_error(std::move(world.error()))));
  mark("world opened");
  if (stopped()) return std::unexpected(StartError::stopped());
  // Running a world whose waiting stamps cannot be read would let new stamps take the numbers
  // of stored ones and overwrite them, and resume the others a run later over newer building.
  auto stamps = read_waiting_stamps(*world);
  if (!stamps) {
    return std::unexpected(database_error(
        file, std::make_shared<const vossik_core::MessageError>(std::string(STAMPS_UNREADABLE),
                                                                share_error(std::move(stamps.error())))));
  }
  mark("waiting stamps read");
  if (stopped()) return std::unexpected(StartError::stopped());
  // Drawn here, before the pre-pass, which uses it only when the world stores no seed.
  const std::uint64_t seed = start_seed(settings.seed);

  // ---- Client tables and rule tables, from the one reading of every registry.
  Registered reg = std::move(loaded.registered);
  std::vector<ThemeSource> load_order;
  if (loaded.host) {
    for (const auto& mod : loaded.host->resolved.mods) {
      // A mod counts as failed when any of the host's failures carries its id.
      const bool failed = std::any_of(loaded.host->failures.begin(), loaded.host->failures.end(),
                                      [&](const auto& f) { return f.first == mod.id; });
      load_order.push_back(ThemeSource{mod.id, failed, mod.theme});
    }
  }
  ClientTables tables = build_client_tables(reg, loaded.registry, world->material_map(), loaded.index, load_order);
  mark("client tables");
  // Built from the same reading of the registries as the client tables, numbered through the
  // world's material map.
  RuleTables rules = build_rule_tables(reg.rules, reg.items, loaded.registry, world->material_map());
  mark("rule tables");

  // ---- Fluids, the pre-pass and the pool.
  auto fluids = fluid::fluids_from_rules(reg.fluids, loaded.registry);
  std::vector<std::pair<std::string, vossik_core::fluid::FluidId>> fluid_ids;
  for (std::size_t i = 0; i < fluids.size(); ++i) {
    // The fluid at position i gets id i + 1, the numbering fluid_table also uses.
    fluid_ids.emplace_back(fluids.entries()[i].name, static_cast<vossik_core::fluid::FluidId>(i + 1));
  }
  if (loaded.host) {
    auto& h = *loaded.host;
    // The VM learns the fluid ids and the stored maps before the pre-pass runs.
    h.vm.set_fluid_ids(fluid_ids);
    std::vector<vm::StoredMap> maps;
    // If the maps cannot be read this is only logged, and the VM starts with no stored maps.
    if (auto stored = world->all_maps(); stored) {
      maps.reserve(stored->size());
      for (auto& m : *stored) maps.push_back(vm::StoredMap{std::move(m.mod_id), std::move(m.name), std::move(m.map)});
    } else {
      log::error(TARGET, fmt::format("could not read this world's maps: {}", stored.error().message()));
    }
    h.vm.load_maps(std::move(maps));
    mark("fluids and stored maps");
    if (stopped()) return std::unexpected(StartError::stopped());
    if (auto ran = run_pre_pass(h, *world, seed, stop); !ran) return std::unexpected(std::move(ran.error()));
    mark("world pre-pass");
    if (stopped()) return std::unexpected(StartError::stopped());
  }
  // The startup record, the absorbency table and the pool are filled in below.
  Prepared p{.startup = {},
             .seed = seed,
             .world_options = std::move(loaded.options),
             .registry = std::move(loaded.registry),
             .host = std::move(loaded.host),
             .world = std::move(*world),
             .rules = std::move(rules),
             .domains = std::move(reg.domains),
             .fluids = std::move(fluids),
             .fluid_ids = std::move(fluid_ids),
             .absorbency = {},
             .pool = std::nullopt,
             .stamps = std::move(*stamps)};
  // The pool starts only with a mods path, a host and a worker count above zero.
  if (settings.mods_path && p.host && worldgen::worker_count() > 0) {
    worldgen::WorkerSpec spec = worker_spec(settings, p);
    // Workers that are still loading mods see the same stop as this start.
    spec.stop = stop;
    auto pool = worldgen::Pool::start(spec, worldgen::worker_count());
    // Workers still loading the mods when the stop came refused to start.
    if (stopped()) return std::unexpected(StartError::stopped());
    // A pool that fails to start is not fatal: terrain then generates on the tick.
    if (pool) {
      p.pool = std::move(*pool);
    } else {
      log::error(TARGET, fmt::format("terrain will generate on the tick: {}", pool.error().message()));
    }
  }
  mark("generation pool");
  p.absorbency = absorbency_of(reg.rules, p.registry, p.fluids);
  if (stopped()) return std::unexpected(StartError::stopped());
  // Makes the world's stored fluid ids agree with the current fluids; a failure ends the start.
  if (auto r = persist::reconcile_world_fluids(p.world, p.fluids); !r) {
    return std::unexpected(StartError::database(share_error(std::move(r.error()))));
  }
  mark("fluid ids reconciled");

  // ---- Skies, tools, views and the default tool.
  transport::endpoint::Startup& s = p.startup;
  s.fluid_defs = fluid_table(p.fluids, p.world.material_map());
  s.sky_book = skies::SkyBook::from_registered(std::move(reg.skies));
  if (s.sky_book.holds_a_sky()) {
    log::info(TARGET, "a mod registered a sky", {{"day_length_ticks", s.sky_book.day_length}});
  }

  std::vector<vm::Tool> tools = reg.tools;
  // The stable sort keeps the registration order among equal ids, so insert_or_assign keeps the
  // last tool registered under each id.
  std::stable_sort(tools.begin(), tools.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  for (const auto& t : tools) s.tools.insert_or_assign(t.id, t);
  std::vector<vm::Tool> kept;
  kept.reserve(s.tools.size());
  // kept holds one tool per id, in the order s.tools iterates.
  for (const auto& [id, t] : s.tools) kept.push_back(t);
  if (!kept.empty()) {
    // Every registered name with its id, from the name table already in name order.
    std::map<std::string, MaterialId> ids;
    for (const auto& [name, id] : p.rules.material_names) ids.emplace_hint(ids.end(), name, id);
    // Dig speeds are worked out per tool against the block rules and the name-to-id table.
    for (auto& [tool, speeds] : vm::resolve_tool_speeds(kept, reg.rules, ids)) {
      s.dig_tables.tool_speeds.emplace(tool, std::move(speeds));
    }
  }
  log::info(TARGET, "inventory views registered", {{"views", reg.views.size()}});
  if (reg.main_slots) {
    log::info(TARGET, "the main inventory view is a fixed size", {{"main_slots", *reg.main_slots}});
  }
  if (reg.slot_grain >= 2) {
    log::info(TARGET, "a right-click moves loose material in whole grains", {{"slot_grain", reg.slot_grain}});
  }
  // Ids of the resolved mods marked as reference, which default_tool ranks last.
  std::set<std::string, std::less<>> reference_mods;
  if (p.host) {
    for (const auto& mod : p.host->resolved.mods) {
      if (mod.reference) reference_mods.insert(mod.id);
    }
  }
  s.default_tool = default_tool(kept, reference_mods);
  log::info(TARGET, "breaking rules built", {{"hardness", p.rules.resistance.size()}, {"tools", kept.size()}});

  // ---- The record the later stages hand on.
  s.mods = std::move(loaded.mods);
  s.materials = std::move(tables.materials);
  s.material_map = p.world.material_map();
  s.tool_defs = std::move(tables.tools);
  s.action_defs = std::move(tables.actions);
  s.setting_defs = std::move(tables.settings);
  s.sound_defs = std::move(tables.sounds);
  s.pictures = std::move(tables.pictures);
  s.fonts = std::move(tables.fonts);
  s.models = std::move(tables.models);
  s.theme = std::move(tables.theme);
  s.hud_scripts = std::move(tables.hud_scripts);
  s.sound_bindings = std::move(tables.bindings);
  s.content_index = std::move(loaded.index);
  s.whole_materials.insert(p.rules.whole_shapes.begin(), p.rules.whole_shapes.end());
  if (reg.main_slots) s.main_slots = *reg.main_slots;
  s.cloud_layer = tables.clouds;
  s.allowlist = settings.allowlist;
  s.seed = seed;
  s.day_length = s.sky_book.day_length;
  // Derived from the sky book just placed in s, so the clock's starting tick agrees with the day
  // length sent.
  s.day_tick = initial_day_tick(s.sky_book);
  s.max_players = settings.max_players;
  s.slot_grain = reg.slot_grain;
  s.view_radius = settings.view_distance;
  s.vertical_view_radius = settings.vertical_view_distance;
  s.view_defs = reg.views;
  s.item_materials = std::move(p.rules.items);
  s.dig_tables.block_drops.insert(p.rules.drops.begin(), p.rules.drops.end());
  s.dig_tables.block_ids = std::move(p.rules.material_names);
  s.dig_tables.hardness = std::move(p.rules.resistance);
  s.billboards = std::move(p.rules.billboards);
  s.whole_without_sweep = std::move(p.rules.whole_without_sweep);

  // A login message over the frame limit could never be sent, so no client could join.
  if (auto sized = check_login_sizes(login_messages(s)); !sized) return std::unexpected(std::move(sized.error()));
  mark("login tables");

  // Handed on to the later stages of the start.
  return p;
}

}  // namespace vossik_server::handle
