#include "core/proto/server.hpp"

#include "core/inlining.hpp"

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
[[VOSSIK_FLATTEN]] std::vector<std::uint8_t> encode_as(const ServerMessage& message, std::size_t head) {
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

}  // namespace vossik_core::proto
