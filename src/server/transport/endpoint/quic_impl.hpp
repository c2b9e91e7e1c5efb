// The QUIC connection and endpoint behind the transport handles: one UDP socket read and
// written in batches on the endpoint's strand, each connection's transport state, its one
// bidirectional stream and its queue of unacknowledged data. Everything here runs on the
// endpoint's strand (a connection's strand is the endpoint's), but for `ConnImpl::offer`,
// which writers call from any thread. The endpoint owns the connections; a connection holds
// a plain pointer back to the endpoint until the endpoint forgets it.
//
// The members are defined by topic: quic_datagrams.cpp (the socket: datagrams in and out,
// the connections' wake-ups, shutdown), quic_connection.cpp (a connection's set-up, the
// transport's callbacks, its closing and its timers) and quic_stream.cpp (reads, the write
// path and the walk of the send queue that builds packets).
#pragma once

#include "server/sync/completion.hpp"
#include "server/sync/queue.hpp"
#include "server/transport/endpoint.hpp"

#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace vossik_server::transport::endpoint::detail {

inline constexpr std::string_view kTarget = "vossik_server::transport::endpoint";
inline constexpr std::size_t kCidLen = 16;
inline constexpr std::size_t kMaxDatagram = 1500;
inline constexpr std::size_t kRecvBuffer = 65536;
inline constexpr std::size_t kBatch = 64;
inline constexpr int kSocketBuffer = 4 * 1024 * 1024;
inline constexpr ngtcp2_duration kMaxClosingPeriod = 2 * NGTCP2_SECONDS;
// Written but unacknowledged bytes beyond which a writer waits: one frame of the largest size.
// A client that reads slowly holds its own writer back at this point, so what the server keeps
// for it stays at this plus the one write that crossed it.
inline constexpr std::uint64_t kSendHighWater = 1024 * 1024;
// Frames smaller than this are copied into a shared block of the send queue instead of being
// queued one buffer each, so that a packet is built from a few buffers however small the frames.
inline constexpr std::size_t kCoalesceBelow = 4096;
inline constexpr std::size_t kBlockSize = 32 * 1024;
// At shutdown a closed connection is held this long at most to answer with its close again.
inline constexpr ngtcp2_duration kShutdownClosingPeriod = 200 * NGTCP2_MILLISECONDS;
inline constexpr std::uint64_t kUnlimitedData = (std::uint64_t{1} << 62) - 1;
// Loopback and LAN players are the common case; the estimate adapts after the first sample.
inline constexpr ngtcp2_duration kInitialRtt = 50 * NGTCP2_MILLISECONDS;
// The endpoint's wake-up is moved later only when its earliest deadline moved at least this
// much further off; a smaller move leaves it to wake a little early and find nothing due.
inline constexpr ngtcp2_duration kRearmLater = 5 * NGTCP2_MILLISECONDS;
// How late a transport deadline may be met. A connection with data waiting to leave is woken
// at most a quarter of the time its deadline was set ahead, and never more than this, late;
// one with nothing to send (its deadline a loss or keep-alive timer, an acknowledgement owed,
// or the pacing gap after its last packet, which holds back nothing) up to this much late.
// A loss timer is nearly always cleared by the acknowledgement it waits for, and one wake-up
// serves together every deadline that fell due before it.
inline constexpr ngtcp2_duration kWakeSlack = 5 * NGTCP2_MILLISECONDS;
inline constexpr ngtcp2_tstamp kNoWake = UINT64_MAX;

inline constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:%SERVER_PRECEDENCE:NORMAL:-VERS-ALL:+VERS-TLS1.3:"
    "-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1";

inline ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

inline void random_bytes(std::uint8_t* out, std::size_t len) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, out, len) != 0) {
    // gnutls_rnd only fails when the system random source is gone.
    std::abort();
  }
}

inline std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return {reinterpret_cast<const char*>(data), len};
}

using ReadResult = std::expected<std::size_t, std::error_code>;
using VoidResult = std::expected<void, std::error_code>;

class EndpointImpl;

class ConnImpl : public std::enable_shared_from_this<ConnImpl> {
 public:
  ConnImpl(EndpointImpl* ep, asio::strand<asio::any_io_executor> strand, asio::ip::udp::endpoint remote)
      : ep_(ep), strand_(std::move(strand)), timer_(strand_), remote_(std::move(remote)) {}
  ~ConnImpl();

  bool init(const ngtcp2_pkt_hd& hd, const asio::ip::udp::endpoint& local);
  void on_datagram(const std::uint8_t* data, std::size_t len, const asio::ip::udp::endpoint& from);
  void write_pkts();
  void close_app(std::uint64_t code, std::string_view reason);
  // Ends a closing or draining period within `most` from now.
  void hold_period(ngtcp2_duration most);

  // User operations, run on the strand.
  void start_read(std::span<std::uint8_t> out, sync::Completion<ReadResult> done);
  void abort_read();
  void start_write(std::vector<std::vector<std::uint8_t>> buffers, sync::Completion<VoidResult> done);
  // A write nobody waits for (see offer).
  void queue_write(std::vector<std::vector<std::uint8_t>> buffers);
  // Called by a writer on any thread before it hands `bytes` over. True when the write need
  // not wait for its outcome: the stream took writes a moment ago and, with these bytes, the
  // data not yet acknowledged stays within the high water. Such a write is queued without a
  // completion; should the stream stop taking writes before it runs, it is dropped and the
  // next write reports the error.
  bool offer(std::uint64_t bytes);
  // Bytes writers have handed over so far, the bytes the client's application has certainly
  // read (as its flow-control window tells), and that window's size; readable from any thread.
  [[nodiscard]] std::uint64_t written() const { return offered_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t taken() const { return taken_shared_.load(std::memory_order_acquire); }
  [[nodiscard]] std::uint64_t peer_window() const { return peer_window_shared_.load(std::memory_order_acquire); }
  void start_finish(sync::Completion<VoidResult> done);
  void start_accept_bi(sync::Completion<VoidResult> done);
  void start_wait_closed(sync::Completion<CloseInfo> done);

  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }
  const asio::ip::udp::endpoint& remote() const { return remote_; }
  const std::vector<std::string>& cids() const { return cids_; }

 private:
  friend class EndpointImpl;
  static ConnImpl* self(void* user_data) { return static_cast<ConnImpl*>(user_data); }

  // ngtcp2 callbacks.
  static int on_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t, const uint8_t* data, size_t len,
                                 void* ud, void*);
  static int on_stream_open(ngtcp2_conn*, int64_t sid, void* ud);
  static int on_stream_close(ngtcp2_conn*, uint32_t, int64_t sid, uint64_t, void* ud, void*);
  static int on_stream_reset(ngtcp2_conn*, int64_t sid, uint64_t, uint64_t, void* ud, void*);
  static int on_stream_stop_sending(ngtcp2_conn*, int64_t sid, uint64_t, void* ud, void*);
  static int on_acked(ngtcp2_conn*, int64_t sid, uint64_t offset, uint64_t len, void* ud, void*);
  static int on_extend_max_stream_data(ngtcp2_conn*, int64_t sid, uint64_t, void* ud, void*);
  static int on_handshake_completed(ngtcp2_conn*, void* ud);
  static int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud);
  static int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud);
  static void on_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*);
  static int alpn_hook(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*);

  void arm_timer();
  void on_timer();
  void heard_from_peer(ngtcp2_tstamp ts);
  void drop_idle();
  void fail_transport(int liberr);
  void enter_period(std::error_code why, bool closing);
  void remove();
  void finish_ops(std::error_code ec);
  void wake_reader();
  void wake_writers();
  // Moves the cursor to the buffer that holds the first unsent byte.
  void advance_cursor();
  [[nodiscard]] std::uint64_t unacked() const { return queued_ - acked_; }
  // Writes are refused from now on: the connection ended, or the stream's send side is done.
  void refuse_writes() { writes_refused_.store(true, std::memory_order_release); }
  // Queues the buffers unless writes are refused.
  bool enqueue(std::vector<std::vector<std::uint8_t>>& buffers);

  EndpointImpl* ep_;  // null once the endpoint forgot this connection
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;  // the closing or draining period
  asio::ip::udp::endpoint remote_;
  asio::ip::udp::endpoint local_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  ngtcp2_path_storage ps_{};
  std::vector<std::string> cids_;
  // When this connection's transport timers fall due, and by when the endpoint must wake it
  // for them (kNoWake: never).
  ngtcp2_tstamp wake_at_ = kNoWake;
  ngtcp2_tstamp wake_by_ = kNoWake;
  // When the connection is dropped unless the peer is heard from again. The transport's own
  // idle timer also restarts on the server's first packet after each one received (the
  // keep-alive, for a silent client), which would hold a vanished client for up to a
  // keep-alive interval longer. Any datagram the transport read without an error counts,
  // even one it discarded unread; the transport's own timer still bounds such a peer.
  ngtcp2_tstamp idle_deadline_ = UINT64_MAX;

  bool handshake_done_ = false;
  bool announced_ = false;
  bool ended_ = false;  // no more stream operations; closing, draining or gone
  bool removed_ = false;
  std::error_code end_reason_;
  ngtcp2_tstamp period_ends_ = UINT64_MAX;  // when the closing or draining period ends
  CloseInfo close_info_;
  std::vector<std::uint8_t> close_packet_;  // repeated during the closing period

  // The stream.
  std::int64_t sid_ = -1;
  std::deque<std::vector<std::uint8_t>> recv_;
  std::size_t recv_front_ = 0;  // bytes already read from recv_.front()
  bool recv_fin_ = false;
  bool stream_reset_ = false;
  bool send_stopped_ = false;
  std::optional<std::pair<std::span<std::uint8_t>, sync::Completion<ReadResult>>> pending_read_;
  bool read_aborted_ = false;  // no reads any more

  // Unacknowledged data, oldest first. A buffer only ever grows within its capacity (small
  // frames are appended to the last one), so the bytes the transport was handed never move.
  std::deque<std::vector<std::uint8_t>> send_;
  std::uint64_t send_base_ = 0;  // stream offset of send_.front()[0]
  // The buffer holding the first unsent byte (the last buffer once everything is sent) and
  // its stream offset: building a packet starts there, not at the front of the queue.
  std::size_t cursor_ = 0;
  std::uint64_t cursor_base_ = 0;
  std::uint64_t queued_ = 0;  // stream offset after the last queued byte
  std::uint64_t sent_ = 0;    // bytes handed to the transport
  std::uint64_t acked_ = 0;
  bool fin_wanted_ = false;
  bool fin_sent_ = false;
  bool blocked_ = false;
  std::deque<sync::Completion<VoidResult>> pending_writes_;
  // What writers on other threads may read without the strand: whether writes are refused,
  // the bytes writers handed over, and the acknowledged offset.
  std::atomic<bool> writes_refused_{false};
  std::atomic<std::uint64_t> offered_{0};
  std::atomic<std::uint64_t> acked_shared_{0};
  // The client's window on the stream (its initial limit) and what it has read, as the limit
  // it announced since tells: a client announces a new limit only after reading part of its
  // window, so this lags the client's reading by up to that part.
  std::atomic<std::uint64_t> peer_window_shared_{0};
  std::atomic<std::uint64_t> taken_shared_{0};
  std::vector<sync::Completion<VoidResult>> pending_finish_;
  std::vector<sync::Completion<VoidResult>> pending_accept_;
  std::vector<sync::Completion<CloseInfo>> pending_closed_;
};

class EndpointImpl : public std::enable_shared_from_this<EndpointImpl> {
 public:
  EndpointImpl(asio::any_io_executor ex, ServerConfig cfg)
      : strand_(asio::make_strand(ex)), socket_(strand_), wake_timer_(strand_), cfg_(std::move(cfg)),
        accepted_(MAX_PENDING_CONNECTIONS) {
    random_bytes(reset_secret_.data(), reset_secret_.size());
  }

  void start() { start_receive(); }

  void register_cid(const std::string& key, const std::shared_ptr<ConnImpl>& conn) { by_cid_[key] = conn; }
  void unregister_cid(const std::string& key) { by_cid_.erase(key); }

  // A slot for one outgoing datagram of at most kMaxDatagram bytes.
  std::span<std::uint8_t> out_slot() { return out_[out_n_].data; }
  void commit_out(std::size_t len, const asio::ip::udp::endpoint& to) {
    auto& p = out_[out_n_];
    p.len = len;
    p.to = to;
    if (++out_n_ == kBatch) flush();
  }
  void send_now(std::span<const std::uint8_t> bytes, const asio::ip::udp::endpoint& to) {
    auto slot = out_slot();
    const std::size_t n = std::min(bytes.size(), slot.size());
    std::memcpy(slot.data(), bytes.data(), n);
    commit_out(n, to);
  }
  void flush();
  // Sends the queued datagrams once the handlers queued by now have run: the connections
  // that write in the same moment (their turns share the grid points) go out together in one
  // system call.
  void flush_soon();

  void forget(ConnImpl* conn);
  // Wakes `conn` (on_timer) once `at` has passed and no later than `by`, or never with
  // kNoWake, in place of an earlier request.
  void schedule_wake(ConnImpl& conn, ngtcp2_tstamp at, ngtcp2_tstamp by);
  void announce(const std::shared_ptr<ConnImpl>& conn);
  void close_all(std::uint64_t code, std::string reason);
  void wait_idle(sync::Completion<> done);

  const ServerConfig& config() const { return cfg_; }
  const std::array<std::uint8_t, 32>& reset_secret() const { return reset_secret_; }
  asio::ip::udp::socket& socket() { return socket_; }
  // The address the socket was bound to, found once at bind: only the strand touches the
  // socket afterwards, and closing it must not race with a reader on another thread.
  const asio::ip::udp::endpoint& local() const { return local_; }
  void set_local(const asio::ip::udp::endpoint& local) { local_ = local; }
  asio::strand<asio::any_io_executor>& strand() { return strand_; }
  sync::BoundedQueue<Connection>& accepted() { return accepted_; }
  std::size_t count() const { return conn_count_.load(); }

 private:
  // Only the first `len` bytes, written before the packet is committed, are ever sent.
  struct OutPacket {
    std::array<std::uint8_t, kMaxDatagram> data;
    std::size_t len = 0;
    asio::ip::udp::endpoint to;
  };
  // Only what a receive wrote (the datagram and the sender's address) is ever read. Both
  // batches are left unset: zeroing them would touch 4 MiB at every bind and keep it resident.
  struct InPacket {
    std::array<std::uint8_t, kRecvBuffer> data;
    sockaddr_storage from;
  };

  void start_receive();
  void on_readable();
  void on_datagram(const std::uint8_t* data, std::size_t len, const asio::ip::udp::endpoint& from);
  void maybe_idle();
  void arm_wake();
  void on_wake();

  asio::strand<asio::any_io_executor> strand_;
  asio::ip::udp::socket socket_;
  // The connections' transport deadlines, earliest first, and the times by which each must be
  // served, behind one timer set for the first of those: a connection that moves its deadline
  // (every send and every acknowledgement does) costs no timer operation unless the first of
  // all moves, and a wake-up serves every deadline that has passed.
  std::set<std::pair<ngtcp2_tstamp, ConnImpl*>> wakes_;
  std::set<std::pair<ngtcp2_tstamp, ConnImpl*>> wake_bys_;
  asio::steady_timer wake_timer_;
  ngtcp2_tstamp wake_armed_ = kNoWake;
  // While a batch of datagrams or wake-ups is handled the timer is set once, at its end.
  bool wake_deferred_ = false;
  asio::ip::udp::endpoint local_;
  ServerConfig cfg_;
  std::array<std::uint8_t, 32> reset_secret_{};
  std::unordered_map<std::string, std::shared_ptr<ConnImpl>> by_cid_;
  std::unordered_set<std::shared_ptr<ConnImpl>> conns_;
  std::atomic<std::size_t> conn_count_{0};
  sync::BoundedQueue<Connection> accepted_;
  bool closing_ = false;
  std::uint64_t close_code_ = 0;
  std::string close_reason_;
  std::vector<sync::Completion<>> idle_waiters_;
  std::unique_ptr<OutPacket[]> out_ = std::make_unique_for_overwrite<OutPacket[]>(kBatch);
  std::size_t out_n_ = 0;
  bool flush_posted_ = false;
  std::unique_ptr<InPacket[]> in_ = std::make_unique_for_overwrite<InPacket[]>(kBatch);

  friend class ConnImpl;
};

}  // namespace vossik_server::transport::endpoint::detail
