// The remote console's text protocol: the banner, the framing of every message (its text, a
// line feed, then a line holding "."), the authentication line with its constant-time token
// check, the splitting of a command line into words, the answers that need nothing but the
// values they print, and the hexadecimal reader for keys. Everything here is pure; the
// listener and the connections that use it run on the network runtime.
#pragma once

#include "core/identity.hpp"
#include "core/proto/records.hpp"
#include "server/sim/control.hpp"
#include "server/sync/rwlock.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

}  // namespace vossik_server::rcon
