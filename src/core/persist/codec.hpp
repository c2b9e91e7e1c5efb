// The chunk blob: the byte form of one chunk, stored in `chunks` and sent to players alike.
//
//   byte 0   format version (1 when written; 0 and 1 are read)
//   byte 1   compression dictionary id (0: none)
//   rest     one zstd frame (level 3) of the payload, at most 4 MiB decompressed
//
// The version-1 payload is the chunk's parts in the compact encoding, with world material
// ids: palette (content, count), index width, index words, mixed rows, mixed free list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "core/chunk.hpp"
#include "core/error.hpp"
#include "core/persist/dictionary.hpp"
#include "core/persist/idmap.hpp"

namespace vossik_core::persist::codec {

inline constexpr std::uint8_t FORMAT_VERSION = 1;
inline constexpr std::size_t HEADER_BYTES = 2;
inline constexpr std::size_t MAX_PAYLOAD = 4 * 1024 * 1024;

struct CodecError final : ErrorWithSource {
  enum class Kind {
    Truncated,          // len
    FutureVersion,      // found
    MissingDictionary,  // id
    Decompress,         // source: the decompressor's error
    Compress,           // source: the compressor's error
    Payload,            // source: the compact encoding's error
    Materials,          // source: the IdMapError
    Invalid,            // source: the CorruptChunk
    Migration,          // from; source: the MigrationError
  };
  Kind kind;
  std::size_t len = 0;
  std::uint8_t found = 0;
  std::uint8_t id = 0;
  std::uint8_t from = 0;

  explicit CodecError(Kind k, ErrorPtr cause = nullptr) : kind(k) { set_cause(std::move(cause)); }
  [[nodiscard]] std::string message() const override;
};

// The blob of a chunk, its runtime ids translated to world ids through `map`, compressed
// with `dictionary` when one is given.
std::expected<std::vector<std::uint8_t>, CodecError> encode_chunk(const chunk::Chunk& chunk, const MaterialMap& map,
                                                                  const Dictionary* dictionary);

// The chunk at `pos` held by a blob, its world ids translated to runtime ids through `map`.
std::expected<chunk::Chunk, CodecError> decode_chunk(std::span<const std::uint8_t> blob, coords::ChunkPos pos,
                                                     const MaterialMap& map, std::span<const Dictionary> dictionaries);

// The fields of a chunk payload, shared with the format-0 reader.
namespace payload {
void write(compact::Writer& w, const chunk::ChunkParts& parts);
// The same bytes as `write`, written straight into one buffer sized for the widest varints.
std::vector<std::uint8_t> encode(const chunk::ChunkParts& parts);
// Fields 1 to 4 (palette, width, words, mixed rows). The words of an index wider than 16
// bits are read past and not kept: validation refuses such an index whatever it holds.
compact::Result<chunk::ChunkParts> read_four(compact::Reader& r);
// All five fields; bytes after them are ignored.
compact::Result<chunk::ChunkParts> read_five(compact::Reader& r);

namespace detail {
// The readings of the index words `read_five` may use: the one every processor has, the
// one packing with pext, the one reading eight words at a time with AVX-512, and the one
// `read_five` picks for this processor. A reading the processor lacks falls back to the
// portable one, so that tests can compare them wherever they run.
enum class WordReader : std::uint8_t { Portable, Pext, Vectors, Chosen };
// out.size() u64 varints from the front of `in`, answering the bytes they took, or 0 when
// the input ends early or holds a malformed varint.
std::size_t read_words(std::span<const std::uint8_t> in, std::span<std::uint64_t> out, WordReader reader);
}  // namespace detail
}  // namespace payload

}  // namespace vossik_core::persist::codec
