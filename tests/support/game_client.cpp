// g++ 12 may destroy a temporary twice when its full-expression holds co_await: nothing with a
// destructor is built inside a co_await expression here.
#include "support/game_client.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vossik_test {

namespace proto = vossik_core::proto;

// Waits for the QUIC handshake, then opens the stream that send and next use; false when either
// step fails.
asio::awaitable<bool> GameClient::open() {
  auto shaking = quic_->handshake();
  auto shaken = co_await std::move(shaking);
  if (!shaken) co_return false;
  co_return quic_->open_stream().has_value();
}

// Encodes the message and writes it as one frame; true only when the frame layer reports success.
asio::awaitable<bool> GameClient::send(const proto::ClientMessage& message) {
  const auto payload = proto::encode_client_message(message);
  auto writing = quic_->write_frame(payload);
  auto written = co_await std::move(writing);
  co_return written.has_value();
}

// A failed read and a payload that does not decode both give none, so a caller cannot tell a
// closed stream from a malformed message.
asio::awaitable<std::optional<proto::ServerMessage>> GameClient::next() {
  auto reading = quic_->read_frame();
  auto payload = co_await std::move(reading);
  if (!payload) co_return std::nullopt;
  auto message = proto::decode_server_message(*payload);
  if (!message) co_return std::nullopt;
  co_return std::move(*message);
}

asio::awaitable<bool> GameClient::login(std::string name, std::uint32_t version) {
  const proto::ClientMessage hello = proto::client::Hello{version, key_.pk, name};
  auto sending = send(hello);
  if (!(co_await std::move(sending))) co_return false;
  auto first = next();
  auto server_hello = co_await std::move(first);
  // The server must answer ServerHello and then AuthChallenge, in that order; anything else, or
  // none when the stream ended, is kept in refusal.
  if (!server_hello || !std::holds_alternative<proto::server::ServerHello>(*server_hello)) {
    refusal = std::move(server_hello);
    co_return false;
  }
  auto second = next();
  auto challenge = co_await std::move(second);
  if (!challenge || !std::holds_alternative<proto::server::AuthChallenge>(*challenge)) {
    refusal = std::move(challenge);
    co_return false;
  }
  // References into the two messages, which live until the coroutine returns.
  const auto& server_id = std::get<proto::server::ServerHello>(*server_hello).server_id;
  const auto& bytes = std::get<proto::server::AuthChallenge>(*challenge).challenge;
  std::vector<std::uint8_t> message;
  // The signed message is this tag, the challenge bytes, the server id and the version; the server
  // must build the same bytes to verify the signature.
  const std::string_view tag = "vossik:auth-challenge:v1";
  message.insert(message.end(), tag.begin(), tag.end());
  message.insert(message.end(), bytes.begin(), bytes.end());
  message.insert(message.end(), server_id.begin(), server_id.end());
  // The version goes least significant byte first: version 3 appends 03 00 00 00.
  for (int i = 0; i < 4; ++i) message.push_back(static_cast<std::uint8_t>(version >> (8 * i)));
  const proto::ClientMessage answer = proto::client::AuthResponse{proto::Signature{key_.sign(message)}};
  auto answering = send(answer);
  co_return co_await std::move(answering);
}

// Each step runs only after the previous one succeeded; an empty vector can also mean join
// received nothing.
asio::awaitable<std::vector<proto::ServerMessage>> GameClient::enter(std::string name) {
  auto opening = open();
  if (!(co_await std::move(opening))) co_return std::vector<proto::ServerMessage>{};
  auto logging_in = login(std::move(name));
  if (!(co_await std::move(logging_in))) co_return std::vector<proto::ServerMessage>{};
  auto joining = join();
  auto joined = co_await std::move(joining);
  co_return joined;
}

asio::awaitable<std::vector<proto::ServerMessage>> GameClient::join() {
  std::vector<proto::ServerMessage> out;
  const proto::ClientMessage join_world = proto::client::JoinWorld{};
  auto sending = send(join_world);
  // A failed JoinWorld send gives the empty list.
  if (!(co_await std::move(sending))) co_return out;
  bool welcomed = false;
  for (;;) {
    auto reading = next();
    auto m = co_await std::move(reading);
    if (!m) co_return out;
    // Welcome itself is kept, and every message after it up to the first ViewContents.
    if (std::holds_alternative<proto::server::Welcome>(*m)) welcomed = true;
    if (!welcomed) continue;  // the rest of the login content
    const bool last = std::holds_alternative<proto::server::ViewContents>(*m);
    out.push_back(std::move(*m));
    // ViewContents ends the list; if the stream ends first, what was gathered so far is returned.
    if (last) co_return out;
  }
}

}  // namespace vossik_test
