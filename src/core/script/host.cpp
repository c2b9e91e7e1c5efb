/*
 * Builds the host's errors with their causes and loads a mod set into one VM. The load runs in a
 * fixed order: scan the directory, keep the selected mods, resolve the load order, and work out
 * each kept mod's world options. It then creates the VM with its limits and stop flag, and reads
 * and runs each mod's init.lua in order. A failure to scan, resolve, create the VM or read an
 * entry script ends the whole load with a HostError. A script that fails while it runs only
 * disables its own mod and is recorded in `failures`.
 */
#include "core/script/host.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/log.hpp"
#include "core/script/sandbox.hpp"
#include "core/text.hpp"

namespace vossik_core::script::host {

// The manifest error is kept as the cause, so a chained display shows it on a "caused by" line
// under this message.
HostError HostError::scan(std::string root, ErrorPtr manifest_error) {
  HostError e(Scan{std::move(root)});
  e.set_cause(std::move(manifest_error));
  return e;
}

HostError HostError::read_entry(std::string path, ErrorPtr read_error) {
  HostError e(ReadEntry{std::move(path)});
  e.set_cause(std::move(read_error));
  return e;
}

HostError HostError::resolve(ErrorPtr resolve_error) {
  HostError e(Resolve{});
  e.set_cause(std::move(resolve_error));
  return e;
}

HostError HostError::script(vm::ScriptError error) { return HostError(Script{std::move(error)}); }

HostError HostError::stopped() { return HostError(Stopped{}); }

// Gives only the top line; a cause set by the factories is carried separately and is not repeated
// here.
std::string HostError::message() const {
  switch (kind()) {
    case Kind::Scan: return fmt::format("could not read mods from `{}`", std::get<Scan>(value_).root);
    case Kind::ReadEntry: return fmt::format("could not read `{}`", std::get<ReadEntry>(value_).path);
    case Kind::Resolve: return "could not resolve mod dependencies";
    case Kind::Script: return std::get<Script>(value_).error.message();
    case Kind::Stopped: return "the loading of the mods was stopped";
  }
  return {};
}

namespace {
constexpr std::string_view TARGET = "vossik_core::script::host";
}  // namespace

std::expected<ModHost, HostError> ModHost::load_selected_with_options(
    const std::filesystem::path& mods_dir, std::uint64_t memory_limit, std::uint32_t budget,
    const std::optional<std::vector<std::string>>& selection,
    const std::vector<std::pair<std::string, std::string>>& given, std::chrono::nanoseconds cpu_limit,
    StopFlag stop) {
  namespace manifest = modload::manifest;

  auto scanned = manifest::scan_directory(mods_dir);
  if (!scanned) {
    return std::unexpected(HostError::scan(text::display_path(mods_dir), share_error(std::move(scanned).error())));
  }
  std::vector<manifest::DiscoveredMod> discovered = std::move(*scanned);
  // Ids in the selection that no scanned mod has are ignored, and an empty selection removes every
  // mod. The resolve sees only the mods that were kept.
  if (selection) {
    std::erase_if(discovered, [&](const manifest::DiscoveredMod& mod) {
      return std::find(selection->begin(), selection->end(), mod.manifest.id) == selection->end();
    });
  }

  auto resolved = modload::resolve::resolve(discovered);
  if (!resolved) return std::unexpected(HostError::resolve(share_error(std::move(resolved).error())));

  // A reference mod that stood aside is only logged here: it is not in `resolved->mods`, so it is
  // never loaded.
  for (const auto& aside : resolved->aside) {
    log::info(TARGET, "a reference mod stood aside for the mod that replaces it",
              {{"reference", aside.id}, {"replaced_by", aside.replaced_by}});
  }

  vm::WorldOptions options;
  // Options are keyed "mod:option" and come in load order, then in manifest order. The first given
  // pair with a matching key wins, so given "alpha:size"=small then large gives small. Given keys
  // that match no option are ignored, and with no match the option resolves from nullopt.
  for (const auto& mod : resolved->mods) {
    const auto found = std::find_if(discovered.begin(), discovered.end(),
                                    [&](const manifest::DiscoveredMod& d) { return d.manifest.id == mod.id; });
    if (found == discovered.end()) continue;
    for (const auto& option : found->manifest.world_option) {
      std::string key = fmt::format("{}:{}", mod.id, option.id);
      std::optional<std::string_view> chosen;
      const auto pair = std::find_if(given.begin(), given.end(), [&](const auto& g) { return g.first == key; });
      if (pair != given.end()) chosen = pair->second;
      options.emplace_back(std::move(key), option.resolve(chosen));
    }
  }

  auto created = lua_vm::LuaVm::create(memory_limit, budget);
  if (!created) return std::unexpected(HostError::script(std::move(created).error()));
  script::budget::counter_of(created->lua())->cpu_limit = cpu_limit;
  created->set_stop(stop);
  // The options reach the VM before any entry script runs, so init.lua can already read them.
  ModHost host{std::move(*resolved), {}, std::move(options), std::move(*created), false};
  host.vm.set_world_options(host.world_options);

  for (const auto& mod : host.resolved.mods) {
    // Checked before each mod, so once the stop is asked no further entry script begins.
    if (stop.asked()) return std::unexpected(HostError::stopped());
    const std::filesystem::path entry = mod.path / "init.lua";
    // A read failure is not a fault of the mod: it ends the whole load, as the test with an
    // invalid UTF-8 byte shows.
    auto source = sandbox::read_source(entry, host.vm.memory_limit());
    if (!source) {
      return std::unexpected(
          HostError::read_entry(text::display_path(entry), std::make_shared<MessageError>(std::move(source).error())));
    }
    // Keeps the VM's set of reference mods in step with this mod's flag before its script runs.
    if (mod.reference) {
      host.vm.reference_mods().insert(mod.id);
    } else {
      host.vm.reference_mods().erase(mod.id);
    }
    // Dependencies and declared settings are given to the VM before the script loads, so init.lua
    // can use them.
    host.vm.note_dependencies(mod.id, mod.dependencies);
    const auto declared = std::find_if(discovered.begin(), discovered.end(),
                                       [&](const manifest::DiscoveredMod& d) { return d.manifest.id == mod.id; });
    if (declared != discovered.end()) host.vm.declare_manifest_settings(mod.id, declared->manifest.setting);
    auto loaded = host.vm.load_mod(mod.id, *source, mod.path);
    // An entry script the stop ended is no fault of its mod.
    if (stop.asked()) return std::unexpected(HostError::stopped());
    // The mod is faulted in the VM and listed, and the loop goes on to the next mod, even one that
    // depends on this mod.
    if (!loaded) {
      log::error(TARGET, "mod failed to load and is disabled; the rest of the set continues",
                 {{"mod_id", mod.id}, {"error", loaded.error().message()}});
      host.vm.fault(mod.id);
      host.failures.emplace_back(mod.id, std::move(loaded).error());
    }
  }
  return host;
}

}  // namespace vossik_core::script::host
