#include "core/proto/server.hpp"

#include <array>
#include <utility>

namespace vossik_core::proto {

void encode(compact::Writer& w, const ServerMessage& message) { compact::put(w, message); }

namespace {

// Each message kind is encoded and decoded by a function of its own, with the whole of its
// field code inlined into it (flatten), rather than by one function that dispatches on the
// kind at every nested variant and calls a function per field.

// Message kind I after `head` zero bytes: its variant index, then its fields.
template <std::size_t I>
[[gnu::flatten]] std::vector<std::uint8_t> encode_as(const ServerMessage& message, std::size_t head) {
  return compact::encode_all_to_vector_after(head, static_cast<std::uint32_t>(I), *std::get_if<I>(&message));
}

template <std::size_t... I>
constexpr std::array<std::vector<std::uint8_t> (*)(const ServerMessage&, std::size_t), sizeof...(I)> encoders(
    std::index_sequence<I...>) {
  return {&encode_as<I>...};
}

std::vector<std::uint8_t> encode_after(const ServerMessage& message, std::size_t head) {
  static constexpr auto table = encoders(std::make_index_sequence<std::variant_size_v<ServerMessage>>{});
  if (message.valueless_by_exception()) return compact::encode_all_to_vector_after(head, message);
  return table[message.index()](message, head);
}

}  // namespace

std::vector<std::uint8_t> encode_server_message(const ServerMessage& message) { return encode_after(message, 0); }

std::vector<std::uint8_t> encode_server_message_after(const ServerMessage& message, std::size_t head) {
  return encode_after(message, head);
}

std::size_t encoded_size(const ServerMessage& message) {
  std::size_t bulk = 0;
  return compact::fields_detail::encoded_size(message, bulk);
}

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
[[gnu::flatten]] Decoded decode_as(compact::Reader& r) {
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
