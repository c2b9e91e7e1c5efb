// The console's listener and connections. Everything here runs on the network runtime; each
// connection is a coroutine on a strand of its own, and the listener shares its strand with
// the task that closes it when the stop flag goes up. Failures come back as error codes,
// never as exceptions.
#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/execution.hpp>
#include <asio/io_context.hpp>
#include <asio/query.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/log.hpp"
#include "core/text.hpp"
#include "server/rcon.hpp"
#include "server/rcon/log_target.hpp"
#include "server/transport/endpoint/shared.hpp"

namespace vossik_server::rcon {

RconError RconError::not_loopback(const config::SocketAddr& addr) {
  return RconError(Kind::NotLoopback, {}, addr.to_string());
}

std::string RconError::message() const {
  switch (kind_) {
    case Kind::NotLoopback:
      return fmt::format(
          "RCON must bind a loopback address, not {}. Tunnel over SSH for remote access; this protocol has no "
          "transport encryption.",
          addr_);
    case Kind::Io: return code_.message();
    case Kind::LineTooLong: return "RCON line too long";
  }
  return {};
}

namespace {

constexpr auto STOP_POLL = std::chrono::milliseconds(100);
// How long the listener waits after an accept that failed for want of descriptors or memory,
// or for a peer that gave up, before it accepts again.
constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(100);

using asio::ip::tcp;
using Ended = std::expected<void, RconError>;

std::string peer_text(const tcp::endpoint& peer) { return config::SocketAddr{peer.address(), peer.port()}.to_string(); }

// The read side of a connection: one fixed buffer of MAX_LINE bytes, from which lines are
// handed out in place. A line never takes more memory than the buffer.
class LineReader {
 public:
  // The next line with its line feed (or the last bytes before the peer closed, without
  // one); none once the peer has closed and nothing is left; LineTooLong when MAX_LINE bytes
  // hold no line feed before the last. The text stays valid until the next call.
  asio::awaitable<std::expected<std::optional<std::string_view>, RconError>> next(tcp::socket& socket) {
    for (;;) {
      const std::string_view pending(buffer_.data() + begin_, end_ - begin_);
      if (const auto lf = pending.find('\n'); lf != std::string_view::npos) {
        if (lf + 1 >= MAX_LINE) co_return std::unexpected(RconError::line_too_long());
        begin_ += lf + 1;
        co_return pending.substr(0, lf + 1);
      }
      if (pending.size() >= MAX_LINE) co_return std::unexpected(RconError::line_too_long());
      if (closed_) {
        begin_ = end_;
        if (pending.empty()) co_return std::nullopt;
        co_return pending;
      }
      if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, pending.size());
        end_ = pending.size();
        begin_ = 0;
      }
      std::error_code ec;
      const std::size_t n = co_await socket.async_read_some(asio::buffer(buffer_.data() + end_, MAX_LINE - end_),
                                                            asio::redirect_error(asio::use_awaitable, ec));
      end_ += n;
      if (ec == asio::error::eof) {
        closed_ = true;
      } else if (ec) {
        co_return std::unexpected(RconError::io(ec));
      }
    }
  }

 private:
  std::array<char, MAX_LINE> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool closed_ = false;
};

asio::awaitable<Ended> send(tcp::socket& socket, std::string_view text) {
  const std::string framed = frame(text);
  std::error_code ec;
  co_await asio::async_write(socket, asio::buffer(framed), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(RconError::io(ec));
  co_return Ended{};
}

asio::awaitable<Ended> converse(tcp::socket& socket, const RconContext& context) {
  if (auto sent = co_await send(socket, BANNER); !sent) co_return sent;
  LineReader reader;
  bool authenticated = false;
  std::string line;
  for (;;) {
    auto got = co_await reader.next(socket);
    if (!got) co_return std::unexpected(got.error());
    if (!*got) co_return Ended{};
    line = vossik_core::text::lossy_utf8(**got);
    const std::string_view trimmed = vossik_core::text::trim(line);
    if (trimmed.empty()) continue;
    if (!authenticated) {
      auto outcome = authenticate(trimmed, context.token);
      if (!outcome.authenticated && trimmed.starts_with("auth ")) {
        vossik_core::log::warn(TARGET, "RCON authentication failed");
      }
      if (auto sent = co_await send(socket, outcome.reply.text); !sent) co_return sent;
      if (!outcome.authenticated) co_return Ended{};
      authenticated = true;
      continue;
    }
    const Reply reply = co_await execute(context, trimmed);
    if (auto sent = co_await send(socket, reply.text); !sent) co_return sent;
    if (reply.close) co_return Ended{};
  }
}

// A connection task: the session, and its WARN line when it fails.
asio::awaitable<void> connection(tcp::socket socket, tcp::endpoint peer, std::shared_ptr<const RconContext> context) {
  auto ended = co_await session(std::move(socket), std::move(context));
  if (!ended) {
    vossik_core::log::warn(TARGET, fmt::format("RCON session ended: {}", ended.error().message()),
                           {{"peer", peer_text(peer)}});
  }
}

// The listening socket, and whether its accept loop has returned: the stop watch then ends at
// its next poll. Both are used on the listener's strand only.
struct Listening {
  explicit Listening(const asio::any_io_executor& ex) : acceptor(ex) {}
  tcp::acceptor acceptor;
  bool ended = false;
};

// Accept errors that pass: the process or the system ran out of descriptors or buffers for
// a moment, or a peer gave up before it was accepted.
bool passes(const std::error_code& ec) {
  if (ec.category() != std::system_category() && ec.category() != asio::error::get_system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED: return true;
    default: return false;
  }
}

}  // namespace

asio::awaitable<void> wait_for_stop(const transport::endpoint::Shared& shared, const bool& ended) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::error_code ignored;
  while (!ended && !shared.control()->stop.load()) {
    timer.expires_after(STOP_POLL);
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

asio::awaitable<Ended> session(tcp::socket socket, std::shared_ptr<const RconContext> context) {
  auto ended = co_await converse(socket, *context);
  // However it ended, the peer sees the end of the stream after the last reply.
  std::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
  co_return ended;
}

asio::awaitable<Ended> serve(config::SocketAddr addr, std::shared_ptr<const RconContext> context, Bound bound) {
  if (!config::is_loopback(addr.ip)) co_return std::unexpected(RconError::not_loopback(addr));
  const auto ex = co_await asio::this_coro::executor;
  // Connections get strands of their own on the same io_context (the network runtime).
  auto& io = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
  auto state = std::make_shared<Listening>(ex);
  auto& acceptor = state->acceptor;
  const tcp::endpoint endpoint = addr.tcp();
  std::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return std::unexpected(RconError::io(ec));
  vossik_core::log::info(TARGET, "RCON listening on loopback", {{"addr", addr.to_string()}});
  if (bound) bound(acceptor.local_endpoint(ec));

  // The stop watch closes the listening socket, which ends the pending accept. It shares the
  // listener's strand and ends by itself once the accept loop has returned: no cancellation
  // handler is installed and cleared on every poll while the process may be out of
  // descriptors.
  asio::co_spawn(
      ex,
      [state, shared = context->shared]() -> asio::awaitable<void> {
        co_await wait_for_stop(*shared, state->ended);
        std::error_code ignored;
        state->acceptor.close(ignored);
      },
      asio::detached);

  // A run of accepts that failed in passing is logged once, when it starts.
  bool failing = false;
  asio::steady_timer retry(ex);
  for (;;) {
    tcp::socket socket(asio::make_strand(io));
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!acceptor.is_open()) co_return Ended{};  // closed by the stop watch
      if (passes(ec)) {
        if (!failing) {
          vossik_core::log::warn(TARGET,
                                 fmt::format("RCON could not accept a connection: {}; trying again", ec.message()));
          failing = true;
        }
        retry.expires_after(ACCEPT_PAUSE);
        std::error_code ignored;
        co_await retry.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        continue;
      }
      state->ended = true;
      co_return std::unexpected(RconError::io(ec));
    }
    failing = false;
    std::error_code peer_ec;
    const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
    if (peer_ec) continue;  // gone before it could be looked at
    if (!config::is_loopback(peer.address())) {
      vossik_core::log::warn(TARGET, "refused a non-loopback RCON connection", {{"peer", peer_text(peer)}});
      socket.close(peer_ec);
      continue;
    }
    const auto strand = socket.get_executor();
    asio::co_spawn(strand, connection(std::move(socket), peer, context), asio::detached);
  }
}

}  // namespace vossik_server::rcon
