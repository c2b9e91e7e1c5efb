/*
 * Runs the UDP side of the endpoint. It reads datagrams in batches with recvmmsg and routes each
 * by destination CID to its connection, or creates one from a valid Initial. It also queues
 * outgoing packets that flush sends with sendmmsg. Connections share one timer: each keeps a wake
 * window in wakes_ and wake_bys_, arm_wake aims at the earliest window end, and on_wake runs every
 * connection whose window has started. close_all and maybe_idle shut the endpoint down, closing
 * the socket once the last connection is forgotten.
 */
#include "server/transport/endpoint/quic_impl.hpp"

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>

#include <cerrno>

namespace vossik_server::transport::endpoint::detail {

// Waits for readability only, so on_readable can drain the socket itself; the handler runs on the
// strand and holds the endpoint alive.
void EndpointImpl::start_receive() {
  socket_.async_wait(asio::ip::udp::socket::wait_read,
                     asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec) {
                       if (ec) return;
                       self->on_readable();
                     }));
}

// Reads up to 16 rounds of kBatch datagrams, stopping after a short or failed round, and skips
// truncated ones. Wake re-arming is held off until the whole batch is handled. Then queued output
// is flushed and the next wait is started if the socket is still open.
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
      // Reset each round because recvmmsg overwrites it with the sender's address length.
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
      // Only the returned address length is copied, and the endpoint is resized to it, so IPv4 and
      // IPv6 senders both fit.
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
  // An unsupported version gets a Version Negotiation offering only QUIC v1, with random unused
  // bits in the first byte.
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (closing_) return;
    const std::array<std::uint32_t, 1> versions{NGTCP2_PROTO_VER_V1};
    std::uint8_t unused = 0;
    random_bytes(&unused, 1);
    auto slot = out_slot();
    const auto n = ngtcp2_pkt_write_version_negotiation(slot.data(), slot.size(), unused, vc.scid, vc.scidlen, vc.dcid,
                                                        vc.dcidlen, versions.data(), versions.size());
    if (n > 0) commit_out(static_cast<std::size_t>(n), from);
    return;
  }
  if (rv != 0) return;
  if (auto it = by_cid_.find(cid_key(vc.dcid, vc.dcidlen)); it != by_cid_.end()) {
    // The copy keeps the connection alive even if handling the packet erases its map entry.
    auto conn = it->second;
    conn->on_datagram(data, len, from);
    return;
  }
  if (closing_) return;
  ngtcp2_pkt_hd hd{};
  // Only a packet that ngtcp2_accept takes as a client Initial creates a connection; anything else
  // to an unknown CID is dropped.
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  auto conn = std::make_shared<ConnImpl>(this, strand_, from);
  if (!conn->init(hd, local_)) return;
  conns_.insert(conn);
  conn_count_.store(conns_.size());
  // Both initial CIDs are routed before the packet is processed.
  for (const auto& key : conn->cids()) by_cid_[key] = conn;
  conn->on_datagram(data, len, from);
}

// Coalesces requests into one flush posted on the strand.
void EndpointImpl::flush_soon() {
  if (out_n_ == 0 || flush_posted_) return;
  flush_posted_ = true;
  asio::post(strand_, [self = shared_from_this()] {
    self->flush_posted_ = false;
    self->flush();
  });
}

// Sends all queued datagrams; the queue is emptied whatever the outcome, including when the socket
// is closed.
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
  // sendmmsg may send fewer than asked, so each pass resumes from done.
  while (done < out_n_) {
    const int n =
        ::sendmmsg(socket_.native_handle(), msgs.data() + done, static_cast<unsigned>(out_n_ - done), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A full socket buffer or an unreachable peer: the packets are lost and the
      // transport's loss recovery sends them again.
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        ++done;  // skip the failing datagram
      else
        break;
      continue;
    }
    done += static_cast<std::size_t>(n);
  }
  out_n_ = 0;
}

// If the endpoint is closing or the accept queue is full, the connection is closed with code 0
// instead of handed out.
void EndpointImpl::announce(const std::shared_ptr<ConnImpl>& conn) {
  if (closing_ || !accepted_.try_push(Connection(conn))) {
    conn->close_app(0, "server is not accepting connections");
  }
}

// Drops the wake entries, the connection set entry and every CID route that still points at this
// connection, since a key may now map to another one. The last connection to leave can make the
// endpoint idle.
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

// Keeps conn.wake_at_ and wake_by_ equal to its entries in both sets, with wakes_ ordered by start
// and wake_bys_ by end. An unchanged window does nothing, and kNoWake as the start removes it.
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

// The timer aims at the earliest window end, so one wake can serve several connections whose
// windows overlap.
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
  // The weak pointer lets the endpoint be destroyed while a wait is pending.
  wake_timer_.async_wait(asio::bind_executor(strand_, [weak = weak_from_this()](std::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) {
      self->wake_armed_ = kNoWake;
      self->on_wake();
    }
  }));
}

// Each due connection's schedule is cleared before on_timer runs, so on_timer can register a new
// one. Shared pointers keep each alive through its own removal, and re-arming happens once at the
// end.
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

// The first call stops accepting and stores code and reason; every call closes all current
// connections, and those already ended ignore it.
void EndpointImpl::close_all(std::uint64_t code, std::string reason) {
  if (!closing_) {
    closing_ = true;
    close_code_ = code;
    close_reason_ = reason;
    accepted_.close();
    // Connections handed out but never taken from the queue end with the others.
    for (auto& c : accepted_.drain()) (void)c;
  }
  // Copied first because close_app can remove connections from conns_.
  std::vector<std::shared_ptr<ConnImpl>> all(conns_.begin(), conns_.end());
  for (auto& c : all) {
    c->close_app(code, reason);
    // Closes made earlier hold their own, longer periods: shutting down waits on none of them.
    c->hold_period(kShutdownClosingPeriod);
  }
  flush();
  maybe_idle();
}

// Completes at once if no connections remain; otherwise maybe_idle completes it when the last one
// is forgotten.
void EndpointImpl::wait_idle(sync::Completion<> done) {
  if (conns_.empty()) {
    done.complete();
  } else {
    idle_waiters_.push_back(std::move(done));
  }
}

}  // namespace vossik_server::transport::endpoint::detail
