// Each player's dig in progress and what it has paid so far, kept in the player's record of
// the player table. The connection task starts and stops digs and reports their progress; the
// tick advances them one tick at a time and pays their drops. Every operation that names a
// player takes the player table once and releases it before returning; none of them holds it
// while taking `inventories` (the tick calls can_carry and credit between them).
#pragma once

#include "core/block.hpp"
#include "core/coords.hpp"
#include "core/dig/dig.hpp"
#include "core/dig/drops.hpp"
#include "core/dig/hardness.hpp"
#include "core/identity.hpp"
#include "core/inventory/stack.hpp"
#include "core/material.hpp"
#include "core/proto/server.hpp"
#include "server/transport/endpoint/inventories.hpp"
#include "server/transport/endpoint/players.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vossik_server::transport::endpoint {

// The hardness of a material with no entry, and the least hardness a dig uses.
inline constexpr float DEFAULT_HARDNESS = 0.75F;
inline constexpr float MIN_HARDNESS = 0.0001F;

struct DigTables {
  // A tool's dig speed on particular materials.
  std::map<std::string, std::map<vossik_core::material::MaterialId, float>, std::less<>> tool_speeds;
  // What a block of a material pays per full block, when it has a drops rule.
  std::map<vossik_core::material::MaterialId, std::vector<vossik_core::dig::drops::Drop>> block_drops;
  // Block ids to materials, for the drops a dig hook names.
  std::map<std::string, vossik_core::material::MaterialId, std::less<>> block_ids;
  std::map<vossik_core::material::MaterialId, vossik_core::dig::hardness::Resistance> hardness;
};

// What one tick of a dig did.
struct DigStep {
  std::uint32_t crumbled = 0;  // cells that come off this tick
  bool finished = false;       // every cell of the dig has come off
  bool first = false;          // these are the dig's first cells
  friend bool operator==(const DigStep&, const DigStep&) = default;
};

struct DigEntry {
  vossik_core::identity::PlayerUuid player;
  vossik_core::coords::SubNodePos target;
  std::uint8_t brush = 0;
  bool fresh = false;  // no tick counted and no cell off yet
};

// Start a dig at a cell, or stop digging.
struct DigStart {
  vossik_core::coords::SubNodePos target;
};
struct DigCancel {};
using DigRequest = std::variant<DigStart, DigCancel>;

class Digs {
 public:
  Digs(DigTables tables, std::shared_ptr<const ToolTable> tools, std::shared_ptr<PlayerTable> players);
  Digs(const Digs&) = delete;
  Digs& operator=(const Digs&) = delete;
  virtual ~Digs() = default;

  [[nodiscard]] const DigTables& dig_tables() const { return tables_; }

  // Starts, moves or stops the player's dig; a player with no tool cannot dig.
  void set_dig(const vossik_core::identity::PlayerUuid& player, const DigRequest& request);
  // The dig in progress takes its block as one piece from now on.
  void make_dig_whole(const vossik_core::identity::PlayerUuid& player);
  // One tick of the player's dig with `cells` to remove of `material` at `hardness`; none
  // without a record, a tool or a dig.
  std::optional<DigStep> advance_dig(const vossik_core::identity::PlayerUuid& player, std::uint32_t cells,
                                     vossik_core::material::MaterialId material, float hardness);
  [[nodiscard]] std::optional<vossik_core::proto::ServerMessage> dig_progress(
      const vossik_core::identity::PlayerUuid& player) const;
  // Every dig in progress, in player order.
  [[nodiscard]] std::vector<DigEntry> digs_in_progress() const;
  // Replaces what the dig pays with the named blocks' materials (unregistered names are left
  // out with a WARN); no list restores the block's own rule. What is owed stays.
  void set_dig_drops(const vossik_core::identity::PlayerUuid& player,
                     const std::optional<std::vector<std::pair<std::string, std::uint32_t>>>& drops);
  // What the removed stacks pay, without recording the payment.
  [[nodiscard]] std::vector<vossik_core::inventory::Stack> would_yield(
      const vossik_core::identity::PlayerUuid& player, const std::vector<vossik_core::inventory::Stack>& removed) const;
  // What the removed stacks pay, recorded in the dig's yield.
  std::vector<vossik_core::inventory::Stack> yield_of(const vossik_core::identity::PlayerUuid& player,
                                                      std::vector<vossik_core::inventory::Stack> removed);
  // The seconds a full block takes at speed 1: air 0; a mixed block the dominance-weighted
  // harmonic mean of its cells.
  [[nodiscard]] float block_hardness_of(const vossik_core::block::BlockValue& block) const;
  // Whether the player places whole blocks (0) or single cells (1).
  [[nodiscard]] std::uint8_t place_brush(const vossik_core::identity::PlayerUuid& player) const;

 private:
  std::vector<vossik_core::inventory::Stack> pay(vossik_core::dig::drops::Yield& yield,
                                                 std::vector<vossik_core::inventory::Stack> removed) const;

  const DigTables tables_;
  const std::shared_ptr<const ToolTable> tools_;
  const std::shared_ptr<PlayerTable> players_;
};

}  // namespace vossik_server::transport::endpoint
