// An in-memory connection for tests of the connection task: the server's end behaves like the
// QUIC connection and its one stream (accept, read, write with back-pressure, finish, close),
// and the test drives the client's end directly. Single-threaded: everything runs on one
// io_context.
#pragma once

#include "core/proto/client.hpp"
#include "core/proto/server.hpp"
#include "server/sync/completion.hpp"
#include "server/transport/frame.hpp"

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace vossik_server::transport::endpoint::memory {

using ReadResult = std::expected<std::size_t, std::error_code>;
using VoidResult = std::expected<void, std::error_code>;

// Shared state of both ends. Stream and Connection hold it by shared_ptr and park their
// completions in it. The client-side methods change it and then call wake_reader or wake_writers
// to finish whatever can now finish.
struct Link {
  // Client to server.
  std::vector<std::uint8_t> inbound;
  // Index of the first inbound byte not yet given to the server; inbound never shrinks.
  std::size_t inbound_read = 0;
  bool inbound_finished = false;
  // The one outstanding read: the buffer to fill and its completion.
  std::optional<std::pair<std::span<std::uint8_t>, sync::Completion<ReadResult>>> pending_read;
  // Set by abort_reading and never cleared: every later read fails with operation_canceled.
  bool read_aborted = false;
  // Server to client; writes wait while more than `window` bytes are unread by the client.
  std::vector<std::uint8_t> outbound;
  // Bytes the client has consumed through take(). The unread amount is outbound.size() minus this.
  std::size_t outbound_read = 0;
  // Large enough that writes never wait unless a test lowers it.
  std::size_t window = std::size_t{1} << 30;
  std::deque<sync::Completion<VoidResult>> pending_writes;
  bool outbound_finished = false;
  std::deque<sync::Completion<VoidResult>> pending_finish;
  bool acknowledge = true;  // a finish completes once the client has read everything
  // The connection.
  bool stream_open = false;
  std::optional<sync::Completion<std::expected<void, std::error_code>>> pending_accept;
  bool closed = false;
  // Set only by Connection::close; a close by the client leaves 0 and an empty reason.
  std::uint64_t close_code = 0;
  std::string close_reason;
  // Counts reads that reached the link; reads refused after abort_reading are not counted.
  std::size_t reads_started = 0;

  // Example: with 10 inbound bytes, 4 already read and a 16-byte buffer, n is 6 and the read
  // completes with 6. With nothing left it keeps waiting, unless inbound is finished (it completes
  // with 0) or the link is closed (connection_aborted). Buffered bytes are still delivered after a
  // close.
  void wake_reader() {
    if (!pending_read) return;
    auto& [out, done] = *pending_read;
    const std::size_t n = std::min(out.size(), inbound.size() - inbound_read);
    if (n > 0) {
      std::copy_n(inbound.begin() + static_cast<std::ptrdiff_t>(inbound_read), n, out.begin());
      inbound_read += n;
    } else if (!inbound_finished && !closed) {
      return;
    }
    // pending_read is cleared before completing, so the link never holds a read that has already
    // completed.
    auto d = std::move(done);
    pending_read.reset();
    if (n == 0 && closed && !inbound_finished) {
      d.complete(std::unexpected(std::make_error_code(std::errc::connection_aborted)));
    } else {
      d.complete(ReadResult(n));
    }
  }
  // Each write has already appended its bytes and waits only until the unread amount is within the
  // window. Example: window 100, 150 written and 40 read leaves 110 unread, so the write waits;
  // once take reads 20 more, 90 remain and it completes. On close, writes and finishes all
  // complete with connection_aborted.
  void wake_writers() {
    while (!pending_writes.empty() && (closed || outbound.size() - outbound_read <= window)) {
      auto d = std::move(pending_writes.front());
      pending_writes.pop_front();
      if (closed) {
        d.complete(std::unexpected(std::make_error_code(std::errc::connection_aborted)));
      } else {
        d.complete(VoidResult{});
      }
    }
    // A finish completes on close, or once acknowledge is set and the client has read every byte;
    // clearing acknowledge holds finishes until close.
    if (outbound_finished && (closed || (acknowledge && outbound_read == outbound.size()))) {
      for (auto& d : pending_finish) {
        if (closed) {
          d.complete(std::unexpected(std::make_error_code(std::errc::connection_aborted)));
        } else {
          d.complete(VoidResult{});
        }
      }
      pending_finish.clear();
    }
  }

  // ---- the client's end
  void open_stream() {
    // Also completes an accept parked while the stream was not yet open.
    stream_open = true;
    if (pending_accept) {
      auto d = std::move(*pending_accept);
      pending_accept.reset();
      d.complete(std::expected<void, std::error_code>{});
    }
  }
  void send_bytes(std::span<const std::uint8_t> bytes) {
    inbound.insert(inbound.end(), bytes.begin(), bytes.end());
    wake_reader();
  }
  // Frames one message the way the server reads it: a 4-byte length prefix, then the payload. They
  // are sent separately, so a pending read can complete on the prefix alone.
  void send(const vossik_core::proto::ClientMessage& message) {
    const auto payload = vossik_core::proto::encode_client_message(message);
    const auto prefix = frame::encode_length(static_cast<std::uint32_t>(payload.size()));
    send_bytes(prefix);
    send_bytes(payload);
  }
  // From now on, a read with nothing left completes with 0 instead of waiting.
  void finish_inbound() {
    inbound_finished = true;
    wake_reader();
  }
  // Every complete server message not yet taken, in order.
  std::vector<vossik_core::proto::ServerMessage> take() {
    // A frame is consumed only once its prefix and whole payload are present. A frame that fails
    // to decode is still consumed, but dropped. wake_writers then runs because reading shrinks the
    // unread amount.
    std::vector<vossik_core::proto::ServerMessage> out;
    for (;;) {
      const std::size_t left = outbound.size() - outbound_read;
      if (left < 4) break;
      const std::span<const std::uint8_t, 4> prefix(outbound.data() + outbound_read, 4);
      const std::size_t length = frame::decode_length(prefix);
      if (left < 4 + length) break;
      auto m = vossik_core::proto::decode_server_message(
          std::span<const std::uint8_t>(outbound.data() + outbound_read + 4, length));
      outbound_read += 4 + length;
      if (m) out.push_back(std::move(*m));
    }
    wake_writers();
    return out;
  }
  // Used by both ends. It fails a pending read that has no buffered bytes left, every pending
  // write and finish, and a parked accept.
  void close_by_client() {
    closed = true;
    wake_reader();
    wake_writers();
    if (pending_accept) {
      auto d = std::move(*pending_accept);
      pending_accept.reset();
      d.complete(std::unexpected(std::make_error_code(std::errc::connection_aborted)));
    }
  }
};

class Stream {
 public:
  explicit Stream(std::shared_ptr<Link> link) : link_(std::move(link)) {}

  // Fails at once after abort_reading; otherwise parks the read and lets wake_reader complete it
  // immediately if data or end of input is already there.
  asio::awaitable<ReadResult> read_some(std::span<std::uint8_t> out) {
    auto link = link_;
    auto init = [link, out](auto handler) {
      sync::Completion<ReadResult> done(std::move(handler));
      if (link->read_aborted) {
        done.complete(std::unexpected(std::make_error_code(std::errc::operation_canceled)));
        return;
      }
      ++link->reads_started;
      link->pending_read.emplace(out, std::move(done));
      link->wake_reader();
    };
    auto op =
        asio::async_initiate<decltype(asio::use_awaitable), void(ReadResult)>(std::move(init), asio::use_awaitable);
    co_return co_await std::move(op);
  }
  // Refused once the link is closed or finished. The bytes are appended before the wait, so the
  // client can take them while the write is still held back by the window.
  asio::awaitable<VoidResult> write_all(std::span<const std::uint8_t> data) {
    auto link = link_;
    if (link->closed || link->outbound_finished) {
      co_return std::unexpected(std::make_error_code(std::errc::connection_aborted));
    }
    link->outbound.insert(link->outbound.end(), data.begin(), data.end());
    auto init = [link](auto handler) {
      link->pending_writes.emplace_back(std::move(handler));
      link->wake_writers();
    };
    auto op =
        asio::async_initiate<decltype(asio::use_awaitable), void(VoidResult)>(std::move(init), asio::use_awaitable);
    co_return co_await std::move(op);
  }
  // Marks outbound finished, so any later write_all is refused; completion follows wake_writers'
  // finish rule.
  asio::awaitable<VoidResult> finish() {
    auto link = link_;
    auto init = [link](auto handler) {
      link->outbound_finished = true;
      link->pending_finish.emplace_back(std::move(handler));
      link->wake_writers();
    };
    auto op =
        asio::async_initiate<decltype(asio::use_awaitable), void(VoidResult)>(std::move(init), asio::use_awaitable);
    co_return co_await std::move(op);
  }
  // What the client was sent in all, what it has read of it, and its window.
  [[nodiscard]] std::uint64_t written() const { return link_->outbound.size(); }
  [[nodiscard]] std::uint64_t taken() const { return link_->outbound_read; }
  [[nodiscard]] std::uint64_t window() const { return link_->window; }
  // Cancels a parked read now and every read after it.
  void abort_reading() {
    link_->read_aborted = true;
    if (link_->pending_read) {
      auto d = std::move(link_->pending_read->second);
      link_->pending_read.reset();
      d.complete(std::unexpected(std::make_error_code(std::errc::operation_canceled)));
    }
  }

 private:
  std::shared_ptr<Link> link_;
};

class Connection {
 public:
  explicit Connection(std::shared_ptr<Link> link) : link_(std::move(link)) {}

  // Completes at once if the client opened the stream, fails if the link is closed, and otherwise
  // parks until open_stream or a close. Every successful accept returns a Stream over the same
  // link.
  asio::awaitable<std::expected<Stream, std::error_code>> accept_bi() {
    auto link = link_;
    auto init = [link](auto handler) {
      sync::Completion<std::expected<void, std::error_code>> done(std::move(handler));
      if (link->stream_open) {
        done.complete({});
      } else if (link->closed) {
        done.complete(std::unexpected(std::make_error_code(std::errc::connection_aborted)));
      } else {
        link->pending_accept.emplace(std::move(done));
      }
    };
    auto op = asio::async_initiate<decltype(asio::use_awaitable), void(std::expected<void, std::error_code>)>(
        std::move(init), asio::use_awaitable);
    auto r = co_await std::move(op);
    if (!r) co_return std::unexpected(r.error());
    co_return Stream(link);
  }
  // Records the code and reason, then takes the client-close path. A second close is ignored, so
  // the first code stays.
  void close(std::uint64_t code, std::string_view reason) {
    if (link_->closed) return;
    link_->close_code = code;
    link_->close_reason = std::string(reason);
    link_->close_by_client();
  }
  [[nodiscard]] std::string remote() const { return "memory"; }

 private:
  std::shared_ptr<Link> link_;
};

}  // namespace vossik_server::transport::endpoint::memory
