/*
 * Builds WorldError values and renders their messages. Each factory sets the kind and only the
 * fields that kind's message reads, leaving the rest at their defaults. message picks its format
 * by kind. A chained cause, where given, is attached through the constructor's set_cause and never
 * appears in the text.
 */
#include "core/persist/error.hpp"

#include <fmt/format.h>

namespace vossik_core::persist {

WorldError WorldError::chunk(std::string domain, coords::ChunkPos pos, ErrorPtr cause) {
  WorldError e(Kind::Chunk, std::move(cause));
  e.domain = std::move(domain);
  e.pos = pos;
  return e;
}

WorldError WorldError::fluid(std::string domain, coords::ChunkPos pos, ErrorPtr cause) {
  WorldError e(Kind::Fluid, std::move(cause));
  e.domain = std::move(domain);
  e.pos = pos;
  return e;
}

// Unlike fluid, this kind carries no domain; its message names only the chunk position.
WorldError WorldError::fluid_id(coords::ChunkPos pos, ErrorPtr cause) {
  WorldError e(Kind::FluidId, std::move(cause));
  e.pos = pos;
  return e;
}

// Entity, mod storage and player errors carry a text reason instead of a chained cause.
WorldError WorldError::entity(std::string domain, coords::ChunkPos pos, std::string reason) {
  WorldError e(Kind::Entity);
  e.domain = std::move(domain);
  e.pos = pos;
  e.reason = std::move(reason);
  return e;
}

WorldError WorldError::mod_storage(std::string mod_id, std::string key, std::string reason) {
  WorldError e(Kind::ModStorage);
  e.mod_id = std::move(mod_id);
  e.key = std::move(key);
  e.reason = std::move(reason);
  return e;
}

WorldError WorldError::player_error(std::string player, std::string reason) {
  WorldError e(Kind::Player);
  e.player = std::move(player);
  e.reason = std::move(reason);
  return e;
}

WorldError WorldError::schema_version(std::int64_t found, std::int64_t expected) {
  WorldError e(Kind::SchemaVersion);
  e.found = found;
  e.expected = expected;
  return e;
}

WorldError WorldError::no_such_level(std::uint8_t level) {
  WorldError e(Kind::NoSuchLevel);
  e.level = level;
  return e;
}

WorldError WorldError::no_voxels(std::string domain) {
  WorldError e(Kind::NoVoxels);
  e.domain = std::move(domain);
  return e;
}

WorldError WorldError::destroyed(std::string domain) {
  WorldError e(Kind::Destroyed);
  e.domain = std::move(domain);
  return e;
}

std::string WorldError::message() const {
  switch (kind) {
    // The Sql, Materials and Fluids messages are fixed text; their detail lives only in the
    // chained cause.
    case Kind::Sql: return "world database error";
    case Kind::Chunk: return fmt::format("chunk at ({}, {}, {}) in domain `{}`", pos.x, pos.y, pos.z, domain);
    case Kind::Fluid: return fmt::format("fluid for chunk at ({}, {}, {}) in domain `{}`", pos.x, pos.y, pos.z, domain);
    case Kind::Entity:
      return fmt::format("entity in chunk ({}, {}, {}) in domain `{}`: {}", pos.x, pos.y, pos.z, domain, reason);
    case Kind::ModStorage: return fmt::format("mod `{}` storage key `{}`: {}", mod_id, key, reason);
    case Kind::Player: return fmt::format("player `{}`: {}", player, reason);
    case Kind::Materials: return "material id mapping failed";
    case Kind::Fluids: return "fluid id mapping failed";
    case Kind::FluidId: return fmt::format("fluid for chunk at ({}, {}, {})", pos.x, pos.y, pos.z);
    case Kind::SchemaVersion:
      return fmt::format(
          "world uses schema version {}, but this build understands {} \u2014 the world was "
          "created by a different engine version",
          found, expected);
    // No factory builds this kind; it is made with the constructor directly and carries no fields
    // or cause.
    case Kind::OverworldIsNotDestroyable:
      return fmt::format(
          "`{}` cannot be destroyed: it is the domain every chunk written before domains existed "
          "belongs to, so deleting it means deleting the world",
          "overworld");
    // The level range is fixed text here; no_such_level itself stores any level without checking
    // it.
    case Kind::NoSuchLevel: return fmt::format("there is no LOD level {}; levels run {}..={}", level, 1, 5);
    case Kind::NoVoxels: return fmt::format("domain `{}` holds no voxels; it takes entities and nothing else", domain);
    case Kind::Destroyed:
      return fmt::format("domain `{}` was destroyed; nothing reaches it until its stored rows are removed", domain);
  }
  // Reached only for a kind outside the enumerators; it falls back to the Sql text.
  return "world database error";
}

}  // namespace vossik_core::persist
