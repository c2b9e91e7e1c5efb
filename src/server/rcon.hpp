// The remote console: plain-text lines over loopback TCP for an operator on the same machine.
// The listener accepts loopback peers only and runs each connection as a task of its own on
// the network runtime; a connection gets the banner, must authenticate with the shared token
// on its first line, then sends one command per line. Every message the server sends is its
// text, a line feed, then a line holding ".". A line (with its line feed) must stay below
// 8192 bytes; there are no time-outs and no limit on connections.
//
// The pure parts (framing, the token check, word splitting, the fixed answers, the hex
// reader) are in rcon.cpp; the command interpreter is in rcon/commands.cpp and the listener
// and connections in rcon/session.cpp. The context is built once and only read afterwards.
#pragma once

#include "core/error.hpp"
#include "core/identity.hpp"
#include "core/proto/records.hpp"
#include "server/config.hpp"
#include "server/sim/control.hpp"
#include "server/sync/rwlock.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vossik_server::transport::endpoint {
class Shared;
}  // namespace vossik_server::transport::endpoint

namespace vossik_server::rcon {

// The answer to one line: its text, and whether the connection closes after it.
struct Reply {
  std::string text;
  bool close = false;

  static Reply ok(std::string text) { return {std::move(text), false}; }
  // A refusal: "error: " and the reason; the connection stays open.
  static Reply error(std::string_view reason);
  friend bool operator==(const Reply&, const Reply&) = default;
};

// Sent as soon as a connection opens, before anything is read (48 bytes framed).
inline constexpr std::string_view BANNER = "vossik rcon. first line must be: auth <token>";
inline constexpr std::string_view HELP =
    "status | save | stop | kick <name> [reason] | mods | rename <name> <new> | "
    "rebind <uuid> <pubkey-hex> | allowlist [list|on|off|add <uuid>|remove <uuid>] | quit";
// A line read with its line feed must be shorter than this many bytes.
inline constexpr std::size_t MAX_LINE = 8192;

// One message as it goes on the wire: `text`, a line feed, ".", a line feed.
[[nodiscard]] std::string frame(std::string_view text);

// Whether `presented` equals `token`. Tokens of different lengths differ at once; otherwise
// every byte is compared, so the time does not depend on where they differ.
[[nodiscard]] bool token_matches(std::string_view presented, std::string_view token);

// The first non-blank line of a connection, already trimmed: "auth " then the token (itself
// trimmed) authenticates; anything else is answered and closes the connection.
struct AuthOutcome {
  bool authenticated = false;
  Reply reply;
};
[[nodiscard]] AuthOutcome authenticate(std::string_view line, std::string_view token);

// `line` split at runs of Unicode white space, without empty words. Bytes that are not valid
// UTF-8 are never taken for white space.
[[nodiscard]] std::vector<std::string_view> split_words(std::string_view line);

// 64 characters read as 32 base-16 pairs; a pair is two hexadecimal digits (either case) or
// "+" and one digit. Anything else gives nothing.
[[nodiscard]] std::optional<std::array<std::uint8_t, 32>> hex_to_32(std::string_view text);

// The allowlist command over its arguments (the words after "allowlist"; only the first two
// count): list it, switch enforcement on or off, or add or remove one uuid. Takes the lock
// itself, for reading to list and for writing to change; the changes live in memory only.
[[nodiscard]] Reply allowlist(std::span<const std::string_view> args,
                              sync::RwLock<vossik_core::identity::Allowlist>& list);

// "tick {} | players {}/{} | dropped {} | slowest tick {}us", then one line per player,
// "  {name} ({short uuid})", in the order given (ascending uuid).
[[nodiscard]] std::string status_text(
    const sim::Control& control, std::uint32_t max_players,
    std::span<const std::pair<vossik_core::identity::PlayerUuid, std::string>> players);

// One "{id} {version}" line per mod, in order, or "no mods loaded".
[[nodiscard]] std::string mods_text(std::span<const vossik_core::proto::ModEntry> mods);

// What the listener and every connection share; never changed once built.
struct RconContext {
  // The configured token, exactly as written (surrounding white space included).
  std::string token;
  // The loaded mods in the order clients receive them.
  std::vector<vossik_core::proto::ModEntry> mods;
  // The control block, the players, the kick channel, the identities and the allowlist.
  std::shared_ptr<transport::endpoint::Shared> shared;
};

// Why a listener or a connection ended.
class RconError final : public vossik_core::ErrorWithSource {
 public:
  enum class Kind { NotLoopback, Io, LineTooLong };

  static RconError not_loopback(const config::SocketAddr& addr);
  static RconError io(std::error_code code) { return RconError(Kind::Io, code, {}); }
  static RconError line_too_long() { return RconError(Kind::LineTooLong, {}, {}); }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::error_code code() const { return code_; }
  // The address refused, the system's text of an I/O failure, or "RCON line too long".
  [[nodiscard]] std::string message() const override;

 private:
  RconError(Kind kind, std::error_code code, std::string addr) : kind_(kind), code_(code), addr_(std::move(addr)) {}
  Kind kind_;
  std::error_code code_;
  std::string addr_;
};

// Runs one trimmed, non-empty line of an authenticated connection. kick, rename and rebind
// wait for the identity registry; everything else answers at once. The line must outlive
// the wait.
[[nodiscard]] asio::awaitable<Reply> execute(const RconContext& context, std::string_view line);

// Completes once the simulation's stop flag is up or `ended` is true, looking at both at once
// and then every 100 ms. `ended` is written on the waiter's strand only.
[[nodiscard]] asio::awaitable<void> wait_for_stop(const transport::endpoint::Shared& shared, const bool& ended);

// One connection from the banner to the close; the sending direction is shut down however it
// ends. Succeeds when the peer closes, after a refused first line, a wrong token or a reply
// that closes; fails on an over-long line or a read or write error.
[[nodiscard]] asio::awaitable<std::expected<void, RconError>> session(asio::ip::tcp::socket socket,
                                                                      std::shared_ptr<const RconContext> context);

// Told the address actually bound (the real port when 0 was asked for).
using Bound = std::function<void(const asio::ip::tcp::endpoint&)>;

// The listener: refuses a non-loopback address before binding, then accepts until the stop
// flag is up (success, open connections untouched) or accepting fails for good. Running out
// of descriptors or buffers, or a peer giving up, only pauses it: one WARN for a run of such
// failures, a short wait, and it accepts again. Each loopback peer gets
// a connection task on a strand of its own; any other peer is closed without a byte. Runs on
// an io_context's executor (the network runtime).
[[nodiscard]] asio::awaitable<std::expected<void, RconError>> serve(config::SocketAddr addr,
                                                                    std::shared_ptr<const RconContext> context,
                                                                    Bound bound = {});

}  // namespace vossik_server::rcon
