// The server's side of the scripts' plan functions: capture from the world the tick lends,
// the mods' stored plans, and the stamp queue. Every call is made on the simulation thread
// from a script function and holds the loan's mutex for its whole length; with no world lent
// (during registration and generation, and between the tick's lending stretches) the world
// calls answer as for a failure. A stamp is queued only into a domain that exists: one
// destroyed, or one whose destruction waits for its rows to be deleted, is refused, so that
// nothing writes the destroyed domain again and no save stores a stamp aimed at it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/domain.hpp"
#include "core/plan.hpp"
#include "server/lease/far_writes.hpp"
#include "server/lease/lease.hpp"
#include "server/plans/names.hpp"
#include "server/plans/stamps.hpp"
#include "server/world/world.hpp"

namespace vossik_server::plans {

// Where the tick puts its world while scripts may read it: empty except while lent.
using WorldLoan = lease::WorldSlot;

class Shared final : public vossik_core::plan::Access {
 public:
  // What a stamp costs for the chunks it reaches is `far`'s answer (nothing without one);
  // `domains` says which domains exist (every one, without it).
  Shared(std::shared_ptr<WorldLoan> loan, std::shared_ptr<const Names> names, std::shared_ptr<Stamps> stamps,
         std::shared_ptr<lease::FarWrites> far = nullptr,
         std::shared_ptr<vossik_core::domain::Access> domains = nullptr)
      : loan_(std::move(loan)),
        names_(std::move(names)),
        stamps_(std::move(stamps)),
        far_(std::move(far)),
        domains_(std::move(domains)) {}

  std::expected<vossik_core::plan::Plan, vossik_core::plan::CaptureError> capture(
      std::string_view domain, vossik_core::coords::BlockPos corner, vossik_core::coords::BlockPos other) override;
  // A refusal past the quota is the mod's to answer and is not logged; a failed store is.
  std::expected<void, vossik_core::plan::SaveRefusal> save(std::string_view mod_id, std::string_view name,
                                                           const vossik_core::plan::Plan& plan) override;
  std::optional<vossik_core::plan::Plan> load(std::string_view mod_id, std::string_view name) override;
  std::vector<std::string> names(std::string_view mod_id) override;
  bool forget(std::string_view mod_id, std::string_view name) override;
  bool stamp(std::string_view domain, vossik_core::coords::BlockPos origin, vossik_core::plan::Plan plan,
             vossik_core::plan::Charge charge) override;
  bool stamp_schematic(std::string_view domain, vossik_core::coords::BlockPos origin,
                       std::vector<vossik_core::detgen::buffer::StampBlock> blocks,
                       vossik_core::plan::Charge charge) override;
  std::uint64_t write_charge(std::string_view domain, vossik_core::coords::ChunkPos chunk) override;

 private:
  std::shared_ptr<WorldLoan> loan_;
  std::shared_ptr<const Names> names_;
  std::shared_ptr<Stamps> stamps_;
  std::shared_ptr<lease::FarWrites> far_;
  std::shared_ptr<vossik_core::domain::Access> domains_;
};

}  // namespace vossik_server::plans
