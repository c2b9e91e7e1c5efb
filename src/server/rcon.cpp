/*
 * Holds the console's pure pieces: reply building, message framing, the token comparison used at
 * login, Unicode-aware word splitting, a 64-character hex reader, and the text of the allowlist,
 * status and mods answers. authenticate relies on token_matches, and the command interpreter
 * relies on split_words, hex_to_32 and the text builders. Only allowlist touches shared state,
 * through the lock it is handed. Nothing here does I/O; each function returns a value for its
 * caller to send or act on.
 */
#include "server/rcon.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "server/rcon/log_target.hpp"

namespace vossik_server::rcon {

// close is false, so the caller keeps reading after a refusal; a reason of "bad token" becomes
// "error: bad token".
Reply Reply::error(std::string_view reason) { return {fmt::format("error: {}", reason), false}; }

std::string frame(std::string_view text) {
  std::string out;
  // The three extra bytes hold the line feed, the dot and the final line feed, so the appends
  // never reallocate; an empty text frames to "\n.\n".
  out.reserve(text.size() + 3);
  out += text;
  out += "\n.\n";
  return out;
}

bool token_matches(std::string_view presented, std::string_view token) {
  // Only the length check returns early; any difference in content is found only after every byte
  // has been visited.
  if (presented.size() != token.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    // Each byte's XOR is zero exactly when the two bytes agree, and OR-ing keeps any nonzero bit,
    // so diff ends zero only if all bytes match.
    diff = static_cast<unsigned char>(
        diff | (static_cast<unsigned char>(presented[i]) ^ static_cast<unsigned char>(token[i])));
  }
  return diff == 0;
}

AuthOutcome authenticate(std::string_view line, std::string_view token) {
  constexpr std::string_view prefix = "auth ";
  if (!line.starts_with(prefix)) return {false, Reply::error("authenticate first: auth <token>")};
  // Only the text after "auth " is trimmed and compared, so "auth  s3" presents "s3"; the prefix
  // must be exact, so "AUTH s3" gets the first refusal.
  if (token_matches(vossik_core::text::trim(line.substr(prefix.size())), token)) {
    return {true, Reply::ok("ok: authenticated")};
  }
  return {false, Reply::error("bad token")};
}

std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    const auto c = vossik_core::text::char_at(line, i);
    // Only a well-formed character can be white space; an ill-formed byte reads as U+FFFD.
    if (vossik_core::text::is_white_space(c.code)) {
      // Consecutive white space leaves i equal to start, so no empty word is pushed; "kick  alice"
      // gives "kick" and "alice".
      if (i > start) words.push_back(line.substr(start, i - start));
      start = i + c.size;
    }
    i += c.size;
  }
  // The last word has no white space after it and is taken here.
  if (start < line.size()) words.push_back(line.substr(start));
  return words;
}

namespace {

std::optional<std::uint8_t> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

}  // namespace

std::optional<std::array<std::uint8_t, 32>> hex_to_32(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char high = text[2 * i];
    const auto low = hex_digit(text[2 * i + 1]);
    if (!low) return std::nullopt;
    // A "+" in the high place makes the byte the low digit alone, so "+a" gives 10, the same as
    // "0a"; the low place must always be a digit.
    if (high == '+') {
      out[i] = *low;
      continue;
    }
    const auto h = hex_digit(high);
    if (!h) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(*h << 4 | *low);
  }
  return out;
}

Reply allowlist(std::span<const std::string_view> args, sync::RwLock<vossik_core::identity::Allowlist>& list) {
  namespace text = vossik_core::text;
  using vossik_core::identity::PlayerUuid;
  // With no arguments the command lists; words beyond the second are ignored.
  const std::string_view action = args.empty() ? std::string_view("list") : args[0];
  if (action == "list") {
    const auto guard = list.read();
    if (!guard->enforced) return Reply::ok("allowlist: open (everyone may join)");
    std::string out = fmt::format("allowlist: enforced, {} permitted", guard->permitted.size());
    if (guard->permitted.empty()) out += " (nobody may join)";
    for (const auto& uuid : guard->permitted) fmt::format_to(std::back_inserter(out), "\n  {}", uuid.to_hex());
    return Reply::ok(std::move(out));
  }
  if (action == "on" || action == "off") {
    const bool enforced = action == "on";
    // The write guard is a temporary, so the lock is released before logging.
    list.write()->enforced = enforced;
    vossik_core::log::info(TARGET, "allowlist enforcement changed over RCON", {{"enforced", enforced}});
    return Reply::ok(fmt::format("ok: allowlist {}", action));
  }
  if (action == "add" || action == "remove") {
    if (args.size() < 2) return Reply::error(fmt::format("usage: allowlist {} <uuid-hex>", action));
    const auto uuid = PlayerUuid::from_hex(args[1]);
    if (!uuid) return Reply::error("that is not a valid 64-character UUID");
    {
      auto guard = list.write();
      if (action == "add") {
        guard->add(*uuid);
      } else {
        guard->revoke(*uuid);
      }
    }
    vossik_core::log::info(TARGET, "allowlist changed over RCON", {{"uuid", uuid->to_hex()}, {"action", action}});
    return Reply::ok(fmt::format("ok: {} {}", action, uuid->short_hex()));
  }
  return Reply::error(
      fmt::format("unknown allowlist action `{}`; try list, on, off, add, or remove", text::escape_controls(action)));
}

std::string status_text(const sim::Control& control, std::uint32_t max_players,
                        std::span<const std::pair<vossik_core::identity::PlayerUuid, std::string>> players) {
  std::string out = fmt::format("tick {} | players {}/{} | dropped {} | slowest tick {}us", control.tick.load(),
                                players.size(), max_players, control.dropped.load(), control.slowest_us.load());
  for (const auto& [uuid, name] : players)
    fmt::format_to(std::back_inserter(out), "\n  {} ({})", vossik_core::text::escape_controls(name), uuid.short_hex());
  return out;
}

std::string mods_text(std::span<const vossik_core::proto::ModEntry> mods) {
  if (mods.empty()) return "no mods loaded";
  std::string out;
  for (const auto& mod : mods) {
    if (!out.empty()) out += '\n';
    fmt::format_to(std::back_inserter(out), "{} {}", mod.id, mod.version);
  }
  return out;
}

}  // namespace vossik_server::rcon
