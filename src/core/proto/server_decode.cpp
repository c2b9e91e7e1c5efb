#include "core/proto/server.hpp"

#include "core/inlining.hpp"

#include <array>
#include <utility>

// Decoding of the server's messages, apart from their encoding in server.cpp: each half
// instantiates the codec for every message kind, and apart they take half the memory to compile.

namespace vossik_core::proto {

namespace {

using Decoded = compact::Result<ServerMessage>;

// Converts to any message kind, default-initialised where the conversion's result goes:
// its members get their default initialisers and nothing more. Value-initialising a kind in
// place in the variant would zero the whole of the variant's storage first, and reading
// into a local and moving it in stalls on copying back fields just written a byte at a
// time.
struct DefaultInitialised {
  template <class T>
  operator T() const {  // NOLINT(google-explicit-constructor)
    T value;
    return value;
  }
};

// The rest of a payload as alternative I, read in place in the result.
template <std::size_t I>
[[VOSSIK_FLATTEN]] Decoded decode_as(compact::Reader& r) {
  Decoded out{std::in_place, std::in_place_index<I>, DefaultInitialised{}};
  if (auto read = compact::read_into(r, *std::get_if<I>(&*out)); !read) {
    out = std::unexpected(std::move(read.error()));
  } else if (auto end = r.finish(); !end) {
    out = std::unexpected(std::move(end.error()));
  }
  return out;
}

template <std::size_t... I>
constexpr std::array<Decoded (*)(compact::Reader&), sizeof...(I)> decoders(std::index_sequence<I...>) {
  return {&decode_as<I>...};
}

}  // namespace

compact::Result<ServerMessage> decode_server_message(std::span<const std::uint8_t> payload) {
  static constexpr auto table = decoders(std::make_index_sequence<std::variant_size_v<ServerMessage>>{});
  compact::Reader r(payload);
  auto index = r.variant(static_cast<std::uint32_t>(table.size()));
  if (!index) return std::unexpected(std::move(index.error()));
  return table[*index](r);
}

}  // namespace vossik_core::proto
