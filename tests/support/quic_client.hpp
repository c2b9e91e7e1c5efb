// A QUIC test client on ngtcp2 and GnuTLS: connects to the server over loopback, checks the
// server certificate's fingerprint, opens the one bidirectional stream and exchanges frames.
// It runs on the executor of an io_context that one thread runs: everything that touches the
// connection happens on that thread. Its operations may be called from any thread; called
// from another, a plain call waits for the client's thread to do it, and an awaited one
// completes through the awaiting coroutine's own executor.
#pragma once

#include "server/cert.hpp"
#include "server/transport/frame.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace vossik_test {

struct ClientOptions {
  // Application protocols offered; empty offers none.
  std::vector<std::string> alpn{"vossik/1"};
  // The fingerprint the server's certificate must have; none accepts any certificate.
  std::optional<vossik_server::cert::Fingerprint> fingerprint;
  // The idle timeout this client advertises (0: none, leaving the server's).
  std::uint64_t idle_timeout_ms = 0;
  // Receive window per stream and per connection, opened again as the client reads.
  std::uint64_t stream_window = 4 * 1024 * 1024;
  // The most the application reads a second, as over a slow link (0: no limit). The window
  // opens again only as it reads, so the server can send no faster for long.
  std::uint64_t read_rate = 0;
};

// How the connection ended, as the client saw it.
struct ClientClose {
  enum class Kind { Open, PeerTransport, PeerApplication, IdleTimeout, LocalFailure, LocalClose };
  Kind kind = Kind::Open;
  std::uint64_t code = 0;
  std::string reason;
  std::string detail;  // local failures: what failed
};

class QuicClient : public std::enable_shared_from_this<QuicClient> {
 public:
  // Starts the handshake; await handshake() for its outcome.
  static std::shared_ptr<QuicClient> start(asio::any_io_executor ex, asio::ip::udp::endpoint server,
                                           ClientOptions options = {});
  ~QuicClient();

  // Completes once the handshake finished, or with how the connection ended instead.
  asio::awaitable<std::expected<void, ClientClose>> handshake();
  // Opens the bidirectional stream (the first one the client opens).
  std::expected<void, ClientClose> open_stream();
  // Opens one more bidirectional stream and sends `data` on it (the server ignores it).
  void send_on_extra_stream(std::span<const std::uint8_t> data);

  asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(std::span<std::uint8_t> out);
  asio::awaitable<std::expected<void, std::error_code>> write_all(std::span<const std::uint8_t> data);
  asio::awaitable<std::expected<std::vector<std::uint8_t>, vossik_server::transport::frame::FrameError>> read_frame();
  asio::awaitable<std::expected<void, vossik_server::transport::frame::FrameError>> write_frame(
      std::span<const std::uint8_t> payload);

  // Ends the main stream after what was written, as a client that has nothing more to say.
  void finish_stream();
  // Waits until the connection has ended and says how.
  asio::awaitable<ClientClose> closed();
  // Stops sending and receiving anything at all, like a client that vanished.
  void go_silent();
  void close(std::uint64_t code, std::string_view reason);

  [[nodiscard]] std::optional<vossik_server::cert::Fingerprint> peer_fingerprint() const;
  [[nodiscard]] std::string negotiated_alpn() const;
  // Bytes of the main stream the transport has sent so far (flow control allowing).
  [[nodiscard]] std::uint64_t stream_bytes_sent() const;
  // Bytes of the main stream written but not yet acknowledged by the server.
  [[nodiscard]] std::uint64_t queued_bytes() const;
  [[nodiscard]] bool is_closed() const;
  // When this client last handed a datagram to its socket.
  [[nodiscard]] std::chrono::steady_clock::time_point last_sent() const;

  struct Impl;

 private:
  QuicClient(asio::any_io_executor ex, asio::ip::udp::endpoint server, ClientOptions options);
  // Waits until the read rate allows a read, and answers how many bytes it may take.
  asio::awaitable<std::size_t> pace_read(std::size_t wanted);
  asio::awaitable<std::expected<std::size_t, std::error_code>> read_unpaced(std::span<std::uint8_t> out);

  std::unique_ptr<Impl> impl_;
  std::uint64_t read_rate_ = 0;
  double read_tokens_ = 0;  // bytes the rate allows now
  std::chrono::steady_clock::time_point read_refilled_{};
  std::optional<vossik_server::cert::Fingerprint> peer_fingerprint_;
  std::string alpn_;
  ClientClose close_;
  friend struct Impl;
};

}  // namespace vossik_test
