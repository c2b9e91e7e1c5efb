/*
 * A QUIC client for tests, built on ngtcp2 with GnuTLS and driving one connected UDP socket from
 * an asio io_context. start creates the client and hands begin to the client's thread, which sets
 * up the socket, the connection and the TLS session and sends the first flight. After that, socket
 * readiness feeds datagrams to on_packet, and every batch of received packets, consumed read,
 * queued write and timer expiry ends in write_pkts, which packs queued stream bytes into packets
 * and rearms the expiry timer. Public calls reach Impl only through on_thread or dispatch. Reads,
 * handshake waits and close waits are parked as Completions and finished by wake_reader, on_packet
 * or finish, which runs once and fails every waiter still parked.
 */
#include "quic_client.hpp"

#include "server/sync/completion.hpp"

#include <asio/dispatch.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <type_traits>
#include <utility>

namespace vossik_test {

namespace {

using vossik_server::sync::Completion;
using ReadResult = std::expected<std::size_t, std::error_code>;
using VoidResult = std::expected<void, std::error_code>;

// Size of each outgoing packet buffer, and the most ngtcp2 may write into one packet.
constexpr std::size_t kMaxDatagram = 1500;

// Steady-clock nanoseconds, the timestamp unit ngtcp2 works in; every ngtcp2 time here comes from
// this, so expiries and now are compared on one clock.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Fills `n` bytes from the GnuTLS generator; its status is discarded.
void rnd(std::uint8_t* out, std::size_t n) { (void)gnutls_rnd(GNUTLS_RND_RANDOM, out, n); }

// The error that reads and writes report once the connection is done.
std::error_code closed_error() { return std::make_error_code(std::errc::connection_aborted); }

}  // namespace

// Everything that touches the connection (ngtcp2, GnuTLS, the socket, the timer and the
// state below) runs on the client's thread, the one running its io_context: callers on any
// other thread hand their work to it.
struct QuicClient::Impl {
  // Back pointer used to set the public state (close_, alpn_, peer_fingerprint_) and to take
  // shared_from_this, which keeps the client alive while a handler is pending.
  QuicClient* owner;
  asio::any_io_executor ex;
  // The io_context behind `ex`, found once by context_of; on_own_thread asks it which thread is
  // running.
  asio::io_context* io;
  asio::ip::udp::socket socket;
  asio::steady_timer timer;
  asio::ip::udp::endpoint server;
  asio::ip::udp::endpoint local;
  ClientOptions options;
  // Owned; null until init creates it, and left null when creation fails so the destructor skips
  // it.
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  gnutls_certificate_credentials_t creds = nullptr;
  // Set as the GnuTLS session pointer so the ngtcp2 crypto callbacks and verify_cert can reach the
  // connection and this Impl.
  ngtcp2_crypto_conn_ref conn_ref{};
  ngtcp2_path_storage ps{};
  // Set by go_silent: datagrams are still drained but dropped, nothing is written and timer
  // expiries are ignored, while `done` stays false.
  bool silent = false;
  std::chrono::steady_clock::time_point last_sent{};
  bool done = false;  // closed one way or another
  bool handshake_done = false;
  // Set by verify_cert so that the read failure it causes is reported as a fingerprint mismatch
  // instead of the ngtcp2 error text.
  bool cert_mismatch = false;

  // The main stream's id, -1 until open_stream; recv_stream_data keeps only data of this stream.
  std::int64_t sid = -1;
  std::deque<std::vector<std::uint8_t>> recv;
  // How many bytes of recv.front() were already copied out to a reader.
  std::size_t recv_front = 0;
  bool recv_fin = false;
  // At most one parked read: the caller's buffer and the completion that answers it.
  std::optional<std::pair<std::span<std::uint8_t>, Completion<ReadResult>>> pending_read;

  // One stream's send queue: stream offsets from `base` up to `queued` are held in `chunks`,
  // `sent` is the next offset handed to ngtcp2, and `base` moves forward as acknowledgements drop
  // whole chunks.
  struct Out {
    std::int64_t sid;
    std::deque<std::vector<std::uint8_t>> chunks;  // unacknowledged
    std::uint64_t base = 0, queued = 0, sent = 0;
    bool fin = false;  // the stream is to be finished after what is queued
    bool fin_sent = false;
  };
  // Index 0 is the stream opened first; write_all, finish_stream, queued_bytes and
  // stream_bytes_sent all use it.
  std::vector<Out> outs;  // the main stream first, then extra streams
  // Handshake waiters: completed with success by on_packet once the handshake is done, or with the
  // close by finish.
  std::vector<Completion<std::expected<void, ClientClose>>> pending_handshake;
  std::vector<Completion<ClientClose>> pending_closed;

  // Only stores the endpoint and options; nothing touches the network until begin runs on the
  // client's thread.
  Impl(QuicClient* o, asio::any_io_executor e, asio::ip::udp::endpoint srv, ClientOptions opts)
      : owner(o), ex(std::move(e)), io(context_of(ex)), socket(ex), timer(ex), server(std::move(srv)),
        options(std::move(opts)) {}

  // Accepts only an io_context executor, plain or work-tracking, and aborts the process otherwise,
  // since on_own_thread needs the io_context.
  static asio::io_context* context_of(const asio::any_io_executor& e) {
    using Plain = asio::io_context::executor_type;
    using Tracked =
        std::decay_t<decltype(asio::prefer(std::declval<Plain>(), asio::execution::outstanding_work.tracked))>;
    if (const auto* plain = e.target<Plain>()) return &plain->context();
    if (const auto* tracked = e.target<Tracked>()) return &tracked->context();
    std::fputs("QuicClient: the executor must be an io_context's\n", stderr);
    std::abort();
  }

  // Whether the caller runs on the client's thread.
  [[nodiscard]] bool on_own_thread() const { return io->get_executor().running_in_this_thread(); }

  // Runs `fn` on the client's thread and answers what it answers: at once when called
  // there, otherwise handed to that thread and waited for.
  template <class F>
  auto on_thread(F fn) -> decltype(fn()) {
    // Runs inline on the client's thread, where posting and then blocking on the future would wait
    // on itself; from any other thread the caller blocks until the client's thread has run `fn`.
    if (on_own_thread()) return fn();
    return asio::post(ex, asio::use_future(std::move(fn))).get();
  }

  // The set-up and the first flight, on the client's thread.
  void begin() {
    // A failed set-up goes through finish so that parked and later waiters see a LocalFailure;
    // receiving and writing start only after set-up worked.
    if (!init()) {
      finish({ClientClose::Kind::LocalFailure, 0, {}, "client set-up failed"});
      return;
    }
    start_receive();
    // Sends the client's first flight, which ngtcp2 produces on the first write.
    write_pkts();
  }

  ~Impl() {
    // Each handle is freed only when set, since init may stop partway.
    if (conn) ngtcp2_conn_del(conn);
    if (session) gnutls_deinit(session);
    if (creds) gnutls_certificate_free_credentials(creds);
  }

  static Impl* self(void* ud) { return static_cast<Impl*>(ud); }

  // The GnuTLS verify callback. The leaf certificate's fingerprint is recorded before the
  // comparison, so peer_fingerprint answers even after a mismatch; with no expected fingerprint in
  // the options any certificate passes, and returning an error fails the handshake.
  static int verify_cert(gnutls_session_t s) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
    auto* me = self(ref->user_data);
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
    if (!certs || n == 0) return GNUTLS_E_CERTIFICATE_ERROR;
    const auto fp = vossik_server::cert::fingerprint_of(std::span<const std::uint8_t>(certs[0].data, certs[0].size));
    me->owner->peer_fingerprint_ = fp;
    if (me->options.fingerprint && *me->options.fingerprint != fp) {
      me->cert_mismatch = true;
      return GNUTLS_E_CERTIFICATE_ERROR;
    }
    return 0;
  }

  bool init() {
    asio::error_code ec;
    socket.open(server.protocol(), ec);
    // Binds to the server's own address with a port the system picks, so for a loopback server the
    // local side is loopback too; connect lets later sends and receives omit addresses.
    if (!ec) socket.bind(asio::ip::udp::endpoint(server.address(), 0), ec);
    if (!ec) socket.connect(server, ec);
    if (!ec) {
      asio::error_code ignored;
      // A 1 MiB receive buffer is asked for; a refusal is ignored.
      socket.set_option(asio::socket_base::receive_buffer_size(1 << 20), ignored);
    }
    if (ec) return false;
    local = socket.local_endpoint(ec);
    // The local and server addresses, used as the path of every ngtcp2 read and write.
    ngtcp2_path_storage_init(&ps, local.data(), static_cast<socklen_t>(local.size()), server.data(),
                             static_cast<socklen_t>(server.size()), nullptr);

    ngtcp2_callbacks cb{};
    // The crypto callbacks come from the ngtcp2 crypto library; the lambdas below handle
    // randomness, connection ids, handshake completion and stream data.
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](uint8_t* d, size_t n, const ngtcp2_rand_ctx*) { rnd(d, n); };
    // New connection ids and their stateless reset tokens are plain random bytes of the asked
    // length.
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void*) {
      cid->datalen = len;
      rnd(cid->data, len);
      rnd(token, NGTCP2_STATELESS_RESET_TOKENLEN);
      return 0;
    };
    cb.handshake_completed = [](ngtcp2_conn*, void* ud) {
      self(ud)->handshake_done = true;
      return 0;
    };
    // Data is copied into recv in arrival order; flow-control credit is not returned here but in
    // wake_reader once a reader takes the bytes, so unread data holds the server back.
    cb.recv_stream_data = [](ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                             void* ud, void*) {
      auto* me = self(ud);
      if (id != me->sid) return 0;
      if (len) me->recv.emplace_back(data, data + len);
      if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) me->recv_fin = true;
      me->wake_reader();
      return 0;
    };
    // Drops each front chunk that ends within the acknowledged range. With base 0, chunks of 100
    // and 50 bytes and an ack of offset 0 length 120, the first chunk goes (base 100) and the
    // second stays, since 150 > 120.
    cb.acked_stream_data_offset = [](ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) {
      for (auto& o : self(ud)->outs) {
        if (o.sid != id) continue;
        while (!o.chunks.empty() && o.base + o.chunks.front().size() <= offset + len) {
          o.base += o.chunks.front().size();
          o.chunks.pop_front();
        }
      }
      return 0;
    };

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    // Settings: a 50 ms first RTT estimate and the stream window as the cap on window growth.
    settings.initial_rtt = 50 * NGTCP2_MILLISECONDS;
    settings.max_stream_window = options.stream_window;
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = options.stream_window;
    params.initial_max_stream_data_bidi_remote = options.stream_window;
    // The connection window is four stream windows, e.g. 4 MiB for a 1 MiB stream window; the
    // server may open no streams of its own.
    params.initial_max_data = options.stream_window * 4;
    params.initial_max_streams_bidi = 0;
    params.initial_max_streams_uni = 0;
    // The idle timeout option is in milliseconds; ngtcp2 takes nanoseconds.
    params.max_idle_timeout = options.idle_timeout_ms * NGTCP2_MILLISECONDS;

    ngtcp2_cid dcid{}, scid{};
    // Random destination and source connection ids of 18 and 16 bytes.
    dcid.datalen = 18;
    rnd(dcid.data, dcid.datalen);
    scid.datalen = 16;
    rnd(scid.data, scid.datalen);
    // `this` is the user data, so every callback finds the Impl through self(ud).
    if (ngtcp2_conn_client_new(&conn, &dcid, &scid, &ps.path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                               this) != 0) {
      // Kept null so the destructor does not delete a connection that was never made.
      conn = nullptr;
      return false;
    }
    // Each TLS step that fails returns false; what was already allocated is freed by the
    // destructor.
    if (gnutls_certificate_allocate_credentials(&creds) != 0) return false;
    gnutls_certificate_set_verify_function(creds, verify_cert);
    if (gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA) != 0) return false;
    // Limits the session to TLS 1.3 with the listed ciphers and key exchange groups.
    if (gnutls_priority_set_direct(session,
                                   "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:"
                                   "+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:"
                                   "+GROUP-SECP256R1",
                                   nullptr) != 0) {
      return false;
    }
    if (ngtcp2_crypto_gnutls_configure_client_session(session) != 0) return false;
    conn_ref.get_conn = [](ngtcp2_crypto_conn_ref* r) { return self(r->user_data)->conn; };
    conn_ref.user_data = this;
    gnutls_session_set_ptr(session, &conn_ref);
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, creds);
    std::vector<gnutls_datum_t> protos;
    // An empty ALPN list in the options sets no protocols at all.
    for (auto& p : options.alpn) {
      protos.push_back({reinterpret_cast<unsigned char*>(p.data()), static_cast<unsigned>(p.size())});
    }
    if (!protos.empty() &&
        gnutls_alpn_set_protocols(session, protos.data(), static_cast<unsigned>(protos.size()), 0) != 0) {
      return false;
    }
    // A fixed server name; 13 is its length.
    gnutls_server_name_set(session, GNUTLS_NAME_DNS, "vossik-server", 13);
    ngtcp2_conn_set_tls_native_handle(conn, session);
    return true;
  }

  // Up to 32 datagrams per receive call into buffers reused across calls, each larger than
  // kMaxDatagram.
  static constexpr std::size_t kInBatch = 32;
  std::array<std::array<std::uint8_t, 2048>, kInBatch> in_buf{};

  void start_receive() {
    if (done) return;
    // Waits only for readability and then drains the socket itself; the wait is rearmed after each
    // drain and stops after finish or on an error such as the cancellation finish makes.
    socket.async_wait(asio::ip::udp::socket::wait_read, [this, keep = owner->shared_from_this()](std::error_code ec) {
      if (ec || done) return;
      receive_ready();
      start_receive();
    });
  }

  // Takes every datagram waiting on the socket, a batch per system call.
  void receive_ready() {
    std::array<mmsghdr, kInBatch> msgs{};
    std::array<iovec, kInBatch> iov{};
    for (;;) {
      for (std::size_t i = 0; i < kInBatch; ++i) {
        iov[i] = {in_buf[i].data(), in_buf[i].size()};
        // The headers are rebuilt each round because recvmmsg writes into them.
        msgs[i].msg_hdr = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      // Non-blocking: an empty socket or an error returns at once and ends the drain.
      const int n = ::recvmmsg(socket.native_handle(), msgs.data(), kInBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) return;
      for (int i = 0; i < n && !done; ++i) {
        // A silent client still empties the socket but hands nothing to ngtcp2.
        if (silent) continue;
        const auto k = static_cast<std::size_t>(i);
        on_packet(in_buf[k].data(), msgs[k].msg_len);
      }
      if (done) return;
      // One write per batch answers all of its packets together.
      if (!silent) write_pkts();
      // A batch short of 32 means the socket is empty; a full one may leave more, so the loop
      // reads again.
      if (static_cast<std::size_t>(n) < kInBatch) return;
    }
  }

  void on_packet(const std::uint8_t* data, std::size_t n) {
    ngtcp2_pkt_info pi{};
    const int rv = ngtcp2_conn_read_pkt(conn, &ps.path, &pi, data, n, now_ts());
    if (rv != 0) {
      ClientClose c;
      // Draining or closing means the peer closed: its error type, code and reason become the
      // close; any other error is a local failure.
      if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
        ngtcp2_connection_close_error ccerr{};
        ngtcp2_conn_get_connection_close_error(conn, &ccerr);
        c.kind = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? ClientClose::Kind::PeerApplication
                                                                                   : ClientClose::Kind::PeerTransport;
        c.code = ccerr.error_code;
        c.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
      } else {
        c.kind = ClientClose::Kind::LocalFailure;
        c.detail = cert_mismatch ? "server certificate fingerprint mismatch" : ngtcp2_strerror(rv);
      }
      finish(std::move(c));
      return;
    }
    // Checked after every packet; clearing the waiters and setting the ALPN only when still empty
    // make these steps take effect once.
    if (handshake_done) {
      for (auto& h : pending_handshake) h.complete({});
      pending_handshake.clear();
      if (owner->alpn_.empty()) {
        gnutls_datum_t sel{};
        if (gnutls_alpn_get_selected_protocol(session, &sel) == 0) {
          owner->alpn_.assign(reinterpret_cast<const char*>(sel.data), sel.size);
        }
      }
    }
  }

  void finish(ClientClose c) {
    // Runs once: the close is recorded on the owner before any waiter is completed, so every
    // waiter sees the same close.
    if (done) return;
    done = true;
    owner->close_ = c;
    timer.cancel();
    for (auto& h : pending_handshake) h.complete(std::unexpected(c));
    pending_handshake.clear();
    for (auto& h : pending_closed) h.complete(c);
    pending_closed.clear();
    // Buffered bytes or the end of the stream still go to a parked read first; only a read left
    // with nothing is failed.
    wake_reader();
    if (pending_read) {
      auto d = std::move(pending_read->second);
      pending_read.reset();
      d.complete(std::unexpected(closed_error()));
    }
    asio::error_code ignored;
    // Cancelling the socket ends the pending readability wait, so start_receive stops.
    socket.cancel(ignored);
  }

  // Copies as much as fits into the parked buffer across chunks. With a 10-byte buffer and chunks
  // of 6 and 8, it copies 6 then 4, leaves recv_front at 4 in the second chunk and answers 10.
  void wake_reader() {
    if (!pending_read) return;
    auto& [out, d] = *pending_read;
    std::size_t copied = 0;
    while (copied < out.size() && !recv.empty()) {
      auto& f = recv.front();
      const std::size_t n = std::min(out.size() - copied, f.size() - recv_front);
      std::memcpy(out.data() + copied, f.data() + recv_front, n);
      copied += n;
      recv_front += n;
      if (recv_front == f.size()) {
        recv.pop_front();
        recv_front = 0;
      }
    }
    // Bytes handed out return the same amount of stream and connection credit, and a write is
    // posted so the new limits reach the server.
    if (copied > 0) {
      if (!done) {
        ngtcp2_conn_extend_max_stream_offset(conn, sid, copied);
        ngtcp2_conn_extend_max_offset(conn, copied);
      }
      auto c = std::move(d);
      pending_read.reset();
      c.complete(ReadResult(copied));
      if (!done && !silent) post_write();
    } else if (recv_fin) {
      auto c = std::move(d);
      pending_read.reset();
      c.complete(ReadResult(std::size_t{0}));
    }
  }

  // Packets are gathered up to 32 at a time and sent with one sendmmsg; out_n counts the filled
  // buffers.
  static constexpr std::size_t kOutBatch = 32;
  std::array<std::array<std::uint8_t, kMaxDatagram>, kOutBatch> out_buf{};
  std::array<std::size_t, kOutBatch> out_len{};
  std::size_t out_n = 0;

  // Sends the packets written so far in one system call (the socket is connected).
  void flush_out() {
    std::array<mmsghdr, kOutBatch> msgs{};
    std::array<iovec, kOutBatch> iov{};
    for (std::size_t i = 0; i < out_n; ++i) {
      iov[i] = {out_buf[i].data(), out_len[i]};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    std::size_t sent = 0;
    // Loops over partial sends and retries on EINTR; when the socket is full it waits up to 100 ms
    // for room, and otherwise drops the rest.
    while (sent < out_n) {
      const int n = ::sendmmsg(socket.native_handle(), msgs.data() + sent, static_cast<unsigned>(out_n - sent), 0);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          pollfd p{socket.native_handle(), POLLOUT, 0};
          if (::poll(&p, 1, 100) > 0) continue;
        }
        break;  // lost; the transport sends them again
      }
      sent += static_cast<std::size_t>(n);
      // Updated after each successful send call; last_sent() answers this.
      last_sent = std::chrono::steady_clock::now();
    }
    out_n = 0;
  }

  bool write_posted = false;
  // At most one posted write is pending; requests made before it runs are served by that one
  // write_pkts.
  void post_write() {
    if (write_posted) return;
    write_posted = true;
    asio::post(socket.get_executor(), [this, keep = owner->shared_from_this()] {
      write_posted = false;
      write_pkts();
    });
  }

  // Picks the first stream, in outs order, that has unsent bytes or an unsent end and is not
  // blocked in this call, and offers up to 16 chunk pieces starting at its `sent` offset.
  void write_pkts() {
    if (done || silent) return;
    const ngtcp2_tstamp ts = now_ts();
    std::array<ngtcp2_vec, 16> vec{};
    std::vector<bool> blocked(outs.size(), false);
    for (;;) {
      Out* o = nullptr;
      for (std::size_t i = 0; i < outs.size(); ++i) {
        if (!blocked[i] && (outs[i].sent < outs[i].queued || (outs[i].fin && !outs[i].fin_sent))) {
          o = &outs[i];
          break;
        }
      }
      std::size_t nvec = 0;
      if (o) {
        std::uint64_t off = o->base;
        for (auto& ch : o->chunks) {
          const std::uint64_t end = off + ch.size();
          if (end > o->sent && nvec < vec.size()) {
            // With base 0, chunks of 100 and 50 and sent 120, the first chunk is passed over and
            // the second is offered from byte 20, 30 bytes long.
            const auto skip = static_cast<std::size_t>(o->sent > off ? o->sent - off : 0);
            vec[nvec].base = ch.data() + skip;
            vec[nvec].len = ch.size() - skip;
            ++nvec;
          }
          off = end;
        }
      }
      ngtcp2_ssize ndatalen = -1;
      ngtcp2_pkt_info pi{};
      // With this flag ngtcp2 may answer NGTCP2_ERR_WRITE_MORE after taking stream data, so the
      // loop can add more to the same packet.
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      std::uint64_t offered = 0;
      // The bytes offered in this round; they decide below whether the end of the stream can go
      // with them.
      for (std::size_t v = 0; v < nvec; ++v) offered += vec[v].len;
      // The end of the stream goes with its last bytes, or alone once they are all sent.
      const bool finishing = o && o->fin && o->sent + offered == o->queued;
      // Only when the offer reaches `queued`; with more than 16 unsent chunks it does not, and the
      // end waits for a later round.
      if (finishing) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      const auto nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, out_buf[out_n].data(), kMaxDatagram, &ndatalen,
                                                    flags, o ? o->sid : -1, nvec ? vec.data() : nullptr, nvec, ts);
      if (ndatalen >= 0 && o) {
        o->sent += static_cast<std::uint64_t>(ndatalen);
        // ndatalen is how many stream bytes ngtcp2 took; the end counts as sent only when all
        // offered bytes were taken with it.
        if (finishing && static_cast<std::uint64_t>(ndatalen) == offered) o->fin_sent = true;
      }
      if (nwrite < 0) {
        if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
        // A blocked or shut stream is skipped for the rest of this call, so the loop turns to
        // other streams or to packets without stream data.
        if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR) {
          blocked[static_cast<std::size_t>(o - outs.data())] = true;
          continue;
        }
        finish({ClientClose::Kind::LocalFailure, 0, {}, ngtcp2_strerror(static_cast<int>(nwrite))});
        return;
      }
      // Zero means ngtcp2 has nothing more to send now.
      if (nwrite == 0) break;
      out_len[out_n] = static_cast<std::size_t>(nwrite);
      // A full batch is sent mid-loop so its buffers can be refilled.
      if (++out_n == kOutBatch) flush_out();
    }
    flush_out();
    // The send time goes to ngtcp2 before the timer is armed from its next expiry.
    ngtcp2_conn_update_pkt_tx_time(conn, ts);
    arm_timer();
  }

  // The expiry of the wait in flight, 0 when none; a new wait is armed only for an earlier expiry,
  // and UINT64_MAX means ngtcp2 needs no timer.
  ngtcp2_tstamp armed = 0;
  void arm_timer() {
    const auto expiry = ngtcp2_conn_get_expiry(conn);
    if (expiry == UINT64_MAX || (armed != 0 && armed <= expiry)) return;
    armed = expiry;
    const auto now = now_ts();
    timer.expires_after(std::chrono::nanoseconds(expiry > now ? expiry - now : 0));
    // Setting the expiry again cancels an earlier wait, whose handler then gets an error and
    // returns.
    timer.async_wait([this, keep = owner->shared_from_this()](std::error_code ec) {
      if (ec || done || silent) return;
      armed = 0;
      // Handles the retransmissions and acknowledgements that fell due; an idle close becomes
      // IdleTimeout, and write_pkts then sends what the expiry produced and rearms.
      const int rv = ngtcp2_conn_handle_expiry(conn, now_ts());
      if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        finish({ClientClose::Kind::IdleTimeout, 0, {}, "idle timeout"});
        return;
      }
      if (rv != 0) {
        finish({ClientClose::Kind::LocalFailure, 0, {}, ngtcp2_strerror(rv)});
        return;
      }
      write_pkts();
    });
  }

  // Each opened stream gets a new Out at the end of outs, so the first stream opened is outs[0];
  // an ngtcp2 refusal becomes a LocalFailure with its text.
  std::expected<std::int64_t, ClientClose> open_bidi() {
    std::int64_t id = -1;
    if (int rv = ngtcp2_conn_open_bidi_stream(conn, &id, nullptr); rv != 0) {
      return std::unexpected(ClientClose{ClientClose::Kind::LocalFailure, 0, {}, ngtcp2_strerror(rv)});
    }
    outs.push_back(Out{id, {}, 0, 0, 0});
    return id;
  }

  // Copies `data` into a new chunk and grows `queued`; the caller schedules the write.
  void queue(std::size_t index, std::span<const std::uint8_t> data) {
    auto& o = outs[index];
    o.chunks.emplace_back(data.begin(), data.end());
    o.queued += data.size();
  }
};

QuicClient::QuicClient(asio::any_io_executor ex, asio::ip::udp::endpoint server, ClientOptions options)
    : impl_(std::make_unique<Impl>(this, std::move(ex), std::move(server), std::move(options))) {
  // The read rate lives on the client, where read_some and pace_read use it.
  read_rate_ = impl_->options.read_rate;
}

QuicClient::~QuicClient() = default;

std::shared_ptr<QuicClient> QuicClient::start(asio::any_io_executor ex, asio::ip::udp::endpoint server,
                                              ClientOptions options) {
  // A shared_ptr from the start, since every handler keeps the client alive through
  // shared_from_this.
  std::shared_ptr<QuicClient> c(new QuicClient(std::move(ex), std::move(server), std::move(options)));
  // Called from another thread, the set-up waits for the client's own; what is asked of the
  // client afterwards is queued behind it.
  asio::dispatch(c->impl_->ex, [c] { c->impl_->begin(); });
  return c;
}

// Answers at once when the handshake is already done or the connection closed; otherwise the
// completion waits in pending_handshake.
asio::awaitable<std::expected<void, ClientClose>> QuicClient::handshake() {
  auto* impl = impl_.get();
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::expected<void, ClientClose>)>(
      [impl, this](auto handler) {
        Completion<std::expected<void, ClientClose>> d(std::move(handler));
        asio::dispatch(impl->ex, [impl, keep = shared_from_this(), d = std::move(d)]() mutable {
          if (impl->handshake_done)
            d.complete({});
          else if (impl->done)
            d.complete(std::unexpected(keep->close_));
          else
            impl->pending_handshake.push_back(std::move(d));
        });
      },
      asio::use_awaitable);
}

// Opens the main stream and sets sid, without which recv_stream_data drops every byte the server
// sends.
std::expected<void, ClientClose> QuicClient::open_stream() {
  return impl_->on_thread([this]() -> std::expected<void, ClientClose> {
    if (impl_->done) return std::unexpected(close_);
    auto id = impl_->open_bidi();
    if (!id) return std::unexpected(id.error());
    impl_->sid = *id;
    return {};
  });
}

// Each call opens one more stream and queues `data` on it without an end; a failure is dropped
// without a report.
void QuicClient::send_on_extra_stream(std::span<const std::uint8_t> data) {
  impl_->on_thread([impl = impl_.get(), data] {
    if (impl->done) return;
    if (impl->open_bidi()) {
      impl->queue(impl->outs.size() - 1, data);
      impl->write_pkts();
    }
  });
}

// Wakes up once about 1 KiB of tokens are in the bucket: at 1024 B/s with 0.5 tokens left the wait
// is about one second. The first call finds the bucket full at 64 KiB.
asio::awaitable<std::size_t> QuicClient::pace_read(std::size_t wanted) {
  // A bucket of at most 64 KiB, filled at the read rate: reads come in small slices at a
  // steady pace, as from a link of that rate, and a reader woken late on a busy machine
  // still keeps the rate.
  constexpr double burst = 64 * 1024;
  const auto rate = static_cast<double>(read_rate_);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (read_refilled_ == std::chrono::steady_clock::time_point{})
      read_tokens_ = burst;
    else
      read_tokens_ = std::min(burst, read_tokens_ + rate * std::chrono::duration<double>(now - read_refilled_).count());
    read_refilled_ = now;
    if (read_tokens_ >= 1) break;
    timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>((1024 - read_tokens_) / rate)));
    std::error_code ignored;
    auto waiting = timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_await std::move(waiting);
  }
  // Never more than whole tokens; the loop above left at least one.
  co_return std::min(wanted, static_cast<std::size_t>(read_tokens_));
}

// Paced reads take only the granted slice, and the bucket loses just the bytes actually read; a
// read rate of 0 reads unpaced.
asio::awaitable<std::expected<std::size_t, std::error_code>> QuicClient::read_some(std::span<std::uint8_t> out) {
  if (read_rate_ > 0 && !out.empty()) {
    auto pacing = pace_read(out.size());
    out = out.first(co_await std::move(pacing));
    auto reading = read_unpaced(out);
    auto got = co_await std::move(reading);
    if (got) read_tokens_ -= static_cast<double>(*got);
    co_return got;
  }
  auto reading = read_unpaced(out);
  co_return co_await std::move(reading);
}

// The read is parked first and wake_reader tries it at once; a read still parked on a closed
// connection fails at once, since nothing will wake it.
asio::awaitable<std::expected<std::size_t, std::error_code>> QuicClient::read_unpaced(std::span<std::uint8_t> out) {
  auto* impl = impl_.get();
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(ReadResult)>(
      [impl, out, this](auto handler) {
        Completion<ReadResult> d(std::move(handler));
        asio::dispatch(impl->ex, [impl, out, keep = shared_from_this(), d = std::move(d)]() mutable {
          impl->pending_read.emplace(out, std::move(d));
          impl->wake_reader();
          if (impl->pending_read && impl->done) {
            auto c = std::move(impl->pending_read->second);
            impl->pending_read.reset();
            c.complete(std::unexpected(closed_error()));
          }
        });
      },
      asio::use_awaitable);
}

// Only queues on the main stream and posts a write: success means queued, not sent or
// acknowledged; it fails once closed or before any stream is open.
asio::awaitable<std::expected<void, std::error_code>> QuicClient::write_all(std::span<const std::uint8_t> data) {
  const bool queued = impl_->on_thread([impl = impl_.get(), data] {
    if (impl->done || impl->outs.empty()) return false;
    impl->queue(0, data);
    impl->post_write();
    return true;
  });
  if (!queued) co_return std::unexpected(closed_error());
  co_return VoidResult{};
}

// The frame layer reads through read_some on this client.
asio::awaitable<std::expected<std::vector<std::uint8_t>, vossik_server::transport::frame::FrameError>>
QuicClient::read_frame() {
  co_return co_await vossik_server::transport::frame::read(*this);
}

asio::awaitable<std::expected<void, vossik_server::transport::frame::FrameError>> QuicClient::write_frame(
    std::span<const std::uint8_t> payload) {
  // The frame layer writes through write_all, so a written frame is queued, not yet sent.
  co_return co_await vossik_server::transport::frame::write(*this, payload);
}

// Answers with the close at once when already closed, otherwise once finish runs.
asio::awaitable<ClientClose> QuicClient::closed() {
  auto* impl = impl_.get();
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(ClientClose)>(
      [impl, this](auto handler) {
        Completion<ClientClose> d(std::move(handler));
        asio::dispatch(impl->ex, [impl, keep = shared_from_this(), d = std::move(d)]() mutable {
          if (impl->done)
            d.complete(keep->close_);
          else
            impl->pending_closed.push_back(std::move(d));
        });
      },
      asio::use_awaitable);
}

std::optional<vossik_server::cert::Fingerprint> QuicClient::peer_fingerprint() const {
  // Set by verify_cert during the handshake, even when the fingerprint did not match.
  return impl_->on_thread([this] { return peer_fingerprint_; });
}

std::string QuicClient::negotiated_alpn() const {
  // Empty until the handshake is done and the server chose a protocol.
  return impl_->on_thread([this] { return alpn_; });
}

bool QuicClient::is_closed() const {
  return impl_->on_thread([this] { return close_.kind != ClientClose::Kind::Open; });
}

std::uint64_t QuicClient::stream_bytes_sent() const {
  // Bytes of the main stream handed to ngtcp2, whether acknowledged or not.
  return impl_->on_thread([impl = impl_.get()] { return impl->outs.empty() ? 0 : impl->outs[0].sent; });
}

std::uint64_t QuicClient::queued_bytes() const {
  return impl_->on_thread([impl = impl_.get()]() -> std::uint64_t {
    if (impl->outs.empty()) return 0;
    // Bytes of the main stream not yet acknowledged, both unsent and in flight.
    return impl->outs[0].queued - impl->outs[0].base;
  });
}

std::chrono::steady_clock::time_point QuicClient::last_sent() const {
  return impl_->on_thread([impl = impl_.get()] { return impl->last_sent; });
}

void QuicClient::finish_stream() {
  impl_->on_thread([impl = impl_.get()] {
    if (impl->done || impl->outs.empty()) return;
    // write_pkts sends the end of the stream with its last queued bytes, or alone when they are
    // already out.
    impl->outs[0].fin = true;
    impl->post_write();
  });
}

void QuicClient::go_silent() {
  // Sends no close and leaves `done` false, so the server sees nothing and parked waiters stay
  // parked; the pending timer wait is cancelled.
  impl_->on_thread([impl = impl_.get()] {
    impl->silent = true;
    impl->timer.cancel();
  });
}

void QuicClient::close(std::uint64_t code, std::string_view reason) {
  impl_->on_thread([impl = impl_.get(), code, reason] {
    if (impl->done) return;
    ngtcp2_connection_close_error ccerr{};
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    std::array<std::uint8_t, kMaxDatagram> buf{};
    ngtcp2_pkt_info pi{};
    // The close packet is written and sent once here, outside write_pkts; a send error is ignored.
    const auto n =
        ngtcp2_conn_write_connection_close(impl->conn, &impl->ps.path, &pi, buf.data(), buf.size(), &ccerr, now_ts());
    if (n > 0) {
      asio::error_code ec;
      impl->socket.send(asio::buffer(buf.data(), static_cast<std::size_t>(n)), 0, ec);
      impl->last_sent = std::chrono::steady_clock::now();
    }
    // Then finish marks the client closed with LocalClose, the code and a copy of the reason.
    impl->finish({ClientClose::Kind::LocalClose, code, std::string(reason), {}});
  });
}

}  // namespace vossik_test
