/*
 * Implements the endpoint handles by handing each operation to the endpoint's strand, where
 * detail::ConnImpl and detail::EndpointImpl do the QUIC work. An awaitable operation builds an
 * initiation that dispatches a start_* call carrying the coroutine's handler wrapped in
 * sync::Completion, then awaits the result through asio::use_awaitable; calls such as close and
 * abort_reading only dispatch and return. Each lambda captures its own shared_ptr copy, keeping
 * the implementation alive until the strand has run the work. Also defines the transport error
 * category and builds the GnuTLS credentials from the server certificate.
 */
#include "server/transport/endpoint.hpp"

#include "server/sync/completion.hpp"
#include "server/transport/endpoint/quic_impl.hpp"

#include <asio/dispatch.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gnutls/gnutls.h>

#include <memory>

namespace vossik_server::transport::endpoint {

namespace {

// Gives each TransportErrc its text; a value outside the enum falls through to the generic
// message.
class TransportCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "vossik-transport"; }
  std::string message(int ev) const override {
    switch (static_cast<TransportErrc>(ev)) {
      case TransportErrc::closed_locally: return "connection closed by the server";
      case TransportErrc::closed_by_peer: return "connection closed by the peer";
      case TransportErrc::timed_out: return "connection timed out";
      case TransportErrc::stream_reset: return "stream reset by the peer";
      case TransportErrc::transport_error: return "transport error";
      case TransportErrc::no_stream: return "connection ended before its stream was opened";
    }
    return "unknown transport error";
  }
};

}  // namespace

const std::error_category& transport_category() {
  // One function-local instance, so every error_code made from TransportErrc refers to the same
  // category object, which is what category comparison checks.
  static const TransportCategory c;
  return c;
}
// Found by argument-dependent lookup together with the is_error_code_enum specialization, so a
// TransportErrc converts to std::error_code directly.
std::error_code make_error_code(TransportErrc e) { return {static_cast<int>(e), transport_category()}; }

EndpointError EndpointError::bind(std::string addr, std::error_code ec) {
  EndpointError e(Kind::Bind, std::move(addr));
  // The system's message for ec becomes the cause; message() itself names only the address.
  e.set_cause(std::make_shared<const vossik_core::MessageError>(ec.message()));
  return e;
}
EndpointError EndpointError::tls(std::string tls_error) {
  EndpointError e(Kind::Tls, {});
  e.set_cause(std::make_shared<const vossik_core::MessageError>(std::move(tls_error)));
  return e;
}
std::string EndpointError::message() const {
  // Any kind other than Bind is Tls, which carries no address.
  if (kind_ == Kind::Bind) return fmt::format("could not bind {}", addr_);
  return "could not configure TLS from the server certificate";
}

std::expected<ServerConfig, EndpointError> server_config(cert::ServerCert cert) {
  // An empty chain is refused before any GnuTLS call; otherwise only chain[0] is loaded, with the
  // key, as DER.
  if (cert.chain.empty()) return std::unexpected(EndpointError::tls("the certificate chain is empty"));
  gnutls_certificate_credentials_t raw = nullptr;
  if (int rc = gnutls_certificate_allocate_credentials(&raw); rc != 0) {
    return std::unexpected(EndpointError::tls(gnutls_strerror(rc)));
  }
  // From here the credentials are owned by the shared_ptr, so the failure return below frees them.
  std::shared_ptr<gnutls_certificate_credentials_st> creds(raw, gnutls_certificate_free_credentials);
  const gnutls_datum_t crt{cert.chain[0].data(), static_cast<unsigned>(cert.chain[0].size())};
  const gnutls_datum_t key{cert.key.data(), static_cast<unsigned>(cert.key.size())};
  // Checks that the key is usable and belongs to the certificate.
  if (int rc = gnutls_certificate_set_x509_key_mem2(raw, &crt, &key, GNUTLS_X509_FMT_DER, nullptr, 0); rc < 0) {
    return std::unexpected(EndpointError::tls(gnutls_strerror(rc)));
  }
  // The idle timeout and keep-alive interval keep their defaults, MAX_IDLE_TIMEOUT_MS and
  // KEEP_ALIVE_INTERVAL_MS.
  ServerConfig cfg;
  cfg.credentials = std::move(creds);
  return cfg;
}

// ---------------------------------------------------------------------------------------
// Handles

// g++ 12 may destroy a temporary of a full-expression that holds co_await twice, so the
// initiations below are named locals and nothing with a destructor is built inside the
// co_await expressions.
namespace {

// Turns an initiation into an awaitable whose result is the argument of Sig, if it has one; init
// is moved from, so each caller passes a named local made for this one call.
template <class Sig, class Init>
auto initiate_on(Init& init) {
  return asio::async_initiate<decltype(asio::use_awaitable), Sig>(std::move(init), asio::use_awaitable);
}

}  // namespace

asio::awaitable<std::expected<std::size_t, std::error_code>> Stream::read_some(std::span<std::uint8_t> out) {
  auto c = conn_;
  // out is captured as a span, so the caller's buffer must stay valid until the read completes;
  // the awaiting coroutine stays suspended meanwhile.
  auto init = [c, out](auto handler) {
    asio::dispatch(c->strand(), [c, out, done = sync::Completion<detail::ReadResult>(std::move(handler))]() mutable {
      c->start_read(out, std::move(done));
    });
  };
  auto op = initiate_on<void(detail::ReadResult)>(init);
  auto r = co_await std::move(op);
  co_return r;
}

asio::awaitable<std::expected<void, std::error_code>> Stream::write_all(std::span<const std::uint8_t> data) {
  std::vector<std::vector<std::uint8_t>> buffers;
  // The bytes are copied into an owned buffer because write_buffers may return before the strand
  // has queued them.
  buffers.emplace_back(data.begin(), data.end());
  auto op = write_buffers(std::move(buffers));
  auto r = co_await std::move(op);
  co_return r;
}

// These three read the connection's counters directly, without going through the strand.
std::uint64_t Stream::written() const { return conn_->written(); }
std::uint64_t Stream::taken() const { return conn_->taken(); }
std::uint64_t Stream::window() const { return conn_->peer_window(); }

asio::awaitable<std::expected<void, std::error_code>> Stream::write_owned(std::vector<std::uint8_t> data) {
  std::vector<std::vector<std::uint8_t>> buffers;
  buffers.push_back(std::move(data));
  auto op = write_buffers(std::move(buffers));
  auto r = co_await std::move(op);
  co_return r;
}

asio::awaitable<std::expected<void, std::error_code>> Stream::write_buffers(
    std::vector<std::vector<std::uint8_t>> buffers) {
  auto c = conn_;
  std::uint64_t bytes = 0;
  // The total over all buffers is what is offered: buffers of 100 and 28 bytes are offered as 128.
  for (const auto& b : buffers) bytes += b.size();
  if (c->offer(bytes)) {
    // Nothing to wait for: the strand queues the buffers in the order of the writes.
    asio::dispatch(c->strand(), [c, buffers = std::move(buffers)]() mutable { c->queue_write(std::move(buffers)); });
    co_return detail::VoidResult{};
  }
  // The initiation may be moved before it runs; the buffers travel with it, never copied.
  auto init = [c, buffers = std::move(buffers)](auto handler) mutable {
    asio::dispatch(c->strand(), [c, buffers = std::move(buffers),
                                 done = sync::Completion<detail::VoidResult>(std::move(handler))]() mutable {
      c->start_write(std::move(buffers), std::move(done));
    });
  };
  auto op = initiate_on<void(detail::VoidResult)>(init);
  auto r = co_await std::move(op);
  co_return r;
}

asio::awaitable<std::expected<void, std::error_code>> Stream::finish() {
  auto c = conn_;
  auto init = [c](auto handler) {
    asio::dispatch(c->strand(), [c, done = sync::Completion<detail::VoidResult>(std::move(handler))]() mutable {
      c->start_finish(std::move(done));
    });
  };
  auto op = initiate_on<void(detail::VoidResult)>(init);
  auto r = co_await std::move(op);
  co_return r;
}

void Stream::abort_reading() {
  auto c = conn_;
  // The abort reaches the connection only when the strand runs it; this call returns at once.
  asio::dispatch(c->strand(), [c] { c->abort_read(); });
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, frame::FrameError>> Stream::read_frame() {
  auto op = frame::read(*this);
  auto r = co_await std::move(op);
  co_return r;
}

asio::awaitable<std::expected<void, frame::FrameError>> Stream::write_frame(std::span<const std::uint8_t> payload) {
  auto op = frame::write(*this, payload);
  auto r = co_await std::move(op);
  co_return r;
}

std::string address_text(const asio::ip::udp::endpoint& addr) {
  if (addr.address().is_v6()) return fmt::format("[{}]:{}", addr.address().to_string(), addr.port());
  return fmt::format("{}:{}", addr.address().to_string(), addr.port());
}

asio::ip::udp::endpoint Connection::remote_endpoint() const { return conn_->remote(); }

asio::awaitable<std::expected<Stream, std::error_code>> Connection::accept_bi() {
  auto c = conn_;
  auto init = [c](auto handler) {
    asio::dispatch(c->strand(), [c, done = sync::Completion<detail::VoidResult>(std::move(handler))]() mutable {
      c->start_accept_bi(std::move(done));
    });
  };
  auto op = initiate_on<void(detail::VoidResult)>(init);
  auto r = co_await std::move(op);
  // On success the Stream shares this connection's ConnImpl, so it stays usable after this
  // Connection handle is gone.
  if (!r) co_return std::unexpected(r.error());
  co_return Stream(c);
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  auto c = conn_;
  // The reason is copied into a std::string because the caller's string_view may be gone by the
  // time the strand runs.
  asio::dispatch(c->strand(), [c, code, text = std::string(reason)] { c->close_app(code, text); });
}

asio::awaitable<CloseInfo> Connection::closed() {
  auto c = conn_;
  auto init = [c](auto handler) {
    asio::dispatch(c->strand(), [c, done = sync::Completion<CloseInfo>(std::move(handler))]() mutable {
      c->start_wait_closed(std::move(done));
    });
  };
  auto op = initiate_on<void(CloseInfo)>(init);
  auto r = co_await std::move(op);
  co_return r;
}

std::expected<Endpoint, EndpointError> Endpoint::bind(asio::any_io_executor executor,
                                                      const asio::ip::udp::endpoint& addr, cert::ServerCert cert) {
  // The certificate is checked before any socket is opened, so a TLS error never leaves a bound
  // socket behind.
  auto cfg = server_config(std::move(cert));
  if (!cfg) return std::unexpected(std::move(cfg.error()));
  auto impl = std::make_shared<detail::EndpointImpl>(std::move(executor), std::move(*cfg));
  const auto addr_text = address_text(addr);
  asio::error_code ec;
  // Each step runs only when every earlier one succeeded, so ec holds the first failure, which is
  // reported with the address text.
  impl->socket().open(addr.protocol(), ec);
  if (!ec) impl->socket().bind(addr, ec);
  if (!ec) impl->socket().non_blocking(true, ec);
  // The recorded address carries the port the system chose when addr asked for port 0.
  if (!ec) impl->set_local(impl->socket().local_endpoint(ec));
  if (!ec) {
    // Many clients' bursts meet in this one socket: ask for deep buffers (the system may
    // grant less; a refusal is not an error).
    asio::error_code ignored;
    impl->socket().set_option(asio::socket_base::receive_buffer_size(detail::kSocketBuffer), ignored);
    impl->socket().set_option(asio::socket_base::send_buffer_size(detail::kSocketBuffer), ignored);
  }
  // On failure impl, its only owner, is dropped here, before start() was ever dispatched.
  if (ec) return std::unexpected(EndpointError::bind(addr_text, ec));
  // Receiving begins on the strand; the returned Endpoint shares impl with that queued work.
  asio::dispatch(impl->strand(), [impl] { impl->start(); });
  return Endpoint(std::move(impl));
}

asio::ip::udp::endpoint Endpoint::local_endpoint() const { return impl_->local(); }

asio::awaitable<std::optional<Connection>> Endpoint::accept() {
  auto impl = impl_;
  auto op = impl->accepted().pop();
  auto r = co_await std::move(op);
  co_return r;
}

void Endpoint::close(std::uint64_t code, std::string_view reason) {
  auto impl = impl_;
  // reason is copied for the same reason as in Connection::close.
  asio::dispatch(impl->strand(), [impl, code, text = std::string(reason)] { impl->close_all(code, text); });
}

asio::awaitable<void> Endpoint::wait_idle() {
  auto impl = impl_;
  auto init = [impl](auto handler) {
    // Completion<> matches the void() signature: the wait carries no result.
    asio::dispatch(impl->strand(), [impl, done = sync::Completion<>(std::move(handler))]() mutable {
      impl->wait_idle(std::move(done));
    });
  };
  auto op = initiate_on<void()>(init);
  co_await std::move(op);
}

std::size_t Endpoint::connection_count() const { return impl_->count(); }

}  // namespace vossik_server::transport::endpoint
