// How much bulk traffic (the player's outbox: entities, views, dialogs) a connection adds on
// one turn. The player's own updates (its state, chat, chunks) are written whatever waits;
// bulk traffic goes out only while what the client has not yet taken stays below a ceiling,
// so that what the client reads next is never far behind. A turn's share is what the
// ceiling leaves free; it grows by what the client took since the last turn, so bulk follows
// the client's own pace and catches up over later turns.
//
// What the client took is what its flow control tells: it opens its window again only after
// reading part of it (commonly half), so the ceiling leaves half a window to be read before
// the client announces anything, and a little more so that bulk always moves; a message
// larger than the share still leaves once no more than that half counts as not taken. What
// the client has not read when its own update is written is then at most half its window,
// the headroom and one message.
#pragma once

#include "server/transport/endpoint/messages.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace vossik_server::transport::endpoint {

// What the ceiling allows beyond half the client's window.
inline constexpr std::size_t BULK_HEADROOM = 64 * 1024;

// The share of a turn. `written`: every byte given to the stream so far, the turn's own
// gathered bytes included; `taken`: what the client has taken of them; `window`: the client's
// stream window, 0 when unknown (no limit then).
[[nodiscard]] inline Share bulk_share(std::uint64_t written, std::uint64_t taken, std::uint64_t window) {
  if (window == 0) return Share{};
  const std::uint64_t untaken = written - std::min(taken, written);
  const std::uint64_t ceiling = window / 2 + BULK_HEADROOM;
  const std::uint64_t free = ceiling > untaken ? ceiling - untaken : 0;
  Share share;
  share.bytes = static_cast<std::size_t>(std::min<std::uint64_t>(free, SIZE_MAX));
  // A message larger than the share leaves once no more than half the window is counted as
  // not taken: a client that read everything may not have said so yet, and waiting for it to
  // say so would wait for ever.
  share.may_exceed = untaken <= window / 2;
  return share;
}

}  // namespace vossik_server::transport::endpoint
