#include "core/proto/server.hpp"

namespace vossik_core::proto {

void encode(compact::Writer& w, const ServerMessage& message) { compact::put(w, message); }

std::vector<std::uint8_t> encode_server_message(const ServerMessage& message) {
  return compact::encode_to_vector(message);
}

compact::Result<ServerMessage> decode_server_message(std::span<const std::uint8_t> payload) {
  compact::Reader r(payload);
  compact::Result<ServerMessage> out{std::in_place};
  if (auto read = compact::read_into(r, *out); !read) {
    out = std::unexpected(std::move(read.error()));
  } else if (auto end = r.finish(); !end) {
    out = std::unexpected(std::move(end.error()));
  }
  return out;
}

}  // namespace vossik_core::proto
