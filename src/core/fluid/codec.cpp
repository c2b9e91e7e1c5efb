/*
 * Turns a chunk's fluid layer into the tagged run-length payload and back, and rejects malformed
 * bytes with a FluidDecodeError naming the rule that broke. encode walks the states in index order
 * and emits one run per change of state. decode checks each run before filling a full block array,
 * then hands that array to FluidLayer::from_blocks.
 */
#include "core/fluid/codec.hpp"

#include <array>

#include <fmt/format.h>

namespace vossik_core::fluid::codec {
namespace {

constexpr std::uint8_t TAG_DRY = 0;
constexpr std::uint8_t TAG_RUNS = 1;

// The low byte goes first, so 4096 (0x1000) is written as 0x00, 0x10.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Reads the little-endian word at positions at and at + 1; the caller must make sure both bytes
// exist.
std::uint16_t get_u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

}  // namespace

FluidDecodeError FluidDecodeError::unknown_tag(std::uint8_t t) {
  FluidDecodeError e(Kind::UnknownTag);
  e.tag = t;
  return e;
}

FluidDecodeError FluidDecodeError::wrong_length(std::uint64_t c, std::uint64_t x) {
  FluidDecodeError e(Kind::WrongLength);
  e.covered = c;
  e.expected = x;
  return e;
}

FluidDecodeError FluidDecodeError::not_a_state(std::uint16_t v) {
  FluidDecodeError e(Kind::NotAState);
  e.value = v;
  return e;
}

std::string FluidDecodeError::message() const {
  switch (kind) {
    case Kind::Empty: return "a fluid payload needs at least a tag byte";
    case Kind::UnknownTag: return fmt::format("unknown fluid encoding {}", tag);
    case Kind::Truncated: return "a fluid payload ended in the middle of a run";
    case Kind::EmptyRun: return "a fluid run covers no blocks";
    case Kind::WrongLength: return fmt::format("fluid runs cover {} blocks; a chunk has {}", covered, expected);
    case Kind::NotAState: return fmt::format("fluid word {} is not a state a block can be in", value);
  }
  // Reached only by a kind value outside the enumerators.
  return "unknown fluid payload error";
}

std::vector<std::uint8_t> encode(const layer::FluidLayer& layer) {
  if (layer.is_dry()) return {TAG_DRY};
  const auto states = layer.states();
  std::vector<std::uint8_t> out{TAG_RUNS};
  std::size_t i = 0;
  // Each pass extends j over equal neighbours, so runs are maximal. A run is at most 4096 long,
  // which fits the u16 count.
  while (i < states.size()) {
    std::size_t j = i + 1;
    while (j < states.size() && states[j] == states[i]) ++j;
    put_u16(out, static_cast<std::uint16_t>(j - i));
    put_u16(out, states[i]);
    i = j;
  }
  return out;
}

std::expected<layer::FluidLayer, FluidDecodeError> decode(std::span<const std::uint8_t> bytes) {
  constexpr std::uint64_t blocks = layer::BLOCKS;
  if (bytes.empty()) return std::unexpected(FluidDecodeError(FluidDecodeError::Kind::Empty));
  const std::uint8_t tag = bytes[0];
  if (tag == TAG_DRY) {
    if (bytes.size() == 1) return layer::FluidLayer();
    // Extra bytes after a dry tag are reported as if each covered one block, so {0, 0} reports
    // 4097.
    return std::unexpected(FluidDecodeError::wrong_length(blocks + (bytes.size() - 1), blocks));
  }
  if (tag != TAG_RUNS) return std::unexpected(FluidDecodeError::unknown_tag(tag));

  std::array<Fluid, layer::BLOCKS> states{};
  std::uint64_t covered = 0;
  std::size_t at = 1;
  // The checks run in a fixed order: enough bytes, a non-zero count, a valid state, then room
  // left. A bad state in a run past 4096 is therefore reported as NotAState. covered is 64-bit and
  // stays at most 4096 here, so adding a 65535 count cannot overflow.
  while (at < bytes.size()) {
    if (bytes.size() - at < 4) return std::unexpected(FluidDecodeError(FluidDecodeError::Kind::Truncated));
    const std::uint16_t count = get_u16(bytes, at);
    const std::uint16_t state = get_u16(bytes, at + 2);
    at += 4;
    if (count == 0) return std::unexpected(FluidDecodeError(FluidDecodeError::Kind::EmptyRun));
    if (!is_valid_state(state)) return std::unexpected(FluidDecodeError::not_a_state(state));
    if (covered + count > blocks) return std::unexpected(FluidDecodeError::wrong_length(covered + count, blocks));
    std::fill_n(states.begin() + static_cast<std::ptrdiff_t>(covered), count, state);
    covered += count;
  }
  // A runs tag with no runs after it arrives here with 0 covered.
  if (covered != blocks) return std::unexpected(FluidDecodeError::wrong_length(covered, blocks));
  return layer::FluidLayer::from_blocks(states);
}

}  // namespace vossik_core::fluid::codec
