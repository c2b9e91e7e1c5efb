// The QUIC endpoint: one UDP socket, TLS 1.3 with the server certificate, the application
// protocol "vossik/1", and per connection the single bidirectional stream that carries
// frames. Everything that touches a connection's QUIC state runs on the endpoint's strand;
// the handles below can be used from any coroutine on any thread. Completions resume the
// awaiting coroutine through its own executor: spawn coroutines on a strand of their own
// (sync::Runtime::task_executor) when the runtime has several workers.
#pragma once

#include "core/error.hpp"
#include "server/cert.hpp"
#include "server/transport/frame.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

struct gnutls_certificate_credentials_st;

namespace vossik_server::transport::endpoint {

inline constexpr std::string_view ALPN = "vossik/1";
inline constexpr std::uint64_t MAX_IDLE_TIMEOUT_MS = 30'000;
inline constexpr std::uint64_t KEEP_ALIVE_INTERVAL_MS = 10'000;
inline constexpr std::uint64_t STREAM_RECEIVE_WINDOW = 1'250'000;
inline constexpr std::uint64_t MAX_CONCURRENT_STREAMS = 100;
inline constexpr std::size_t MAX_PENDING_CONNECTIONS = 65'536;

class EndpointError : public vossik_core::ErrorWithSource {
 public:
  enum class Kind { Bind, Tls };
  static EndpointError bind(std::string addr, std::error_code ec);
  static EndpointError tls(std::string tls_error);
  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::string message() const override;

 private:
  EndpointError(Kind kind, std::string addr) : kind_(kind), addr_(std::move(addr)) {}
  Kind kind_;
  std::string addr_;
};

// How a connection or its stream ended, as seen by the operations that were waiting on it.
enum class TransportErrc {
  closed_locally = 1,  // this side closed the connection
  closed_by_peer,      // the peer closed the connection
  timed_out,           // nothing was heard from the peer for the idle timeout
  stream_reset,        // the peer reset or stopped its stream
  transport_error,     // the transport failed
  no_stream,           // the connection ended before the client opened its stream
};
const std::error_category& transport_category();
std::error_code make_error_code(TransportErrc e);

// TLS credentials and transport settings, made from the server certificate.
struct ServerConfig {
  std::shared_ptr<gnutls_certificate_credentials_st> credentials;
  std::uint64_t max_idle_timeout_ms = MAX_IDLE_TIMEOUT_MS;
  std::uint64_t keep_alive_interval_ms = KEEP_ALIVE_INTERVAL_MS;
};

std::expected<ServerConfig, EndpointError> server_config(cert::ServerCert cert);

// A socket address as text: "127.0.0.1:4000", "[::1]:4000".
[[nodiscard]] std::string address_text(const asio::ip::udp::endpoint& addr);

namespace detail {
class EndpointImpl;
class ConnImpl;
}  // namespace detail

// How the peer closed a connection (or why it ended otherwise).
struct CloseInfo {
  std::error_code error;
  std::uint64_t code = 0;  // application or transport error code, when closed by a peer
  std::string reason;
};

// The connection's single bidirectional stream.
class Stream {
 public:
  // Some received bytes; 0 once the peer has finished its side of the stream. Reading is
  // what opens the peer's flow-control window again.
  asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(std::span<std::uint8_t> out);
  // Queues all of `data`; waits while too much written data is not yet acknowledged.
  asio::awaitable<std::expected<void, std::error_code>> write_all(std::span<const std::uint8_t> data);
  // As write_all, taking the buffer over instead of copying it.
  asio::awaitable<std::expected<void, std::error_code>> write_owned(std::vector<std::uint8_t> data);
  // As write_all of the buffers one after another, taking them over and handing them to the
  // transport at once, so that their packets leave together.
  asio::awaitable<std::expected<void, std::error_code>> write_buffers(std::vector<std::vector<std::uint8_t>> buffers);
  // Finishes the send side and waits, without a time limit, until the peer has received
  // everything written (or the stream or connection ends).
  asio::awaitable<std::expected<void, std::error_code>> finish();
  // Ends a pending read and every later one with operation_aborted.
  void abort_reading();
  // The bytes written so far; the bytes of them the client's application has taken, as far
  // as its flow control tells (never more than it read); and the client's stream window,
  // which a client opens again only as it reads (0 until the stream opened).
  [[nodiscard]] std::uint64_t written() const;
  [[nodiscard]] std::uint64_t taken() const;
  [[nodiscard]] std::uint64_t window() const;

  asio::awaitable<std::expected<std::vector<std::uint8_t>, frame::FrameError>> read_frame();
  asio::awaitable<std::expected<void, frame::FrameError>> write_frame(std::span<const std::uint8_t> payload);

 private:
  friend class Connection;
  explicit Stream(std::shared_ptr<detail::ConnImpl> conn) : conn_(std::move(conn)) {}
  std::shared_ptr<detail::ConnImpl> conn_;
};

// A connection whose handshake completed. Copies refer to the same connection.
class Connection {
 public:
  [[nodiscard]] asio::ip::udp::endpoint remote_endpoint() const;
  // The first bidirectional stream the client opens; later streams are ignored.
  asio::awaitable<std::expected<Stream, std::error_code>> accept_bi();
  // Closes the connection with an application error code and reason. Data not yet
  // acknowledged is abandoned (finish the stream first to deliver it).
  void close(std::uint64_t code, std::string_view reason);
  // Waits until the connection has ended, however it ended.
  asio::awaitable<CloseInfo> closed();

 private:
  friend class detail::ConnImpl;
  friend class detail::EndpointImpl;
  explicit Connection(std::shared_ptr<detail::ConnImpl> conn) : conn_(std::move(conn)) {}
  std::shared_ptr<detail::ConnImpl> conn_;
};

// The endpoint in the server role. Copies refer to the same socket and connections.
class Endpoint {
 public:
  // Binds `addr` and starts receiving on `executor`. Connections are handed out by accept().
  static std::expected<Endpoint, EndpointError> bind(asio::any_io_executor executor,
                                                     const asio::ip::udp::endpoint& addr, cert::ServerCert cert);

  // The address the socket was bound to (with the port the system chose for port 0); the
  // same before and after close().
  [[nodiscard]] asio::ip::udp::endpoint local_endpoint() const;
  // The next connection whose handshake completed; nothing once the endpoint is closed.
  asio::awaitable<std::optional<Connection>> accept();
  // Closes every connection with `code` and `reason` and refuses new ones.
  void close(std::uint64_t code, std::string_view reason);
  // Waits until no connection is left (those closing included).
  asio::awaitable<void> wait_idle();
  [[nodiscard]] std::size_t connection_count() const;

 private:
  explicit Endpoint(std::shared_ptr<detail::EndpointImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<detail::EndpointImpl> impl_;
};

}  // namespace vossik_server::transport::endpoint

template <>
struct std::is_error_code_enum<vossik_server::transport::endpoint::TransportErrc> : std::true_type {};
