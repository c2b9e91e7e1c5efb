// The server's side of the scripts' inventory and held-tool functions, over the inventories,
// hotbar selections and player records of the shared transport state. Built once when the
// simulation thread starts and installed in the script host; called on that thread. Nothing
// here is an error: a player who is not in the world, a missing view or a slot past the end
// answers none, 0 or false.
#pragma once

#include "core/dig/tools.hpp"
#include "core/inventory/access.hpp"
#include "server/transport/endpoint/shared.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vossik_server::handle {

class Carried final : public vossik_core::inventory::Access {
 public:
  explicit Carried(std::shared_ptr<transport::endpoint::Shared> shared) : shared_(std::move(shared)) {}

  [[nodiscard]] vossik_core::inventory::Listed contents(const vossik_core::identity::PlayerUuid& player,
                                                        std::string_view view) override;
  vossik_core::inventory::Moved give(const vossik_core::identity::PlayerUuid& player, std::string_view view,
                                     std::optional<std::size_t> slot, vossik_core::inventory::Stack stack) override;
  // The stack in the selected hotbar slot of "player:main" (slot 0 until one is selected).
  [[nodiscard]] std::optional<vossik_core::inventory::Stack> held(
      const vossik_core::identity::PlayerUuid& player) override;
  // The view is named byte for byte: case counts.
  [[nodiscard]] std::optional<vossik_core::inventory::Stack> slot(const vossik_core::identity::PlayerUuid& player,
                                                                  std::string_view view, std::size_t index) override;
  vossik_core::inventory::Moved take(const vossik_core::identity::PlayerUuid& player, std::string_view view,
                                     std::optional<std::size_t> slot, const vossik_core::inventory::Stack& kind,
                                     std::uint32_t units) override;

 private:
  std::shared_ptr<transport::endpoint::Shared> shared_;
};

class HeldTools final : public vossik_core::dig::Tools {
 public:
  explicit HeldTools(std::shared_ptr<transport::endpoint::Shared> shared) : shared_(std::move(shared)) {}

  [[nodiscard]] std::optional<std::string> tool(const vossik_core::identity::PlayerUuid& player) override;
  // False for a tool no mod registered or a player not in the world; the hand is unchanged.
  bool set_tool(const vossik_core::identity::PlayerUuid& player, const std::optional<std::string>& tool) override;

 private:
  std::shared_ptr<transport::endpoint::Shared> shared_;
};

}  // namespace vossik_server::handle
