/*
 * Drives one server-side QUIC connection on ngtcp2, with a GnuTLS session doing the handshake.
 * init builds both and records the first connection IDs. The endpoint passes in datagrams through
 * on_datagram, and the transport's callbacks fill the single application stream's receive queue
 * and release acknowledged send buffers. Peer closes, local closes and transport failures all lead
 * to enter_period or remove. Those refuse new work, complete pending operations and finally detach
 * the connection from the endpoint. on_timer handles idle and transport deadlines, and arm_timer
 * hands the next deadline to the endpoint's shared wake scheduler.
 */
#include "server/transport/endpoint/quic_impl.hpp"

#include "core/log.hpp"

#include <asio/bind_executor.hpp>
#include <fmt/format.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace vossik_server::transport::endpoint::detail {

// Either handle may still be null when init failed early, so each is released only if it was
// created.
ConnImpl::~ConnImpl() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (session_) gnutls_deinit(session_);
}

// Builds the connection from the client's first Initial header: callbacks, settings, transport
// parameters, a fresh random source CID with its reset token, then the TLS session tied to the
// connection. Any failure returns false and leaves partly built members to the destructor. On
// success cids_ holds the client's original DCID and the new SCID, which the endpoint routes to
// this connection right after init returns.
bool ConnImpl::init(const ngtcp2_pkt_hd& hd, const asio::ip::udp::endpoint& local) {
  local_ = local;
  ngtcp2_path_storage_init(&ps_, const_cast<sockaddr*>(local_.data()), static_cast<socklen_t>(local_.size()),
                           const_cast<sockaddr*>(remote_.data()), static_cast<socklen_t>(remote_.size()), nullptr);

  // Packet protection goes to ngtcp2's GnuTLS helpers; the rest go to this class's static
  // handlers, which recover the object from the user data given to ngtcp2_conn_server_new.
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
  // The idle timeout is configured in milliseconds and converted to the transport's nanosecond
  // ticks.
  params.max_idle_timeout = ep_->config().max_idle_timeout_ms * NGTCP2_MILLISECONDS;
  params.max_udp_payload_size = 1472;
  // original_dcid echoes the DCID of the client's first packet, which a server reports in its
  // transport parameters.
  params.original_dcid = hd.dcid;

  ngtcp2_cid scid{};
  scid.datalen = kCidLen;
  random_bytes(scid.data, scid.datalen);
  // The token comes from the endpoint's reset secret and this CID; on_new_cid derives tokens for
  // later CIDs the same way.
  params.stateless_reset_token_present = 1;
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, ep_->reset_secret().data(),
                                                   ep_->reset_secret().size(), &scid) != 0) {
    return false;
  }

  // The client's SCID becomes this side's DCID; this object is the user data every callback
  // receives.
  if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &ps_.path, hd.version, &cb, &settings, &params, nullptr, this) !=
      0) {
    // Cleared so the destructor does not delete a connection that was never created.
    conn_ = nullptr;
    return false;
  }

  // QUIC carries no EndOfEarlyData message, so GnuTLS is told not to expect one.
  if (gnutls_init(&session_, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA) != 0) return false;
  if (gnutls_priority_set_direct(session_, kPriority, nullptr) != 0) return false;
  if (ngtcp2_crypto_gnutls_configure_server_session(session_) != 0) return false;
  // The GnuTLS helpers find the connection through this ref, stored as the session pointer; the
  // lambda captures nothing so it converts to a plain function pointer.
  conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return self(ref->user_data)->conn_; };
  conn_ref_.user_data = this;
  gnutls_session_set_ptr(session_, &conn_ref_);
  if (gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, ep_->config().credentials.get()) != 0) return false;
  // No client certificate is requested.
  gnutls_certificate_server_set_request(session_, GNUTLS_CERT_IGNORE);
  // Only one protocol is offered; with the mandatory flag, a client whose list has no match fails
  // the handshake.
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

// Runs after the ClientHello is processed and fails the handshake unless the selected protocol
// equals ALPN byte for byte. No selection at all makes gnutls_alpn_get_selected_protocol return
// nonzero and is refused the same way.
int ConnImpl::alpn_hook(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(session, &selected) != 0 || selected.size != ALPN.size() ||
      std::memcmp(selected.data, ALPN.data(), ALPN.size()) != 0) {
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  }
  return 0;
}

void ConnImpl::on_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

// Supplies another CID for the peer: random bytes of the requested length, its reset token, an
// entry in cids_ and a route in the endpoint. After remove, ep_ is null and the callback fails.
int ConnImpl::on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  auto* c = self(ud);
  if (!c->ep_) return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = cidlen;
  random_bytes(cid->data, cidlen);
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c->ep_->reset_secret().data(), c->ep_->reset_secret().size(),
                                                   cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  auto key = cid_key(cid->data, cid->datalen);
  c->cids_.push_back(key);
  c->ep_->register_cid(key, c->shared_from_this());
  return 0;
}

// After remove ep_ is null, so only the local list changes.
int ConnImpl::on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto* c = self(ud);
  auto key = cid_key(cid->data, cid->datalen);
  std::erase(c->cids_, key);
  if (c->ep_) c->ep_->unregister_cid(key);
  return 0;
}

// Only sets the flag; on_datagram announces the connection once the packet that completed the
// handshake is processed.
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
    // What the client lets the server send on its stream before it reads anything.
    if (const auto* remote = ngtcp2_conn_get_remote_transport_params(c->conn_)) {
      c->peer_window_shared_.store(remote->initial_max_stream_data_bidi_local, std::memory_order_release);
    }
    // Waiters are released only on stream 0's opening; any other stream opening does nothing here.
    for (auto& w : c->pending_accept_) w.complete(VoidResult{});
    c->pending_accept_.clear();
  }
  return 0;
}

int ConnImpl::on_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t, const uint8_t* data, size_t len,
                                  void* ud, void*) {
  auto* c = self(ud);
  // Other streams are ignored: their data is dropped and their window never reopens.
  if (sid != c->sid_) return 0;
  // Each chunk is queued as its own buffer; a zero-length chunk carries only FIN and adds nothing.
  if (len > 0) c->recv_.emplace_back(data, data + len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) c->recv_fin_ = true;
  c->wake_reader();
  return 0;
}

// send_ holds unacknowledged buffers beginning at stream offset send_base_, and every front buffer
// ending at or below acked_ is released. Example: buffers of 100 and 50 bytes from send_base_ 0
// with acked_ 120 free only the first, leaving send_base_ 100. cursor_ counts buffers ahead of the
// send position, so it drops by one per release; when it is already at the front, cursor_base_
// follows send_base_.
int ConnImpl::on_acked(ngtcp2_conn*, int64_t sid, uint64_t offset, uint64_t len, void* ud, void*) {
  auto* c = self(ud);
  if (sid != c->sid_) return 0;
  c->acked_ = std::max(c->acked_, offset + len);
  // Published with release ordering for code reading acked_shared_.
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

// Every peer-opened stream that closes gives the client back one stream of credit, so it can keep
// opening up to MAX_CONCURRENT_STREAMS at once. Bit 0x2 of a stream ID marks it unidirectional.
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
  // A close without a received FIN reads as a reset to the reader.
  if (!c->recv_fin_) c->stream_reset_ = true;
  // If queued data is not fully acknowledged, or a wanted FIN never went out, the send side counts
  // as stopped and further writes are refused.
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

int ConnImpl::on_extend_max_stream_data(ngtcp2_conn*, int64_t sid, uint64_t max_data, void* ud, void*) {
  auto* c = self(ud);
  if (sid != c->sid_) return 0;
  // A raised limit lets writes blocked on the client's window proceed.
  c->blocked_ = false;
  // The client opens its window as it reads: everything below the new limit less the window
  // has been taken by the client's application.
  const std::uint64_t window = c->peer_window_shared_.load(std::memory_order_acquire);
  // Example: a window of 1000 and a new limit of 1500 mean 500 bytes were taken; a limit at or
  // below the window gives 0. taken_shared_ only ever grows.
  const std::uint64_t taken = max_data > window ? max_data - window : 0;
  if (taken > c->taken_shared_.load(std::memory_order_relaxed))
    c->taken_shared_.store(taken, std::memory_order_release);
  return 0;
}

// keep holds this object alive while callbacks or remove drop the endpoint's references. A removed
// connection ignores the packet, and a draining one drops it unanswered. The path carries the
// sender's actual address, so an address change reaches the transport.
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
    // The peer closed: its code and reason go into close_info_, and draining starts without a
    // close of our own.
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
  // Any successfully processed packet pushes the idle deadline forward.
  heard_from_peer(ts);
  if (handshake_done_ && !announced_) {
    announced_ = true;
    if (ep_) ep_->announce(shared_from_this());
    // announce may have closed the connection because the endpoint is not accepting; then nothing
    // more is written here.
    if (removed_ || !close_packet_.empty()) return;
  }
  write_pkts();
}

// A crypto error reports the TLS alert; any other reports its library error. If a close packet can
// be written, it is stored, sent and flushed at once, and the closing period starts; otherwise the
// connection is removed straight away.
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

// Closes with an application code and reason in the same way as fail_transport. An ended
// connection ignores it, so repeated closes such as those from close_all keep the first code.
// close_info_ records the local code and reason even when no packet could be written.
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

// Marks the connection ended, refuses writes, fails pending operations with why, and arms timer_
// to remove it when the period runs out.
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
  // Example: a 200 ms probe timeout gives 600 ms unless the applicable cap is smaller.
  const auto period = std::min<ngtcp2_duration>(3 * ngtcp2_conn_get_pto(conn_),
                                                shutting_down ? kShutdownClosingPeriod : kMaxClosingPeriod);
  // Transport deadlines no longer apply; only timer_ governs the rest of the period.
  if (ep_) ep_->schedule_wake(*this, kNoWake, kNoWake);
  period_ends_ = now_ts() + period;
  timer_.expires_after(std::chrono::nanoseconds(period));
  timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec) {
    if (ec) return;
    self->remove();
  }));
}

// Brings the end of a running period forward to at most most from now and never pushes it later.
// It does nothing before the connection has ended or after removal. Re-arming timer_ cancels the
// earlier wait, whose handler sees an error and returns.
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

// Final teardown, run at most once. It fills a default end reason if none was set, fails pending
// operations and completes close waiters with close_info_. ep_ is cleared before forget, and keep
// holds the object alive while forget drops the endpoint's shared references.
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
  // Accept waiters get no_stream instead of the end reason.
  for (auto& w : pending_accept_) w.complete(std::unexpected(make_error_code(TransportErrc::no_stream)));
  pending_accept_.clear();
}

void ConnImpl::heard_from_peer(ngtcp2_tstamp ts) {
  // The idle timeout in force: the smaller of the two advertised ones (zero means none),
  // and never less than three probe timeouts.
  ngtcp2_duration timeout = ep_ ? ep_->config().max_idle_timeout_ms * NGTCP2_MILLISECONDS : 0;
  if (const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
      remote && remote->max_idle_timeout != 0 && (timeout == 0 || remote->max_idle_timeout < timeout)) {
    timeout = remote->max_idle_timeout;
  }
  // Example: 30 s local and 10 s remote give 10 s, raised to three probe timeouts if those are
  // longer; both zero means no deadline.
  idle_deadline_ = timeout == 0 ? UINT64_MAX : ts + std::max(timeout, 3 * ngtcp2_conn_get_pto(conn_));
}

void ConnImpl::drop_idle() {
  // Silently: the peer is not listening, so no close is sent.
  end_reason_ = make_error_code(TransportErrc::timed_out);
  close_info_.reason = "idle timeout";
  remove();
}

// Schedules the next wake at the earlier of the transport's expiry and the idle deadline, with a
// window the endpoint may batch within. While data or a FIN waits to go out, or the handshake is
// running, the slack shrinks to a quarter of the time left. Example: an expiry 8 ms away with a
// larger kWakeSlack gives 2 ms.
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
  // The window's end is clamped to UINT64_MAX - 1 so adding the slack cannot wrap.
  ep_->schedule_wake(*this, expiry, expiry > UINT64_MAX - 1 - slack ? UINT64_MAX - 1 : expiry + slack);
}

// The idle deadline is checked before the transport handles its expiry. An idle close drops
// silently, a handshake timeout removes without a close, and other errors send a transport close.
// On success, packets are written and a flush is posted rather than sent, so other due connections
// can add to the batch.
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

}  // namespace vossik_server::transport::endpoint::detail
