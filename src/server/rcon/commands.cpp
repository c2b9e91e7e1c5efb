// The console's command interpreter. Replies echo words of the line and bound names with
// their control characters escaped, so nothing a client types can start a line of its own.
#include <fmt/format.h>

#include <chrono>

#include "core/log.hpp"
#include "core/session/registry.hpp"
#include "core/text.hpp"
#include "server/rcon.hpp"
#include "server/rcon/log_target.hpp"
#include "server/transport/endpoint/shared.hpp"

namespace vossik_server::rcon {
namespace {

namespace text = vossik_core::text;
using vossik_core::identity::PlayerUuid;
using Words = std::span<const std::string_view>;

// Every word or name echoed back goes through here, so a typed ESC comes back as the four
// characters \x1b instead of reaching the operator's terminal.
std::string shown(std::string_view word) { return text::escape_controls(word); }

Reply no_player(std::string_view name) { return Reply::error(fmt::format("no player named `{}`", shown(name))); }

// Seconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before the epoch gives a negative count, which is clamped to 0 instead of wrapping
  // in the unsigned cast.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

asio::awaitable<Reply> kick(transport::endpoint::Shared& shared, Words args) {
  if (args.empty()) co_return Reply::error("usage: kick <name> [reason]");
  const std::string_view name = args[0];
  std::string reason;
  // The reason words are rejoined with single spaces because split_words has already dropped the
  // original white space: "kick alice too \t slow" sends "too slow".
  if (args.size() == 1) {
    reason = "kicked by an operator";
  } else {
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (i > 1) reason += ' ';
      reason += args[i];
    }
  }
  std::optional<PlayerUuid> uuid;
  {
    // Held for the lookup only; the kick itself needs no lock of the registry.
    auto registry = co_await shared.identities.lock();
    const auto& names = registry->names();
    // The name is matched exactly, so case matters.
    if (auto it = names.find(name); it != names.end()) uuid = it->second;
  }
  if (!uuid) co_return no_player(name);
  // A false return from shared.kick is answered as nobody being connected to kick.
  if (!shared.kick(*uuid, reason)) co_return Reply::error("nobody is connected to kick");
  vossik_core::log::info(TARGET, "kicked over RCON", {{"player", name}, {"reason", reason}});
  co_return Reply::ok(fmt::format("ok: kicked {}", shown(name)));
}

asio::awaitable<Reply> rename(transport::endpoint::Shared& shared, Words args) {
  if (args.size() != 2) co_return Reply::error("usage: rename <name> <new-name>");
  const std::string_view from = args[0];
  const std::string_view to = args[1];
  // A name is shown to every player and written to logs: no control character may reach it.
  if (text::has_control_character(to)) co_return Reply::error("a name must not hold a control character");
  // The control-character check runs before the lock is awaited and before the old name is looked
  // up, so a bad new name is refused even for an unknown player.
  auto registry = co_await shared.identities.lock();
  const auto& names = registry->names();
  const auto old = names.find(from);
  if (old == names.end()) co_return no_player(from);
  const PlayerUuid uuid = old->second;
  // A new name already held by the same uuid passes, so renaming alice to alice succeeds.
  if (auto held = names.find(to); held != names.end() && held->second != uuid) {
    co_return Reply::error(fmt::format("`{}` is already held by someone else", shown(to)));
  }
  // Any refusal from bind_name is passed on with its own message.
  if (auto bound = registry->bind_name(to, uuid); !bound) co_return Reply::error(bound.error().message());
  vossik_core::log::info(TARGET, "renamed over RCON", {{"from", from}, {"to", to}});
  co_return Reply::ok(fmt::format("ok: {} is now {}", shown(from), shown(to)));
}

asio::awaitable<Reply> rebind(transport::endpoint::Shared& shared, Words args) {
  if (args.size() != 2) co_return Reply::error("usage: rebind <uuid-hex> <new-root-pubkey-hex>");
  // The arguments are checked in the order uuid, key text, key point, so the first bad one decides
  // the reply; only then is the registry lock awaited.
  const auto uuid = PlayerUuid::from_hex(args[0]);
  if (!uuid) co_return Reply::error("that is not a valid 64-character UUID");
  // The key goes through hex_to_32, which also accepts "+" pairs, while the uuid goes through
  // PlayerUuid::from_hex.
  const auto bytes = hex_to_32(args[1]);
  if (!bytes) co_return Reply::error("that is not a valid 64-character public key");
  const auto key = vossik_core::identity::public_key_from_bytes(*bytes);
  if (!key) co_return Reply::error("that is not a usable Ed25519 public key");
  auto registry = co_await shared.identities.lock();
  // The current time in seconds is handed to the registry with the new key; an unknown uuid comes
  // back as the registry's error.
  if (auto done = registry->admin_rebind(*uuid, *key, now_seconds()); !done) {
    co_return Reply::error(done.error().message());
  }
  // Logged at WARN, not INFO, with the full uuid and the key text as typed.
  vossik_core::log::warn(TARGET, "ADMIN REBIND: an identity's root key was replaced over RCON",
                         {{"uuid", uuid->to_hex()}, {"new_root_key", args[1]}});
  co_return Reply::ok(fmt::format("ok: {} rebound to {}", uuid->short_hex(), args[1]));
}

}  // namespace

asio::awaitable<Reply> execute(const RconContext& context, std::string_view line) {
  const auto words = split_words(line);
  // A line of only white space gets an empty reply that does not close.
  if (words.empty()) co_return Reply::ok("");
  const std::string_view command = words[0];
  const Words args = Words(words).subspan(1);
  auto& shared = *context.shared;
  const auto& control = *shared.control();
  // Commands are matched in this order by exact, case-sensitive comparison.
  if (command == "help") co_return Reply::ok(std::string(HELP));
  if (command == "status") co_return Reply::ok(status_text(control, shared.max_players(), shared.online_players()));
  if (command == "save") {
    shared.control()->save_now.store(true);
    co_return Reply::ok("ok: save requested");
  }
  if (command == "stop") {
    vossik_core::log::info(TARGET, "stop requested over RCON");
    shared.control()->stop.store(true);
    // stop raises the flag and also closes this connection; a repeat raises it again and answers
    // the same way.
    co_return Reply{"ok: stopping", true};
  }
  // The registry commands are awaited because they lock the identities mutex; words holds views
  // into line, which must stay alive across these waits.
  if (command == "kick") co_return co_await kick(shared, args);
  if (command == "mods") co_return Reply::ok(mods_text(context.mods));
  if (command == "rename") co_return co_await rename(shared, args);
  if (command == "rebind") co_return co_await rebind(shared, args);
  if (command == "allowlist") co_return allowlist(args, shared.allowlist);
  // quit and exit close only this connection; no flag is raised.
  if (command == "quit" || command == "exit") co_return Reply{"bye", true};
  co_return Reply::error(fmt::format("unknown command `{}`; try `help`", shown(command)));
}

}  // namespace vossik_server::rcon
