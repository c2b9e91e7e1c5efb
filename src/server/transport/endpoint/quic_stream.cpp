/*
 * The stream half of a connection. Received chunks wait in recv_ until a read takes them, and
 * writes are appended to the send queue, which write_pkts turns into packets. wake_reader and
 * wake_writers complete waiting readers, writers and finishers when data arrives, when
 * acknowledgements shrink the unacknowledged count, or when the send side stops. Each user
 * operation that can produce output ends with write_pkts and flush_soon, so what it queued, or the
 * window it opened, leaves in the endpoint's next batch.
 */
#include "server/transport/endpoint/quic_impl.hpp"

#include "core/log.hpp"

namespace vossik_server::transport::endpoint::detail {

void ConnImpl::wake_reader() {
  if (!pending_read_) return;
  auto& [out, done] = *pending_read_;
  std::size_t copied = 0;
  // Copies across as many chunks as fit, popping a chunk once recv_front_ reaches its end. For
  // example, a 10-byte read against chunks of 6 and 8 takes all 6, then 4 of the second, leaving
  // recv_front_ at 4.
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
  // Buffered bytes are always delivered first. Only with nothing buffered does a FIN give a
  // zero-byte read and a reset give stream_reset; otherwise the read stays pending.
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
  // unacked() does not change inside this loop, so either every waiting write completes or none
  // does.
  while (!pending_writes_.empty() && unacked() <= kSendHighWater) {
    pending_writes_.front().complete(VoidResult{});
    pending_writes_.pop_front();
  }
  // A finish completes only once the FIN is sent and every queued byte is acknowledged.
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
  // Only one read may be pending at a time.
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
  // A read left with nothing to take after the connection ended fails with the end reason, though
  // buffered data was still handed over above.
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
  // offered_ grows even when this returns false. std::min keeps the subtraction from wrapping
  // should the acknowledged offset read ahead. For example, with nothing acknowledged, 1 MiB minus
  // 10 already offered and 20 more bytes gives 1 MiB plus 10, which exceeds the high water, so the
  // writer must wait.
  return offered - std::min(offered, acked) <= kSendHighWater;
}

bool ConnImpl::enqueue(std::vector<std::vector<std::uint8_t>>& buffers) {
  // No data may follow a requested FIN.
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
      // Large buffers are moved in, leaving the caller's vector emptied.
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
    // Refusal other than an ended connection means the send side stopped or a finish was
    // requested; both report stream_reset.
    done.complete(std::unexpected(ended_ ? end_reason_ : make_error_code(TransportErrc::stream_reset)));
    return;
  }
  // The write completes while the unacknowledged total is within the high water, before its bytes
  // are even sent.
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
  // Completes the finish at once if everything was already acknowledged when write_pkts sent the
  // FIN.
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
  // Cleared on each call, so a window the client has since widened is tried again.
  blocked_ = false;
  const ngtcp2_tstamp ts = now_ts();
  const std::size_t max_size = std::min(kMaxDatagram, ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_));
  std::array<ngtcp2_vec, 16> vec{};
  for (;;) {
    std::int64_t sid = -1;
    std::size_t nvec = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    // Stream data is offered only while something is unsent or a FIN is owed. Otherwise the call
    // writes only acknowledgements and control frames.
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
          // For example, a 500-byte chunk at offset 1000 with sent_ at 1200 skips 200 and hands
          // over 300 bytes.
          const std::size_t skip = static_cast<std::size_t>(sent_ > off ? sent_ - off : 0);
          vec[nvec].base = chunk.data() + skip;
          vec[nvec].len = chunk.size() - skip;
          ++nvec;
        }
        off = end;
      }
      // FIN rides along only when the vector reaches the very end of the queue, or when nothing is
      // left unsent.
      if (fin_wanted_ && nvec > 0 &&
          vec[nvec - 1].base + vec[nvec - 1].len == send_.back().data() + send_.back().size()) {
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      } else if (fin_wanted_ && sent_ == queued_) {
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
    }
    auto slot = ep_->out_slot();
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_pkt_info pi{};
    const auto nwrite = ngtcp2_conn_writev_stream(conn_, &ps_.path, &pi, slot.data(), max_size, &ndatalen, flags, sid,
                                                  nvec ? vec.data() : nullptr, nvec, ts);
    if (ndatalen >= 0 && sid >= 0) {
      sent_ += static_cast<std::uint64_t>(ndatalen);
      // The transport may take only part of the vector, so the FIN counts as sent only when all
      // queued bytes went with it.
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
    // Zero bytes means the transport has nothing more to send now.
    if (nwrite == 0) break;
    ep_->commit_out(static_cast<std::size_t>(nwrite), remote_);
  }
  // Records the send time so the transport can pace the next packets.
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
  // The cursor stops at the last buffer even when that buffer is fully sent, so it always names an
  // existing buffer. For example, with buffers of 100 and 50 and sent_ at 120, it stops at index 1
  // with base 100.
  while (cursor_ + 1 < send_.size() && cursor_base_ + send_[cursor_].size() <= sent_) {
    cursor_base_ += send_[cursor_].size();
    ++cursor_;
  }
}

}  // namespace vossik_server::transport::endpoint::detail
