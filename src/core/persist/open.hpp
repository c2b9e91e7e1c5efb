// Opening the world file at start-up: "world.sqlite" in the world directory.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "core/error.hpp"
#include "core/fluid/registry.hpp"
#include "core/material.hpp"
#include "core/persist/world_db.hpp"

namespace vossik_core::persist {

// The file name of the world database inside the world directory.
inline constexpr const char* WORLD_FILE = "world.sqlite";

// A failure to open the world; the source is the WorldError.
struct WorldOpenError final : ErrorWithSource {
  std::filesystem::path path;
  WorldOpenError(std::filesystem::path p, ErrorPtr cause) : path(std::move(p)) { set_cause(std::move(cause)); }
  [[nodiscard]] std::string message() const override;
};

// Joins "world.sqlite" to `world_path`, creates the directory it sits in (with every missing
// ancestor), opens the file read-write, creating it, with URI names and no connection mutex,
// extended result codes and a busy timeout of 5000 ms, and builds the WorldDb over it with
// `registry` (every block the mods registered already entered).
std::expected<WorldDb, WorldOpenError> open_world_file(const std::filesystem::path& world_path,
                                                       material::Registry& registry);

// Reconciles the world's fluid ids once the mods' fluids are registered; a failure carries
// the same "world database at" error as the open.
std::expected<void, WorldOpenError> reconcile_world_fluids(WorldDb& db, fluid::Fluids& fluids);

}  // namespace vossik_core::persist
