// Tests: a console context over a small shared state with two bound identities, "alice" and
// "bob", and no player connected.
#pragma once

#include <memory>
#include <string>

#include "core/session/registry.hpp"
#include "core/test_support/ed25519_keys.hpp"
#include "server/rcon.hpp"
#include "server/transport/endpoint/shared.hpp"

namespace vossik_server::rcon::testing {

// The player limit in the status line; the session tests expect "/4".
inline constexpr std::uint32_t MAX_PLAYERS = 4;
// Tests authenticate by sending "auth " followed by this text.
inline const std::string TOKEN = "0123456789abcdef-token";

// Each call builds a new shared state with its own control, so a stop raised in one test never
// reaches another; mods default to none.
inline std::shared_ptr<RconContext> make_context(std::vector<vossik_core::proto::ModEntry> mods = {}) {
  using vossik_core::identity::keyset::KeySet;
  using vossik_core::test_support::TestKey;
  transport::endpoint::Startup startup;
  startup.control = std::make_shared<sim::Control>();
  startup.max_players = MAX_PLAYERS;
  startup.material_map = vossik_core::persist::MaterialMap::identity(8);
  // Seeds 1 and 2 give fixed keys, each stored as a clean identity and named, so commands such as
  // rename can find "bob".
  for (const auto& [seed, name] : {std::pair{1, "alice"}, std::pair{2, "bob"}}) {
    const auto key = TestKey::from_seed(static_cast<std::uint8_t>(seed)).key();
    startup.identities.insert_clean(KeySet(key, std::nullopt, 0));
    startup.identities.put_name_clean(name, vossik_core::identity::uuid_of_root(key));
  }
  auto context = std::make_shared<RconContext>();
  context->token = TOKEN;
  context->mods = std::move(mods);
  context->shared = transport::endpoint::Shared::create(std::move(startup));
  return context;
}

// The uuid TestKey derives from a seed, the same seeds make_context binds.
inline vossik_core::identity::PlayerUuid uuid_of_seed(std::uint8_t seed) {
  return vossik_core::test_support::TestKey::from_seed(seed).uuid();
}

}  // namespace vossik_server::rcon::testing
