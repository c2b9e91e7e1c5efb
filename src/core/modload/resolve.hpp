// Load-order resolution: which reference mods stand aside for the mods that replace them,
// duplicate ids, declared conflicts, dependencies matched with their version requirements
// (directly or through provided aliases), and the order in which the mods load.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/modload/manifest.hpp"
#include "core/semver.hpp"

namespace vossik_core::modload::resolve {

class ResolveError final : public ErrorWithSource {
 public:
  enum class Kind {
    Conflict,           // declarer, conflict, found
    DuplicateId,        // id, first, second
    MissingDependency,  // requirer, requirement, missing, available
    VersionConflict,    // requirer, requirement, found_id, found_version
    Cycle,              // cycle
    BadRequirement,     // requirer, requirement
    BadVersion,         // id, version: a version text that does not parse (the manifest check
                        // refuses it first, so only hand-made input reaches this)
  };

  Kind kind;
  std::string declarer;
  std::string conflict;
  std::string found;
  std::string id;
  std::filesystem::path first;
  std::filesystem::path second;
  std::string requirer;
  std::string requirement;
  std::string missing;
  std::string available;  // " (installed: a, b)"
  std::string found_id;
  semver::Version found_version;
  std::vector<std::string> cycle;
  std::string version;

  static ResolveError conflict_with(std::string declarer, std::string conflict, std::string found);
  static ResolveError duplicate_id(std::string id, std::filesystem::path first, std::filesystem::path second);
  static ResolveError missing_dependency(std::string requirer, std::string requirement, std::string missing,
                                         std::string available);
  static ResolveError version_conflict(std::string requirer, std::string requirement, std::string found_id,
                                       semver::Version found_version);
  static ResolveError cycle_of(std::vector<std::string> cycle);
  static ResolveError bad_requirement(std::string requirer, std::string requirement);
  static ResolveError bad_version(std::string id, std::string version);

  [[nodiscard]] std::string message() const override;

 private:
  explicit ResolveError(Kind k) : kind(k) {}
};

// One mod of the load order.
struct ResolvedMod {
  std::string id;
  std::filesystem::path path;
  semver::Version version;
  std::vector<std::string> dependencies;  // ids of loaded mods it depends on, ascending
  std::optional<manifest::Theme> theme;
  bool reference = false;
};

// A reference mod left out for a mod that replaces it.
struct Aside {
  std::string id;
  std::string replaced_by;
  friend bool operator==(const Aside&, const Aside&) = default;
};

struct ResolvedSet {
  std::vector<ResolvedMod> mods;  // the load order
  std::vector<Aside> aside;       // ascending by id
};

// The load order of `mods` (as a scan returns them), or the first failure.
[[nodiscard]] std::expected<ResolvedSet, ResolveError> resolve(const std::vector<manifest::DiscoveredMod>& mods);

}  // namespace vossik_core::modload::resolve
