// The server's side of the scripts' HUD functions: a mod's value set goes to the transport's
// per-player HUD outbox and a chat line to the player's notices, both for connected players
// only; the operator list is the one fixed at start-up. Holds nothing but the transport's
// shared state.
//
// Locks: the player table for the online check, then, alone, the HUD lock or the notice
// lock. The operator set is read without a lock: it never changes after start-up.
#pragma once

#include <memory>
#include <string>

#include "core/hud/state.hpp"
#include "server/transport/endpoint/shared.hpp"

namespace vossik_server::hud {

class Shared final : public vossik_core::hud::state::Access {
 public:
  explicit Shared(std::shared_ptr<transport::endpoint::Shared> shared) : shared_(std::move(shared)) {}

  bool set_hud(const std::string& mod_id, const vossik_core::identity::PlayerUuid& player,
               vossik_core::hud::state::Values values) override;
  bool is_operator(const vossik_core::identity::PlayerUuid& player) override;
  // False also when the player's notices are full and the line was dropped.
  bool chat_to(const vossik_core::identity::PlayerUuid& player, const std::string& line) override;

 private:
  std::shared_ptr<transport::endpoint::Shared> shared_;
};

}  // namespace vossik_server::hud
