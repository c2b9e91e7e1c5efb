// WorldError: the one error of every world database operation.
#pragma once

#include <cstdint>
#include <string>

#include "core/coords.hpp"
#include "core/error.hpp"

namespace vossik_core::persist {

struct WorldError final : ErrorWithSource {
  enum class Kind {
    Sql,                        // source: the SQLite error
    Chunk,                      // pos, domain; source: the chunk blob error
    Fluid,                      // pos, domain; source: the fluid payload error
    Entity,                     // pos, domain, reason
    ModStorage,                 // mod_id, key, reason
    Player,                     // player, reason
    Materials,                  // source: the material id mapping error
    Fluids,                     // source: the fluid id mapping error
    FluidId,                    // pos; source: the unmapped fluid
    SchemaVersion,              // found, expected
    OverworldIsNotDestroyable,  // nothing
    NoSuchLevel,                // level
    NoVoxels,                   // domain
    Destroyed,                  // domain
  };
  Kind kind;
  coords::ChunkPos pos{};
  std::string domain;
  std::string reason;
  std::string mod_id;
  std::string key;
  std::string player;
  std::int64_t found = 0;
  std::int64_t expected = 0;
  std::uint8_t level = 0;

  explicit WorldError(Kind k, ErrorPtr cause = nullptr) : kind(k) { set_cause(std::move(cause)); }

  static WorldError sql(ErrorPtr cause) { return WorldError(Kind::Sql, std::move(cause)); }
  static WorldError chunk(std::string domain, coords::ChunkPos pos, ErrorPtr cause);
  static WorldError fluid(std::string domain, coords::ChunkPos pos, ErrorPtr cause);
  static WorldError fluid_id(coords::ChunkPos pos, ErrorPtr cause);
  static WorldError entity(std::string domain, coords::ChunkPos pos, std::string reason);
  static WorldError mod_storage(std::string mod_id, std::string key, std::string reason);
  static WorldError player_error(std::string player, std::string reason);
  static WorldError schema_version(std::int64_t found, std::int64_t expected);
  static WorldError no_such_level(std::uint8_t level);
  static WorldError no_voxels(std::string domain);
  static WorldError destroyed(std::string domain);

  [[nodiscard]] std::string message() const override;
};

}  // namespace vossik_core::persist
