#include "server/transport/endpoint.hpp"

#include "core/log.hpp"
#include "server/sync/completion.hpp"
#include "server/sync/queue.hpp"

#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace vossik_server::transport::endpoint {

namespace {

constexpr std::string_view kTarget = "vossik_server::transport::endpoint";
constexpr std::size_t kCidLen = 16;
constexpr std::size_t kMaxDatagram = 1500;
constexpr std::size_t kRecvBuffer = 65536;
constexpr std::size_t kBatch = 64;
constexpr int kSocketBuffer = 4 * 1024 * 1024;
constexpr ngtcp2_duration kMaxClosingPeriod = 2 * NGTCP2_SECONDS;
// Written but unacknowledged bytes beyond which a writer waits: one frame of the largest size.
// A client that reads slowly holds its own writer back at this point, so what the server keeps
// for it stays at this plus the one write that crossed it.
constexpr std::uint64_t kSendHighWater = 1024 * 1024;
// Frames smaller than this are copied into a shared block of the send queue instead of being
// queued one buffer each, so that a packet is built from a few buffers however small the frames.
constexpr std::size_t kCoalesceBelow = 4096;
constexpr std::size_t kBlockSize = 32 * 1024;
// At shutdown a closed connection is held this long at most to answer with its close again.
constexpr ngtcp2_duration kShutdownClosingPeriod = 200 * NGTCP2_MILLISECONDS;
constexpr std::uint64_t kUnlimitedData = (std::uint64_t{1} << 62) - 1;
// Loopback and LAN players are the common case; the estimate adapts after the first sample.
constexpr ngtcp2_duration kInitialRtt = 50 * NGTCP2_MILLISECONDS;
// The endpoint's wake-up is moved later only when its earliest deadline moved at least this
// much further off; a smaller move leaves it to wake a little early and find nothing due.
constexpr ngtcp2_duration kRearmLater = 5 * NGTCP2_MILLISECONDS;
// How late a transport deadline may be met. A connection with data waiting to leave is woken
// at most a quarter of the time its deadline was set ahead, and never more than this, late;
// one with nothing to send (its deadline a loss or keep-alive timer, an acknowledgement owed,
// or the pacing gap after its last packet, which holds back nothing) up to this much late.
// A loss timer is nearly always cleared by the acknowledgement it waits for, and one wake-up
// serves together every deadline that fell due before it.
constexpr ngtcp2_duration kWakeSlack = 5 * NGTCP2_MILLISECONDS;
constexpr ngtcp2_tstamp kNoWake = UINT64_MAX;

constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:%SERVER_PRECEDENCE:NORMAL:-VERS-ALL:+VERS-TLS1.3:"
    "-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1";

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void random_bytes(std::uint8_t* out, std::size_t len) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, out, len) != 0) {
    // gnutls_rnd only fails when the system random source is gone.
    std::abort();
  }
}

std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return {reinterpret_cast<const char*>(data), len};
}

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
  static const TransportCategory c;
  return c;
}
std::error_code make_error_code(TransportErrc e) { return {static_cast<int>(e), transport_category()}; }

EndpointError EndpointError::bind(std::string addr, std::error_code ec) {
  EndpointError e(Kind::Bind, std::move(addr));
  e.set_cause(std::make_shared<const vossik_core::MessageError>(ec.message()));
  return e;
}
EndpointError EndpointError::tls(std::string tls_error) {
  EndpointError e(Kind::Tls, {});
  e.set_cause(std::make_shared<const vossik_core::MessageError>(std::move(tls_error)));
  return e;
}
std::string EndpointError::message() const {
  if (kind_ == Kind::Bind) return fmt::format("could not bind {}", addr_);
  return "could not configure TLS from the server certificate";
}

std::expected<ServerConfig, EndpointError> server_config(cert::ServerCert cert) {
  if (cert.chain.empty()) return std::unexpected(EndpointError::tls("the certificate chain is empty"));
  gnutls_certificate_credentials_t raw = nullptr;
  if (int rc = gnutls_certificate_allocate_credentials(&raw); rc != 0) {
    return std::unexpected(EndpointError::tls(gnutls_strerror(rc)));
  }
  std::shared_ptr<gnutls_certificate_credentials_st> creds(raw, gnutls_certificate_free_credentials);
  const gnutls_datum_t crt{cert.chain[0].data(), static_cast<unsigned>(cert.chain[0].size())};
  const gnutls_datum_t key{cert.key.data(), static_cast<unsigned>(cert.key.size())};
  // Checks that the key is usable and belongs to the certificate.
  if (int rc = gnutls_certificate_set_x509_key_mem2(raw, &crt, &key, GNUTLS_X509_FMT_DER, nullptr, 0); rc < 0) {
    return std::unexpected(EndpointError::tls(gnutls_strerror(rc)));
  }
  ServerConfig cfg;
  cfg.credentials = std::move(creds);
  return cfg;
}

namespace detail {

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
  static int on_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t, const uint8_t* data,
                                 size_t len, void* ud, void*);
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
  bool ended_ = false;      // no more stream operations; closing, draining or gone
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
  std::uint64_t send_base_ = 0;                 // stream offset of send_.front()[0]
  // The buffer holding the first unsent byte (the last buffer once everything is sent) and
  // its stream offset: building a packet starts there, not at the front of the queue.
  std::size_t cursor_ = 0;
  std::uint64_t cursor_base_ = 0;
  std::uint64_t queued_ = 0;                    // stream offset after the last queued byte
  std::uint64_t sent_ = 0;                      // bytes handed to the transport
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

// ---------------------------------------------------------------------------------------
// EndpointImpl

void EndpointImpl::start_receive() {
  socket_.async_wait(asio::ip::udp::socket::wait_read,
                     asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec) {
                       if (ec) return;
                       self->on_readable();
                     }));
}

void EndpointImpl::on_readable() {
  const int fd = socket_.native_handle();
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  wake_deferred_ = true;
  for (int round = 0; round < 16; ++round) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      iov[i] = {in_[i].data.data(), in_[i].data.size()};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_name = &in_[i].from;
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) break;
    for (int i = 0; i < n; ++i) {
      const auto& m = msgs[static_cast<std::size_t>(i)];
      if (m.msg_hdr.msg_flags & MSG_TRUNC) continue;
      asio::ip::udp::endpoint from;
      std::memcpy(from.data(), &in_[static_cast<std::size_t>(i)].from, m.msg_hdr.msg_namelen);
      from.resize(m.msg_hdr.msg_namelen);
      on_datagram(in_[static_cast<std::size_t>(i)].data.data(), m.msg_len, from);
    }
    if (static_cast<std::size_t>(n) < kBatch) break;
  }
  wake_deferred_ = false;
  arm_wake();
  flush();
  if (socket_.is_open()) start_receive();
}

void EndpointImpl::on_datagram(const std::uint8_t* data, std::size_t len, const asio::ip::udp::endpoint& from) {
  // The transport's header decoder asserts on an empty datagram: anyone may send one.
  if (len == 0) return;
  ngtcp2_version_cid vc{};
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (closing_) return;
    const std::array<std::uint32_t, 1> versions{NGTCP2_PROTO_VER_V1};
    std::uint8_t unused = 0;
    random_bytes(&unused, 1);
    auto slot = out_slot();
    const auto n = ngtcp2_pkt_write_version_negotiation(slot.data(), slot.size(), unused, vc.scid, vc.scidlen,
                                                        vc.dcid, vc.dcidlen, versions.data(), versions.size());
    if (n > 0) commit_out(static_cast<std::size_t>(n), from);
    return;
  }
  if (rv != 0) return;
  if (auto it = by_cid_.find(cid_key(vc.dcid, vc.dcidlen)); it != by_cid_.end()) {
    auto conn = it->second;
    conn->on_datagram(data, len, from);
    return;
  }
  if (closing_) return;
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  auto conn = std::make_shared<ConnImpl>(this, strand_, from);
  if (!conn->init(hd, local_)) return;
  conns_.insert(conn);
  conn_count_.store(conns_.size());
  for (const auto& key : conn->cids()) by_cid_[key] = conn;
  conn->on_datagram(data, len, from);
}

void EndpointImpl::flush_soon() {
  if (out_n_ == 0 || flush_posted_) return;
  flush_posted_ = true;
  asio::post(strand_, [self = shared_from_this()] {
    self->flush_posted_ = false;
    self->flush();
  });
}

void EndpointImpl::flush() {
  if (out_n_ == 0) return;
  if (!socket_.is_open()) {
    out_n_ = 0;
    return;
  }
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  for (std::size_t i = 0; i < out_n_; ++i) {
    iov[i] = {out_[i].data.data(), out_[i].len};
    msgs[i].msg_hdr.msg_name = out_[i].to.data();
    msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(out_[i].to.size());
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  std::size_t done = 0;
  while (done < out_n_) {
    const int n = ::sendmmsg(socket_.native_handle(), msgs.data() + done, static_cast<unsigned>(out_n_ - done),
                             MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A full socket buffer or an unreachable peer: the packets are lost and the
      // transport's loss recovery sends them again.
      if (errno != EAGAIN && errno != EWOULDBLOCK) ++done;  // skip the failing datagram
      else break;
      continue;
    }
    done += static_cast<std::size_t>(n);
  }
  out_n_ = 0;
}

void EndpointImpl::announce(const std::shared_ptr<ConnImpl>& conn) {
  if (closing_ || !accepted_.try_push(Connection(conn))) {
    conn->close_app(0, "server is not accepting connections");
  }
}

void EndpointImpl::forget(ConnImpl* conn) {
  schedule_wake(*conn, kNoWake, kNoWake);
  for (const auto& key : conn->cids()) {
    auto it = by_cid_.find(key);
    if (it != by_cid_.end() && it->second.get() == conn) by_cid_.erase(it);
  }
  for (auto it = conns_.begin(); it != conns_.end(); ++it) {
    if (it->get() == conn) {
      conns_.erase(it);
      break;
    }
  }
  conn_count_.store(conns_.size());
  maybe_idle();
}

void EndpointImpl::maybe_idle() {
  if (!conns_.empty()) return;
  for (auto& w : idle_waiters_) w.complete();
  idle_waiters_.clear();
  if (closing_ && socket_.is_open()) {
    flush();
    asio::error_code ignored;
    socket_.close(ignored);
  }
}

void EndpointImpl::schedule_wake(ConnImpl& conn, ngtcp2_tstamp at, ngtcp2_tstamp by) {
  if (at == kNoWake) by = kNoWake;
  if (conn.wake_at_ == at && conn.wake_by_ == by) return;
  if (conn.wake_at_ != kNoWake) {
    wakes_.erase({conn.wake_at_, &conn});
    wake_bys_.erase({conn.wake_by_, &conn});
  }
  conn.wake_at_ = at;
  conn.wake_by_ = by;
  if (at != kNoWake) {
    wakes_.emplace(at, &conn);
    wake_bys_.emplace(by, &conn);
  }
  arm_wake();
}

void EndpointImpl::arm_wake() {
  if (wake_deferred_) return;
  if (wakes_.empty()) {
    if (wake_armed_ != kNoWake) {
      wake_armed_ = kNoWake;
      wake_timer_.cancel();
    }
    return;
  }
  const ngtcp2_tstamp first = wakes_.begin()->first;
  const ngtcp2_tstamp latest = wake_bys_.begin()->first;
  // An armed wake-up in time stays; so does one a little early, which finds nothing due and
  // looks again.
  if (wake_armed_ != kNoWake && wake_armed_ <= latest && wake_armed_ + kRearmLater > first) return;
  wake_armed_ = latest;
  const ngtcp2_tstamp now = now_ts();
  const auto wait = latest > now ? std::chrono::nanoseconds(latest - now) : std::chrono::nanoseconds(0);
  wake_timer_.expires_after(wait);
  wake_timer_.async_wait(asio::bind_executor(strand_, [weak = weak_from_this()](std::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) {
      self->wake_armed_ = kNoWake;
      self->on_wake();
    }
  }));
}

void EndpointImpl::on_wake() {
  const ngtcp2_tstamp now = now_ts();
  std::vector<std::shared_ptr<ConnImpl>> due;
  while (!wakes_.empty() && wakes_.begin()->first <= now) {
    ConnImpl* conn = wakes_.begin()->second;
    wakes_.erase(wakes_.begin());
    wake_bys_.erase({conn->wake_by_, conn});
    conn->wake_at_ = kNoWake;
    conn->wake_by_ = kNoWake;
    due.push_back(conn->shared_from_this());
  }
  wake_deferred_ = true;
  for (auto& conn : due) conn->on_timer();
  wake_deferred_ = false;
  arm_wake();
}

void EndpointImpl::close_all(std::uint64_t code, std::string reason) {
  if (!closing_) {
    closing_ = true;
    close_code_ = code;
    close_reason_ = reason;
    accepted_.close();
    // Connections handed out but never taken from the queue end with the others.
    for (auto& c : accepted_.drain()) (void)c;
  }
  std::vector<std::shared_ptr<ConnImpl>> all(conns_.begin(), conns_.end());
  for (auto& c : all) {
    c->close_app(code, reason);
    // Closes made earlier hold their own, longer periods: shutting down waits on none of them.
    c->hold_period(kShutdownClosingPeriod);
  }
  flush();
  maybe_idle();
}

void EndpointImpl::wait_idle(sync::Completion<> done) {
  if (conns_.empty()) {
    done.complete();
  } else {
    idle_waiters_.push_back(std::move(done));
  }
}

// ---------------------------------------------------------------------------------------
// ConnImpl

ConnImpl::~ConnImpl() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (session_) gnutls_deinit(session_);
}

bool ConnImpl::init(const ngtcp2_pkt_hd& hd, const asio::ip::udp::endpoint& local) {
  local_ = local;
  ngtcp2_path_storage_init(&ps_, const_cast<sockaddr*>(local_.data()), static_cast<socklen_t>(local_.size()),
                           const_cast<sockaddr*>(remote_.data()), static_cast<socklen_t>(remote_.size()), nullptr);

  ngtcp2_callbacks cb{};
  cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = on_rand;
  cb.get_new_connection_id = on_new_cid;
  cb.remove_connection_id = on_remove_cid;
  cb.recv_stream_data = on_recv_stream_data;
  cb.acked_stream_data_offset = on_acked;
  cb.stream_open = on_stream_open;
  cb.stream_close = on_stream_close;
  cb.stream_reset = on_stream_reset;
  cb.stream_stop_sending = on_stream_stop_sending;
  cb.extend_max_stream_data = on_extend_max_stream_data;
  cb.handshake_completed = on_handshake_completed;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.initial_rtt = kInitialRtt;
  // The per-stream window stays at its initial size; it moves only as the reader consumes.
  settings.max_stream_window = STREAM_RECEIVE_WINDOW;
  settings.max_window = kUnlimitedData;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = STREAM_RECEIVE_WINDOW;
  params.initial_max_stream_data_bidi_remote = STREAM_RECEIVE_WINDOW;
  params.initial_max_stream_data_uni = STREAM_RECEIVE_WINDOW;
  params.initial_max_data = kUnlimitedData;
  params.initial_max_streams_bidi = MAX_CONCURRENT_STREAMS;
  params.initial_max_streams_uni = MAX_CONCURRENT_STREAMS;
  params.max_idle_timeout = ep_->config().max_idle_timeout_ms * NGTCP2_MILLISECONDS;
  params.max_udp_payload_size = 1472;
  params.original_dcid = hd.dcid;

  ngtcp2_cid scid{};
  scid.datalen = kCidLen;
  random_bytes(scid.data, scid.datalen);
  params.stateless_reset_token_present = 1;
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, ep_->reset_secret().data(),
                                                   ep_->reset_secret().size(), &scid) != 0) {
    return false;
  }

  if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &ps_.path, hd.version, &cb, &settings, &params, nullptr,
                             this) != 0) {
    conn_ = nullptr;
    return false;
  }

  if (gnutls_init(&session_, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA) != 0) return false;
  if (gnutls_priority_set_direct(session_, kPriority, nullptr) != 0) return false;
  if (ngtcp2_crypto_gnutls_configure_server_session(session_) != 0) return false;
  conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return self(ref->user_data)->conn_; };
  conn_ref_.user_data = this;
  gnutls_session_set_ptr(session_, &conn_ref_);
  if (gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, ep_->config().credentials.get()) != 0) return false;
  gnutls_certificate_server_set_request(session_, GNUTLS_CERT_IGNORE);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(ALPN.data())),
                      static_cast<unsigned>(ALPN.size())};
  if (gnutls_alpn_set_protocols(session_, &alpn, 1, GNUTLS_ALPN_MANDATORY) != 0) return false;
  // A client that offers no protocol at all gets past the mandatory flag: refuse it here.
  gnutls_handshake_set_hook_function(session_, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, alpn_hook);
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  ngtcp2_conn_set_keep_alive_timeout(conn_, ep_->config().keep_alive_interval_ms * NGTCP2_MILLISECONDS);

  cids_.push_back(cid_key(hd.dcid.data, hd.dcid.datalen));
  cids_.push_back(cid_key(scid.data, scid.datalen));
  return true;
}

int ConnImpl::alpn_hook(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(session, &selected) != 0 || selected.size != ALPN.size() ||
      std::memcmp(selected.data, ALPN.data(), ALPN.size()) != 0) {
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  }
  return 0;
}

void ConnImpl::on_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

int ConnImpl::on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  auto* c = self(ud);
  if (!c->ep_) return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = cidlen;
  random_bytes(cid->data, cidlen);
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c->ep_->reset_secret().data(),
                                                   c->ep_->reset_secret().size(), cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  auto key = cid_key(cid->data, cid->datalen);
  c->cids_.push_back(key);
  c->ep_->register_cid(key, c->shared_from_this());
  return 0;
}

int ConnImpl::on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto* c = self(ud);
  auto key = cid_key(cid->data, cid->datalen);
  std::erase(c->cids_, key);
  if (c->ep_) c->ep_->unregister_cid(key);
  return 0;
}

int ConnImpl::on_handshake_completed(ngtcp2_conn*, void* ud) {
  self(ud)->handshake_done_ = true;
  return 0;
}

int ConnImpl::on_stream_open(ngtcp2_conn*, int64_t sid, void* ud) {
  auto* c = self(ud);
  // The frames travel on the client's first bidirectional stream, id 0, even when a later
  // stream's data arrives first.
  if (c->sid_ < 0 && sid == 0) {
    c->sid_ = sid;
    for (auto& w : c->pending_accept_) w.complete(VoidResult{});
    c->pending_accept_.clear();
  }
  return 0;
}

int ConnImpl::on_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t, const uint8_t* data,
                                  size_t len, void* ud, void*) {
  auto* c = self(ud);
  // Other streams are ignored: their data is dropped and their window never reopens.
  if (sid != c->sid_) return 0;
  if (len > 0) c->recv_.emplace_back(data, data + len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) c->recv_fin_ = true;
  c->wake_reader();
  return 0;
}

int ConnImpl::on_acked(ngtcp2_conn*, int64_t sid, uint64_t offset, uint64_t len, void* ud, void*) {
  auto* c = self(ud);
  if (sid != c->sid_) return 0;
  c->acked_ = std::max(c->acked_, offset + len);
  c->acked_shared_.store(c->acked_, std::memory_order_release);
  while (!c->send_.empty() && c->send_base_ + c->send_.front().size() <= c->acked_) {
    c->send_base_ += c->send_.front().size();
    c->send_.pop_front();
    if (c->cursor_ > 0) {
      --c->cursor_;
    } else {
      c->cursor_base_ = c->send_base_;
    }
  }
  c->wake_writers();
  return 0;
}

int ConnImpl::on_stream_close(ngtcp2_conn* conn, uint32_t, int64_t sid, uint64_t, void* ud, void*) {
  auto* c = self(ud);
  if (!ngtcp2_conn_is_local_stream(conn, sid)) {
    if (sid & 0x2) {
      ngtcp2_conn_extend_max_streams_uni(conn, 1);
    } else {
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    }
  }
  if (sid != c->sid_) return 0;
  if (!c->recv_fin_) c->stream_reset_ = true;
  if (c->acked_ < c->queued_ || (c->fin_wanted_ && !c->fin_sent_)) {
    c->send_stopped_ = true;
    c->refuse_writes();
  }
  c->wake_reader();
  c->wake_writers();
  return 0;
}

int ConnImpl::on_stream_reset(ngtcp2_conn*, int64_t sid, uint64_t, uint64_t, void* ud, void*) {
  auto* c = self(ud);
  if (sid == c->sid_) {
    c->stream_reset_ = true;
    c->wake_reader();
  }
  return 0;
}

int ConnImpl::on_stream_stop_sending(ngtcp2_conn*, int64_t sid, uint64_t, void* ud, void*) {
  auto* c = self(ud);
  if (sid == c->sid_) {
    c->send_stopped_ = true;
    c->refuse_writes();
    c->wake_writers();
  }
  return 0;
}

int ConnImpl::on_extend_max_stream_data(ngtcp2_conn*, int64_t sid, uint64_t, void* ud, void*) {
  auto* c = self(ud);
  if (sid == c->sid_) c->blocked_ = false;
  return 0;
}

void ConnImpl::on_datagram(const std::uint8_t* data, std::size_t len, const asio::ip::udp::endpoint& from) {
  auto keep = shared_from_this();
  if (removed_) return;
  if (!close_packet_.empty()) {
    // Closing period: every packet is answered with the same close.
    if (ep_) ep_->send_now(close_packet_, remote_);
    return;
  }
  if (ngtcp2_conn_is_in_draining_period(conn_)) return;
  ngtcp2_path path{};
  path.local = ps_.path.local;
  path.remote.addr = const_cast<sockaddr*>(from.data());
  path.remote.addrlen = static_cast<socklen_t>(from.size());
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = now_ts();
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, ts);
  if (rv != 0) {
    if (rv == NGTCP2_ERR_DRAINING) {
      ngtcp2_connection_close_error ccerr{};
      ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
      close_info_.code = ccerr.error_code;
      close_info_.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
      enter_period(make_error_code(TransportErrc::closed_by_peer), false);
    } else if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_RETRY) {
      end_reason_ = make_error_code(TransportErrc::transport_error);
      remove();
    } else {
      fail_transport(rv);
    }
    return;
  }
  heard_from_peer(ts);
  if (handshake_done_ && !announced_) {
    announced_ = true;
    if (ep_) ep_->announce(shared_from_this());
    if (removed_ || !close_packet_.empty()) return;
  }
  write_pkts();
}

void ConnImpl::fail_transport(int liberr) {
  ngtcp2_connection_close_error ccerr{};
  if (liberr == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  }
  if (handshake_done_) {
    vossik_core::log::debug(kTarget, "connection failed", {{"error", ngtcp2_strerror(liberr)}});
  } else {
    vossik_core::log::debug(kTarget, fmt::format("handshake failed: {}", ngtcp2_strerror(liberr)),
                            {{"remote", address_text(remote_)}});
  }
  std::array<std::uint8_t, kMaxDatagram> buf{};
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &ccerr, now_ts());
  if (n > 0) {
    close_packet_.assign(buf.begin(), buf.begin() + n);
    if (ep_) {
      ep_->send_now(close_packet_, remote_);
      ep_->flush();
    }
    enter_period(make_error_code(TransportErrc::transport_error), true);
  } else {
    end_reason_ = make_error_code(TransportErrc::transport_error);
    remove();
  }
}

void ConnImpl::close_app(std::uint64_t code, std::string_view reason) {
  if (removed_ || ended_) return;
  ngtcp2_connection_close_error ccerr{};
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  std::array<std::uint8_t, kMaxDatagram> buf{};
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &ccerr, now_ts());
  close_info_.code = code;
  close_info_.reason = std::string(reason);
  if (n > 0) {
    close_packet_.assign(buf.begin(), buf.begin() + n);
    if (ep_) {
      ep_->send_now(close_packet_, remote_);
      ep_->flush();
    }
    enter_period(make_error_code(TransportErrc::closed_locally), true);
  } else {
    end_reason_ = make_error_code(TransportErrc::closed_locally);
    remove();
  }
}

void ConnImpl::enter_period(std::error_code why, bool /*closing*/) {
  ended_ = true;
  refuse_writes();
  end_reason_ = why;
  finish_ops(why);
  // Closing or draining lasts three probe timeouts, then the connection is forgotten. A
  // busy server's round-trip estimate can grow to seconds; the period is capped so that
  // shutting down never waits on it for long.
  // When the endpoint itself is closing, a peer that missed the close finds out by its own
  // idle timeout.
  const bool shutting_down = ep_ && ep_->closing_;
  const auto period = std::min<ngtcp2_duration>(3 * ngtcp2_conn_get_pto(conn_),
                                                shutting_down ? kShutdownClosingPeriod : kMaxClosingPeriod);
  if (ep_) ep_->schedule_wake(*this, kNoWake, kNoWake);
  period_ends_ = now_ts() + period;
  timer_.expires_after(std::chrono::nanoseconds(period));
  timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec) {
    if (ec) return;
    self->remove();
  }));
}

void ConnImpl::hold_period(ngtcp2_duration most) {
  if (removed_ || !ended_) return;
  const ngtcp2_tstamp by = now_ts() + most;
  if (period_ends_ <= by) return;
  period_ends_ = by;
  timer_.expires_after(std::chrono::nanoseconds(most));
  timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec) {
    if (ec) return;
    self->remove();
  }));
}

void ConnImpl::remove() {
  if (removed_) return;
  removed_ = true;
  if (!end_reason_) end_reason_ = make_error_code(TransportErrc::transport_error);
  ended_ = true;
  refuse_writes();
  finish_ops(end_reason_);
  close_info_.error = end_reason_;
  for (auto& w : pending_closed_) w.complete(close_info_);
  pending_closed_.clear();
  timer_.cancel();
  auto keep = shared_from_this();
  if (auto* ep = std::exchange(ep_, nullptr)) ep->forget(this);
}

void ConnImpl::finish_ops(std::error_code ec) {
  if (pending_read_) {
    // Data that already arrived is still handed out; only an empty buffer reports the end.
    wake_reader();
    if (pending_read_) {
      auto done = std::move(pending_read_->second);
      pending_read_.reset();
      done.complete(std::unexpected(ec));
    }
  }
  for (auto& w : pending_writes_) w.complete(std::unexpected(ec));
  pending_writes_.clear();
  for (auto& w : pending_finish_) w.complete(std::unexpected(ec));
  pending_finish_.clear();
  for (auto& w : pending_accept_) w.complete(std::unexpected(make_error_code(TransportErrc::no_stream)));
  pending_accept_.clear();
}

void ConnImpl::wake_reader() {
  if (!pending_read_) return;
  auto& [out, done] = *pending_read_;
  std::size_t copied = 0;
  while (copied < out.size() && !recv_.empty()) {
    auto& front = recv_.front();
    const std::size_t n = std::min(out.size() - copied, front.size() - recv_front_);
    std::memcpy(out.data() + copied, front.data() + recv_front_, n);
    copied += n;
    recv_front_ += n;
    if (recv_front_ == front.size()) {
      recv_.pop_front();
      recv_front_ = 0;
    }
  }
  if (copied > 0) {
    // The reader took these bytes: the peer may send as many more.
    if (!removed_ && !ended_) {
      ngtcp2_conn_extend_max_stream_offset(conn_, sid_, copied);
      ngtcp2_conn_extend_max_offset(conn_, copied);
    }
    auto d = std::move(done);
    pending_read_.reset();
    d.complete(ReadResult(copied));
    return;
  }
  if (recv_fin_ && recv_.empty()) {
    auto d = std::move(done);
    pending_read_.reset();
    d.complete(ReadResult(std::size_t{0}));
  } else if (stream_reset_) {
    auto d = std::move(done);
    pending_read_.reset();
    d.complete(std::unexpected(make_error_code(TransportErrc::stream_reset)));
  }
}

void ConnImpl::wake_writers() {
  if (send_stopped_) {
    for (auto& w : pending_writes_) w.complete(std::unexpected(make_error_code(TransportErrc::stream_reset)));
    pending_writes_.clear();
    for (auto& w : pending_finish_) w.complete(std::unexpected(make_error_code(TransportErrc::stream_reset)));
    pending_finish_.clear();
    return;
  }
  while (!pending_writes_.empty() && unacked() <= kSendHighWater) {
    pending_writes_.front().complete(VoidResult{});
    pending_writes_.pop_front();
  }
  if (fin_sent_ && acked_ >= queued_) {
    for (auto& w : pending_finish_) w.complete(VoidResult{});
    pending_finish_.clear();
  }
}

void ConnImpl::abort_read() {
  read_aborted_ = true;
  if (!pending_read_) return;
  auto done = std::move(pending_read_->second);
  pending_read_.reset();
  done.complete(std::unexpected(std::make_error_code(std::errc::operation_canceled)));
}

void ConnImpl::start_read(std::span<std::uint8_t> out, sync::Completion<ReadResult> done) {
  if (read_aborted_) {
    done.complete(std::unexpected(std::make_error_code(std::errc::operation_canceled)));
    return;
  }
  if (pending_read_) {
    done.complete(std::unexpected(std::make_error_code(std::errc::operation_in_progress)));
    return;
  }
  if (out.empty()) {
    done.complete(ReadResult(std::size_t{0}));
    return;
  }
  pending_read_.emplace(out, std::move(done));
  wake_reader();
  if (pending_read_ && ended_) {
    auto d = std::move(pending_read_->second);
    pending_read_.reset();
    d.complete(std::unexpected(end_reason_));
    return;
  }
  if (ep_) {
    write_pkts();  // the window may have opened
    ep_->flush_soon();
  }
}

bool ConnImpl::offer(std::uint64_t bytes) {
  if (writes_refused_.load(std::memory_order_acquire)) return false;
  const std::uint64_t offered = offered_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  const std::uint64_t acked = acked_shared_.load(std::memory_order_acquire);
  return offered - std::min(offered, acked) <= kSendHighWater;
}

bool ConnImpl::enqueue(std::vector<std::vector<std::uint8_t>>& buffers) {
  if (ended_ || send_stopped_ || fin_wanted_) return false;
  for (auto& data : buffers) {
    if (data.empty()) continue;
    queued_ += data.size();
    if (data.size() < kCoalesceBelow) {
      // Appended within the last buffer's capacity, which never moves its bytes.
      if (send_.empty() || send_.back().capacity() - send_.back().size() < data.size()) {
        send_.emplace_back().reserve(kBlockSize);
      }
      send_.back().insert(send_.back().end(), data.begin(), data.end());
    } else {
      send_.push_back(std::move(data));
    }
  }
  return true;
}

void ConnImpl::queue_write(std::vector<std::vector<std::uint8_t>> buffers) {
  if (!enqueue(buffers)) return;
  write_pkts();
  if (ep_) ep_->flush_soon();
}

void ConnImpl::start_write(std::vector<std::vector<std::uint8_t>> buffers, sync::Completion<VoidResult> done) {
  if (!enqueue(buffers)) {
    done.complete(std::unexpected(ended_ ? end_reason_ : make_error_code(TransportErrc::stream_reset)));
    return;
  }
  if (unacked() <= kSendHighWater) {
    done.complete(VoidResult{});
  } else {
    if (pending_writes_.empty()) {
      vossik_core::log::debug(kTarget, "a write waits for the client to take data",
                              {{"remote", address_text(remote_)}, {"unacked", unacked()}});
    }
    pending_writes_.push_back(std::move(done));
  }
  write_pkts();
  if (ep_) ep_->flush_soon();
}

void ConnImpl::start_finish(sync::Completion<VoidResult> done) {
  if (ended_) {
    done.complete(std::unexpected(end_reason_));
    return;
  }
  fin_wanted_ = true;
  refuse_writes();
  pending_finish_.push_back(std::move(done));
  write_pkts();
  wake_writers();
  if (ep_) ep_->flush_soon();
}

void ConnImpl::start_accept_bi(sync::Completion<VoidResult> done) {
  if (sid_ >= 0) {
    done.complete(VoidResult{});
  } else if (ended_) {
    done.complete(std::unexpected(make_error_code(TransportErrc::no_stream)));
  } else {
    pending_accept_.push_back(std::move(done));
  }
}

void ConnImpl::start_wait_closed(sync::Completion<CloseInfo> done) {
  if (removed_) {
    done.complete(close_info_);
  } else {
    pending_closed_.push_back(std::move(done));
  }
}

void ConnImpl::write_pkts() {
  if (removed_ || ended_ || !ep_) return;
  blocked_ = false;
  const ngtcp2_tstamp ts = now_ts();
  const std::size_t max_size = std::min(kMaxDatagram, ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_));
  std::array<ngtcp2_vec, 16> vec{};
  for (;;) {
    std::int64_t sid = -1;
    std::size_t nvec = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (sid_ >= 0 && !blocked_ && !send_stopped_ && (sent_ < queued_ || (fin_wanted_ && !fin_sent_))) {
      sid = sid_;
      // The unsent part of the queue, from `sent_` on: at most one packet's worth of buffers
      // from the cursor.
      advance_cursor();
      std::uint64_t off = cursor_base_;
      for (std::size_t i = cursor_; i < send_.size() && nvec < vec.size(); ++i) {
        auto& chunk = send_[i];
        const std::uint64_t end = off + chunk.size();
        if (end > sent_) {
          const std::size_t skip = static_cast<std::size_t>(sent_ > off ? sent_ - off : 0);
          vec[nvec].base = chunk.data() + skip;
          vec[nvec].len = chunk.size() - skip;
          ++nvec;
        }
        off = end;
      }
      if (fin_wanted_ && nvec > 0 && vec[nvec - 1].base + vec[nvec - 1].len == send_.back().data() + send_.back().size()) {
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      } else if (fin_wanted_ && sent_ == queued_) {
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
    }
    auto slot = ep_->out_slot();
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_pkt_info pi{};
    const auto nwrite = ngtcp2_conn_writev_stream(conn_, &ps_.path, &pi, slot.data(), max_size, &ndatalen, flags,
                                                  sid, nvec ? vec.data() : nullptr, nvec, ts);
    if (ndatalen >= 0 && sid >= 0) {
      sent_ += static_cast<std::uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && sent_ == queued_) fin_sent_ = true;
    }
    if (nwrite < 0) {
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        blocked_ = true;
        continue;
      }
      if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
        send_stopped_ = true;
        refuse_writes();
        wake_writers();
        continue;
      }
      fail_transport(static_cast<int>(nwrite));
      return;
    }
    if (nwrite == 0) break;
    ep_->commit_out(static_cast<std::size_t>(nwrite), remote_);
  }
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  if (fin_sent_) wake_writers();
  arm_timer();
}

void ConnImpl::advance_cursor() {
  if (send_.empty()) {
    cursor_ = 0;
    cursor_base_ = send_base_;
    return;
  }
  while (cursor_ + 1 < send_.size() && cursor_base_ + send_[cursor_].size() <= sent_) {
    cursor_base_ += send_[cursor_].size();
    ++cursor_;
  }
}

void ConnImpl::heard_from_peer(ngtcp2_tstamp ts) {
  // The idle timeout in force: the smaller of the two advertised ones (zero means none),
  // and never less than three probe timeouts.
  ngtcp2_duration timeout = ep_ ? ep_->config().max_idle_timeout_ms * NGTCP2_MILLISECONDS : 0;
  if (const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
      remote && remote->max_idle_timeout != 0 && (timeout == 0 || remote->max_idle_timeout < timeout)) {
    timeout = remote->max_idle_timeout;
  }
  idle_deadline_ = timeout == 0 ? UINT64_MAX : ts + std::max(timeout, 3 * ngtcp2_conn_get_pto(conn_));
}

void ConnImpl::drop_idle() {
  // Silently: the peer is not listening, so no close is sent.
  end_reason_ = make_error_code(TransportErrc::timed_out);
  close_info_.reason = "idle timeout";
  remove();
}

void ConnImpl::arm_timer() {
  if (!ep_) return;
  const ngtcp2_tstamp expiry = std::min(ngtcp2_conn_get_expiry(conn_), idle_deadline_);
  if (expiry == UINT64_MAX) {
    ep_->schedule_wake(*this, kNoWake, kNoWake);
    return;
  }
  const bool sending = sid_ >= 0 && !send_stopped_ && (sent_ < queued_ || (fin_wanted_ && !fin_sent_));
  ngtcp2_duration slack = kWakeSlack;
  if (sending || !handshake_done_) {
    const ngtcp2_tstamp now = now_ts();
    slack = expiry > now ? std::min<ngtcp2_duration>(kWakeSlack, (expiry - now) / 4) : 0;
  }
  ep_->schedule_wake(*this, expiry, expiry > UINT64_MAX - 1 - slack ? UINT64_MAX - 1 : expiry + slack);
}

void ConnImpl::on_timer() {
  if (removed_ || ended_) return;
  const ngtcp2_tstamp ts = now_ts();
  if (ts >= idle_deadline_) {
    drop_idle();
    return;
  }
  const int rv = ngtcp2_conn_handle_expiry(conn_, ts);
  if (rv != 0) {
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      drop_idle();
    } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      end_reason_ = make_error_code(TransportErrc::timed_out);
      remove();
    } else {
      fail_transport(rv);
    }
    return;
  }
  write_pkts();
  if (ep_) ep_->flush_soon();
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Handles

// g++ 12 may destroy a temporary of a full-expression that holds co_await twice, so the
// initiations below are named locals and nothing with a destructor is built inside the
// co_await expressions.
namespace {

template <class Sig, class Init>
auto initiate_on(Init& init) {
  return asio::async_initiate<decltype(asio::use_awaitable), Sig>(std::move(init), asio::use_awaitable);
}

}  // namespace

asio::awaitable<std::expected<std::size_t, std::error_code>> Stream::read_some(std::span<std::uint8_t> out) {
  auto c = conn_;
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
  buffers.emplace_back(data.begin(), data.end());
  auto op = write_buffers(std::move(buffers));
  auto r = co_await std::move(op);
  co_return r;
}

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
  if (!r) co_return std::unexpected(r.error());
  co_return Stream(c);
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  auto c = conn_;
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
  auto cfg = server_config(std::move(cert));
  if (!cfg) return std::unexpected(std::move(cfg.error()));
  auto impl = std::make_shared<detail::EndpointImpl>(std::move(executor), std::move(*cfg));
  const auto addr_text = address_text(addr);
  asio::error_code ec;
  impl->socket().open(addr.protocol(), ec);
  if (!ec) impl->socket().bind(addr, ec);
  if (!ec) impl->socket().non_blocking(true, ec);
  if (!ec) impl->set_local(impl->socket().local_endpoint(ec));
  if (!ec) {
    // Many clients' bursts meet in this one socket: ask for deep buffers (the system may
    // grant less; a refusal is not an error).
    asio::error_code ignored;
    impl->socket().set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ignored);
    impl->socket().set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ignored);
  }
  if (ec) return std::unexpected(EndpointError::bind(addr_text, ec));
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
  asio::dispatch(impl->strand(), [impl, code, text = std::string(reason)] { impl->close_all(code, text); });
}

asio::awaitable<void> Endpoint::wait_idle() {
  auto impl = impl_;
  auto init = [impl](auto handler) {
    asio::dispatch(impl->strand(), [impl, done = sync::Completion<>(std::move(handler))]() mutable {
      impl->wait_idle(std::move(done));
    });
  };
  auto op = initiate_on<void()>(init);
  co_await std::move(op);
}

std::size_t Endpoint::connection_count() const { return impl_->count(); }

}  // namespace vossik_server::transport::endpoint
