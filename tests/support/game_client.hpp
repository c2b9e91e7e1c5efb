// The test client's message layer over QuicClient: an Ed25519 key held with libsodium, client
// messages written and server messages read as frames, and the login, join and chat steps a
// player's client takes. Runs on the QuicClient's single-threaded executor.
#pragma once

#include "core/proto/client.hpp"
#include "core/proto/server.hpp"
#include "core/test_support/ed25519_keys.hpp"
#include "support/quic_client.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vossik_test {

class GameClient {
 public:
  GameClient(std::shared_ptr<QuicClient> quic, std::uint8_t key_seed)
      : quic_(std::move(quic)), key_(vossik_core::test_support::TestKey::from_seed(key_seed)) {}
  GameClient(std::shared_ptr<QuicClient> quic, vossik_core::test_support::TestKey key)
      : quic_(std::move(quic)), key_(key) {}

  [[nodiscard]] QuicClient& quic() { return *quic_; }
  [[nodiscard]] vossik_core::identity::PlayerUuid uuid() const { return key_.uuid(); }
  [[nodiscard]] const vossik_core::test_support::TestKey& key() const { return key_; }

  // Handshake and stream.
  asio::awaitable<bool> open();
  asio::awaitable<bool> send(const vossik_core::proto::ClientMessage& message);
  // The next server message; none once the stream or the connection ended.
  asio::awaitable<std::optional<vossik_core::proto::ServerMessage>> next();
  // The next message of one kind, skipping others; none when the stream ends first.
  template <class M>
  asio::awaitable<std::optional<M>> next_of() {
    for (;;) {
      auto m = co_await next();
      if (!m) co_return std::nullopt;
      if (auto* found = std::get_if<M>(&*m)) co_return std::move(*found);
    }
  }
  // Hello with `version`, then the signed answer to the challenge; false when the server
  // answered otherwise (its message is kept in `refusal`). The name is taken by value: the
  // coroutine runs after a caller's temporary is gone.
  asio::awaitable<bool> login(std::string name, std::uint32_t version = vossik_core::proto::PROTOCOL_VERSION);
  // JoinWorld; answers the messages up to and including the first ViewContents after Welcome.
  asio::awaitable<std::vector<vossik_core::proto::ServerMessage>> join();
  // open, login as `name`, then join: join's messages, none when any step failed.
  asio::awaitable<std::vector<vossik_core::proto::ServerMessage>> enter(std::string name);

  std::optional<vossik_core::proto::ServerMessage> refusal;

 private:
  std::shared_ptr<QuicClient> quic_;
  vossik_core::test_support::TestKey key_;
};

}  // namespace vossik_test
