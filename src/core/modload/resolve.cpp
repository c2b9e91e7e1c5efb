/*
 * Works out which mods load and in what order: reference mods that an ordinary mod conflicts with
 * or provides are set aside first, the rest are indexed by id in a KeptSet, then checked in a
 * fixed order (duplicate ids and bad versions, declared conflicts, dependency entries, cycles),
 * returning the first failure as a ResolveError. Aliases from `provides` are resolved only through
 * KeptSet, so conflicts and dependencies reach a provider exactly as they reach its id. Each kept
 * mod gathers the ids it depends on, and topological_order turns that graph into the load order or
 * the shortest-to-find cycle.
 */
#include "core/modload/resolve.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/text.hpp"

namespace vossik_core::modload::resolve {
namespace {

using manifest::DiscoveredMod;

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Which reference mods stand aside: each one that some ordinary mod conflicts with or
// provides (by its id or one of its aliases) makes way for the smallest such mod's id.
std::map<std::string, std::string> stand_aside(const std::vector<DiscoveredMod>& mods) {
  // Keyed by the reference mod's id, so iterating the map yields ids ascending, which resolve
  // copies straight into `ResolvedSet::aside`.
  std::map<std::string, std::string> aside;
  for (const DiscoveredMod& r : mods) {
    // Only reference mods can stand aside and, below, only ordinary mods can replace one, so two
    // reference mods sharing a name never displace each other.
    if (!r.manifest.reference) continue;
    std::vector<std::string> names{r.manifest.id};
    names.insert(names.end(), r.manifest.provides.begin(), r.manifest.provides.end());
    std::optional<std::string> replacer;
    for (const DiscoveredMod& m : mods) {
      if (m.manifest.reference) continue;
      const bool replaces = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
        return contains(m.manifest.conflicts, name) || contains(m.manifest.provides, name);
      });
      // Ties go to the smallest id: with `b_ui` and `a_ui` both conflicting with `core_ui`, `a_ui`
      // ends up as the replacer whatever their list order.
      if (replaces && (!replacer || m.manifest.id < *replacer)) replacer = m.manifest.id;
    }
    if (replacer) aside.insert_or_assign(r.manifest.id, *replacer);
  }
  return aside;
}

// A mod that survived standing aside; `mod` points into the vector passed to resolve, which must
// outlive the KeptSet, and `dependencies` holds kept ids only, deduplicated and ascending because
// it is a std::set.
struct Kept {
  const DiscoveredMod* mod;
  semver::Version version;
  std::set<std::string> dependencies;
};

class KeptSet {
 public:
  std::vector<Kept> list;                    // in list order
  // Each value equals the entry's position in `list`, because resolve emplaces with `list.size()`
  // immediately before pushing.
  std::map<std::string, std::size_t> by_id;  // id to index in `list`
  // Every value is a kept id, so the `by_id.at` in resolve_kept cannot throw.
  std::map<std::string, std::string> alias;  // provided name to the providing mod's id

  // The kept mod that answers to `name`: by id first, then by alias.
  [[nodiscard]] const Kept* resolve_kept(const std::string& name) const {
    if (auto it = by_id.find(name); it != by_id.end()) return &list[it->second];
    if (auto it = alias.find(name); it != alias.end()) return &list[by_id.at(it->second)];
    return nullptr;
  }
};

// Kahn's order, taking ready reference mods first and the smallest id among equals.
std::expected<std::vector<std::size_t>, ResolveError> topological_order(const KeptSet& kept) {
  const std::size_t n = kept.list.size();
  std::vector<std::size_t> remaining(n);
  std::vector<std::vector<std::size_t>> dependants(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Counts distinct dependencies still unplaced; every dependency is a kept id, so `by_id.at`
    // finds it, and `dependants` is the reverse edge list used to decrement these counts.
    remaining[i] = kept.list[i].dependencies.size();
    for (const std::string& dep : kept.list[i].dependencies) dependants[kept.by_id.at(dep)].push_back(i);
  }
  // Ordered by (not a reference mod, id): the front is the next mod to place.
  std::set<std::pair<bool, std::string>> ready;
  // Reference mods get `false` and so sort ahead of ordinary ones; for example (false,"core")
  // precedes (true,"base").
  const auto key = [&](std::size_t i) {
    return std::pair<bool, std::string>{!kept.list[i].mod->manifest.reference, kept.list[i].mod->manifest.id};
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (remaining[i] == 0) ready.insert(key(i));
  }
  std::vector<std::size_t> order;
  std::vector<bool> placed(n, false);
  // Example: base; core (reference, needs base); self_ref; zed (optional core); alpha (needs base,
  // zed). Ready starts {base, self_ref}; placing base readies core, which jumps ahead of self_ref,
  // then come self_ref, zed, alpha.
  while (!ready.empty()) {
    const std::size_t i = kept.by_id.at(ready.begin()->second);
    ready.erase(ready.begin());
    order.push_back(i);
    placed[i] = true;
    for (std::size_t d : dependants[i]) {
      if (--remaining[d] == 0) ready.insert(key(d));
    }
  }
  // Anything left unplaced waits on something unplaced, so a cycle exists among the leftovers.
  if (order.size() == n) return order;

  // Walk from the smallest unplaced id along the smallest unplaced dependency until a mod
  // repeats; the repeated stretch is the cycle.
  std::string current;
  // by_id iterates ascending, so this picks the smallest unplaced id.
  for (const auto& [id, i] : kept.by_id) {
    if (!placed[i]) {
      current = id;
      break;
    }
  }
  std::vector<std::string> path;
  // Every unplaced mod has at least one unplaced dependency, otherwise its count would have
  // reached zero and it would have been placed, so each step moves to a new mod and the walk
  // repeats within n steps.
  while (std::find(path.begin(), path.end(), current) == path.end()) {
    path.push_back(current);
    const Kept& k = kept.list[kept.by_id.at(current)];
    for (const std::string& dep : k.dependencies) {
      if (!placed[kept.by_id.at(dep)]) {
        current = dep;
        break;
      }
    }
  }
  // Example: a needs b, b needs c, c needs b; the walk visits a, b, c and meets b again, so the
  // cycle is b, c, b and the leading a is dropped.
  std::vector<std::string> cycle(std::find(path.begin(), path.end(), current), path.end());
  cycle.push_back(current);
  return std::unexpected(ResolveError::cycle_of(std::move(cycle)));
}

}  // namespace

// Each factory fills only the fields that message() reads for its kind, leaving the rest default.
ResolveError ResolveError::conflict_with(std::string declarer, std::string conflict, std::string found) {
  ResolveError e(Kind::Conflict);
  e.declarer = std::move(declarer);
  e.conflict = std::move(conflict);
  e.found = std::move(found);
  return e;
}
ResolveError ResolveError::duplicate_id(std::string id, std::filesystem::path first, std::filesystem::path second) {
  ResolveError e(Kind::DuplicateId);
  e.id = std::move(id);
  e.first = std::move(first);
  e.second = std::move(second);
  return e;
}
ResolveError ResolveError::missing_dependency(std::string requirer, std::string requirement, std::string missing,
                                              std::string available) {
  ResolveError e(Kind::MissingDependency);
  e.requirer = std::move(requirer);
  e.requirement = std::move(requirement);
  e.missing = std::move(missing);
  e.available = std::move(available);
  return e;
}
ResolveError ResolveError::version_conflict(std::string requirer, std::string requirement, std::string found_id,
                                            semver::Version found_version) {
  ResolveError e(Kind::VersionConflict);
  e.requirer = std::move(requirer);
  e.requirement = std::move(requirement);
  e.found_id = std::move(found_id);
  e.found_version = std::move(found_version);
  return e;
}
ResolveError ResolveError::cycle_of(std::vector<std::string> cycle) {
  ResolveError e(Kind::Cycle);
  e.cycle = std::move(cycle);
  return e;
}
ResolveError ResolveError::bad_requirement(std::string requirer, std::string requirement) {
  ResolveError e(Kind::BadRequirement);
  e.requirer = std::move(requirer);
  e.requirement = std::move(requirement);
  return e;
}
ResolveError ResolveError::bad_version(std::string id, std::string version) {
  ResolveError e(Kind::BadVersion);
  e.id = std::move(id);
  e.version = std::move(version);
  return e;
}

std::string ResolveError::message() const {
  switch (kind) {
    case Kind::Conflict:
      return fmt::format(
          "mod `{}` cannot load beside `{}`, and `{}` is here as well; enable one or the other (`enabled_mods` in "
          "the server's config, or the mod list when a world is made)",
          declarer, conflict, found);
    case Kind::DuplicateId:
      return fmt::format("mod id `{}` is claimed by both `{}` and `{}`", id, text::display_path(first),
                         text::display_path(second));
    case Kind::MissingDependency:
      return fmt::format("mod `{}` requires `{}`, but no mod provides `{}`{}", requirer, requirement, missing,
                         available);
    case Kind::VersionConflict:
      return fmt::format("mod `{}` requires `{}`, but `{}` is installed at version {}", requirer, requirement, found_id,
                         found_version);
    case Kind::Cycle: return fmt::format("dependency cycle: {}", fmt::join(cycle, " -> "));
    case Kind::BadRequirement:
      return fmt::format("mod `{}` declares an unparseable requirement `{}`", requirer, requirement);
    case Kind::BadVersion: return fmt::format("mod `{}` has version `{}`, which is not valid semver", id, version);
  }
  // Reached only if `kind` holds a value outside the enumerators, since every case above returns.
  return "could not resolve the load order";
}

std::expected<ResolvedSet, ResolveError> resolve(const std::vector<DiscoveredMod>& mods) {
  ResolvedSet result;
  const std::map<std::string, std::string> aside = stand_aside(mods);
  // Ascending by id because `aside` is a std::map.
  for (const auto& [id, by] : aside) result.aside.push_back(Aside{id, by});

  // Kept mods by id; a duplicate names the directory entered first.
  KeptSet kept;
  for (const DiscoveredMod& m : mods) {
    // Skips every mod with a stood-aside id, including an ordinary mod sharing the reference mod's
    // id.
    if (aside.contains(m.manifest.id)) continue;
    auto [it, fresh] = kept.by_id.try_emplace(m.manifest.id, kept.list.size());
    if (!fresh) {
      // The first path is the earlier list entry, so the message follows scan order.
      return std::unexpected(ResolveError::duplicate_id(m.manifest.id, kept.list[it->second].mod->path, m.path));
    }
    auto version = semver::Version::parse(m.manifest.version);
    if (!version) return std::unexpected(ResolveError::bad_version(m.manifest.id, m.manifest.version));
    // Stores the address of the caller's element, not a copy.
    kept.list.push_back(Kept{&m, std::move(*version), {}});
  }

  // Aliases; a real id always wins, and a later provider replaces an earlier one.
  for (const Kept& k : kept.list) {
    for (const std::string& p : k.mod->manifest.provides) {
      // A name that is a kept id never becomes an alias, and insert_or_assign lets a later
      // provider overwrite an earlier one; an aside id is no longer kept, so a replacer that
      // provides it takes the name over.
      if (!kept.by_id.contains(p)) kept.alias.insert_or_assign(p, k.mod->manifest.id);
    }
  }

  for (const Kept& k : kept.list) {
    for (const std::string& c : k.mod->manifest.conflicts) {
      const Kept* f = kept.resolve_kept(c);
      // A conflict that reaches the declarer itself, through its own id or alias, is not an error.
      if (f != nullptr && f->mod->manifest.id != k.mod->manifest.id) {
        return std::unexpected(ResolveError::conflict_with(k.mod->manifest.id, c, f->mod->manifest.id));
      }
    }
  }

  std::string available;
  for (const auto& [id, i] : kept.by_id) available += (available.empty() ? "" : ", ") + id;
  // Example: kept ids game and my_ui give " (installed: game, my_ui)"; the string is built once
  // and only used for missing-dependency messages.
  available = " (installed: " + available + ")";

  for (Kept& k : kept.list) {
    const manifest::ModManifest& m = k.mod->manifest;
    // The flag says whether an absent target is an error; everything else is checked the same for
    // both lists.
    const std::pair<const std::vector<std::string>*, bool> lists[] = {{&m.depends, true}, {&m.optional_depends, false}};
    for (const auto& [entries, required] : lists) {
      for (const std::string& entry : *entries) {
        auto req = manifest::parse_requirement(entry);
        if (!req) return std::unexpected(ResolveError::bad_requirement(m.id, entry));
        const Kept* f = kept.resolve_kept(req->id);
        if (f == nullptr) {
          if (required) return std::unexpected(ResolveError::missing_dependency(m.id, entry, req->id, available));
          continue;
        }
        // The version is checked even for optional entries and for entries naming the mod itself.
        if (!req->req.matches(f->version)) {
          return std::unexpected(ResolveError::version_conflict(m.id, entry, f->mod->manifest.id, f->version));
        }
        // Self-references are dropped so the graph has no self-loops, and the set merges an id and
        // an alias reaching the same mod.
        if (f->mod->manifest.id != m.id) k.dependencies.insert(f->mod->manifest.id);
      }
    }
  }

  // Dependencies are copied in the set's ascending order.
  for (std::size_t i : VOSSIK_TRY(topological_order(kept))) {
    const Kept& k = kept.list[i];
    result.mods.push_back(ResolvedMod{
        k.mod->manifest.id,
        k.mod->path,
        k.version,
        std::vector<std::string>(k.dependencies.begin(), k.dependencies.end()),
        k.mod->manifest.theme,
        k.mod->manifest.reference,
    });
  }
  return result;
}

}  // namespace vossik_core::modload::resolve
