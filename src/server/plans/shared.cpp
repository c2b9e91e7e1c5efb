/*
 * Carries out the scripts' plan calls. Capture, save, load, names and forget each hold the loan's
 * mutex, answer as a failure when no world is lent, and otherwise forward to the lent world.
 * Stamps skip the loan: they are checked against the existing domains and then queued.
 * write_charge asks the far-writes object.
 */
#include "server/plans/shared.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/log.hpp"
#include "server/plans/capture.hpp"
#include "server/plans/log_target.hpp"

namespace vossik_server::plans {

using vossik_core::plan::CaptureError;
using vossik_core::plan::Plan;

std::expected<Plan, CaptureError> Shared::capture(std::string_view domain, vossik_core::coords::BlockPos corner,
                                                  vossik_core::coords::BlockPos other) {
  std::lock_guard lock(loan_->mutex);
  // Distinguishes an unlent world from the capture errors of plans::capture.
  if (!loan_->world) return std::unexpected(vossik_core::plan::capture_error::NoWorld{});
  return plans::capture(*loan_->world, *names_, domain, corner, other);
}

std::expected<void, vossik_core::plan::SaveRefusal> Shared::save(std::string_view mod_id, std::string_view name,
                                                                 const Plan& plan) {
  using vossik_core::plan::SaveRefusal;
  std::lock_guard lock(loan_->mutex);
  // With no world, the refusal is default-constructed, unlike the over-quota one below.
  if (!loan_->world) return std::unexpected(SaveRefusal{});
  auto saved = loan_->world->save_plan(mod_id, name, plan);
  if (!saved) {
    // Only a failed store is logged; an over-quota answer goes back to the mod with the held
    // amount and the plan's size.
    vossik_core::log::error(
        TARGET, fmt::format("could not save plan `{}` for mod `{}`: {}", name, mod_id, saved.error().message()));
    return std::unexpected(SaveRefusal{});
  }
  if (!saved->saved) return std::unexpected(SaveRefusal{SaveRefusal::Kind::OverQuota, saved->held, saved->size});
  return {};
}

std::optional<Plan> Shared::load(std::string_view mod_id, std::string_view name) {
  std::lock_guard lock(loan_->mutex);
  if (!loan_->world) return std::nullopt;
  auto loaded = loan_->world->load_plan(mod_id, name);
  // A load error and a missing plan both give nothing.
  if (!loaded) return std::nullopt;
  return std::move(*loaded);
}

std::vector<std::string> Shared::names(std::string_view mod_id) {
  std::lock_guard lock(loan_->mutex);
  if (!loan_->world) return {};
  auto listed = loan_->world->plan_names(mod_id);
  // A listing error gives the same empty list as a mod with no plans.
  if (!listed) return {};
  return std::move(*listed);
}

bool Shared::forget(std::string_view mod_id, std::string_view name) {
  std::lock_guard lock(loan_->mutex);
  if (!loan_->world) return false;
  auto deleted = loan_->world->delete_plan(mod_id, name);
  // False both for an error and for a plan that was not there to delete.
  return deleted && *deleted;
}

bool Shared::stamp(std::string_view domain, vossik_core::coords::BlockPos origin, Plan plan,
                   vossik_core::plan::Charge charge) {
  // No lock is taken here; without a domains object every domain counts as existing. The queue's
  // own answer is returned.
  if (domains_ && !domains_->exists(domain)) return false;
  return stamps_->enqueue(std::string(domain), origin, std::move(plan), std::move(charge));
}

std::uint64_t Shared::write_charge(std::string_view domain, vossik_core::coords::ChunkPos chunk) {
  // Without a far-writes object, every chunk costs nothing.
  return far_ ? far_->charge(domain, chunk) : 0;
}

bool Shared::stamp_schematic(std::string_view domain, vossik_core::coords::BlockPos origin,
                             std::vector<vossik_core::detgen::buffer::StampBlock> blocks,
                             vossik_core::plan::Charge charge) {
  // The same domain check as stamp, for a list of blocks instead of a plan.
  if (domains_ && !domains_->exists(domain)) return false;
  return stamps_->enqueue(std::string(domain), origin, std::move(blocks), std::move(charge));
}

}  // namespace vossik_server::plans
