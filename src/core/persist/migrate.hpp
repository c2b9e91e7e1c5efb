// Readers of older stored formats, upgraded in memory; the next save writes the current one.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "core/chunk.hpp"
#include "core/compact.hpp"
#include "core/error.hpp"

namespace vossik_core::persist::migrate {

struct MigrationError final : ErrorWithSource {
  enum class Kind {
    Decode,  // version; source: the compact encoding's error
    NoStep,  // from
  };
  Kind kind;
  std::uint8_t version = 0;  // Decode: the version the bytes were read as; NoStep: the source version

  MigrationError(Kind k, std::uint8_t v, ErrorPtr cause = nullptr) : kind(k), version(v) {
    set_cause(std::move(cause));
  }
  [[nodiscard]] std::string message() const override;
};

// Chunk parts from a format-0 payload: the palette, width, words and mixed rows of the
// current format, without the mixed free list (read as empty).
std::expected<chunk::ChunkParts, MigrationError> migrate_chunk(std::uint8_t version,
                                                               std::span<const std::uint8_t> payload);

}  // namespace vossik_core::persist::migrate
