#include "core/proto/server.hpp"

namespace vossik_core::proto {

void encode(compact::Writer& w, const ServerMessage& message) { compact::put(w, message); }

std::vector<std::uint8_t> encode_server_message(const ServerMessage& message) {
  compact::Writer w;
  encode(w, message);
  return std::move(w).take();
}

compact::Result<ServerMessage> decode_server_message(std::span<const std::uint8_t> payload) {
  compact::Reader r(payload);
  auto message = VOSSIK_TRY(compact::get<ServerMessage>(r));
  VOSSIK_TRY_VOID(r.finish());
  return message;
}

}  // namespace vossik_core::proto
