/*
 * Serves the scripts' domain calls over the shared registry. Every creation goes through `made`.
 * It first refuses ids still waiting for their old rows to be deleted, then calls the registry
 * under the exclusive lock, and sets `changed_` on success. `create_at` logs every refusal, while
 * `create_for` logs them through a per-mod throttle. `destroy` checks the id under the shared lock
 * and releases it before taking the queue mutex, and the tick drains that queue with
 * `take_doomed`. `removing_` is used with no lock.
 */
#include "server/domains.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "core/log.hpp"

namespace vossik_server::domains {

namespace log = vossik_core::log;

namespace {
constexpr std::string_view TARGET = "vossik_server::domains";
}  // namespace

std::optional<std::string> Shared::create(std::string_view template_id, std::string_view key) {
  return create_at(template_id, key, std::nullopt);
}

std::expected<std::string, vossik_core::domain::DomainError> Shared::made(std::string_view template_id,
                                                                          std::string_view key,
                                                                          std::optional<UniversalPos> position) {
  // The empty check skips formatting the id in the usual case. The id is built as template/key,
  // the same form the registry answers, such as "dungeon/b".
  if (!removing_.empty()) {
    const std::string id = fmt::format("{}/{}", template_id, key);
    if (removing_.contains(id)) {
      return std::unexpected(vossik_core::domain::DomainError(vossik_core::domain::DomainError::Kind::UnusableId, id,
                                                              "an instance of that id was destroyed and its stored "
                                                              "rows are still being removed; ask again next tick"));
    }
  }
  // The lambda confines the exclusive lock to the single registry call, so it is released before
  // `changed_` is set.
  auto made = [&] {
    std::unique_lock lock(registry_->mutex);
    return registry_->registry.create_at(template_id, key, position);
  }();
  // Also when the instance already existed: rewriting unchanged lists is harmless.
  if (made) changed_.store(true);
  return made;
}

std::optional<std::string> Shared::create_at(std::string_view template_id, std::string_view key,
                                             std::optional<UniversalPos> position) {
  auto id = made(template_id, key, position);
  if (!id) {
    log::warn(TARGET, "a mod could not make a domain", {{"err", id.error().message()}});
    return std::nullopt;
  }
  return std::move(*id);
}

std::optional<std::string> Shared::create_for(std::string_view mod, std::string_view template_id, std::string_view key,
                                              std::optional<UniversalPos> position) {
  auto id = made(template_id, key, position);
  if (id) return std::move(*id);
  std::lock_guard lock(refusals_mutex_);
  // `admit` answers a count when this mod's warning is due and zero otherwise; a zero skips the
  // log line while the refusal is still counted.
  if (const std::uint64_t refused = refusals_.admit(mod)) {
    log::warn(TARGET, "a mod could not make a domain",
              {{"err", id.error().message()}, {"mod_id", mod}, {"refused", refused}});
  }
  return std::nullopt;
}

std::optional<UniversalPos> Shared::position_of(std::string_view id) {
  std::shared_lock lock(registry_->mutex);
  return registry_->registry.position_of(id);
}

bool Shared::set_sky(std::string_view id, std::optional<DomainSky> sky) {
  bool set = false;
  {
    std::unique_lock lock(registry_->mutex);
    set = registry_->registry.set_sky(id, std::move(sky));
  }
  if (set) changed_.store(true);
  return set;
}

bool Shared::destroy(std::string_view id) {
  {
    // The shared lock is released at the end of this block, so the registry lock is never held
    // together with `doomed_mutex_`.
    std::shared_lock lock(registry_->mutex);
    if (!registry_->registry.is_instance(id)) return false;
  }
  std::lock_guard lock(doomed_mutex_);
  // When the queue is full, the request is refused and `changed_` is left untouched.
  if (doomed_.size() >= MAX_DOOMED) return false;
  changed_.store(true);
  doomed_.emplace_back(id);
  return true;
}

bool Shared::exists(std::string_view id) {
  std::shared_lock lock(registry_->mutex);
  return registry_->registry.spec(id).has_value() || registry_->registry.is_orphan(id);
}

std::vector<std::string> Shared::take_doomed() {
  std::lock_guard lock(doomed_mutex_);
  // `std::exchange` hands over the queued ids and leaves the queue empty for the next tick.
  return std::exchange(doomed_, {});
}

void Shared::removing(std::string id) { removing_.insert(std::move(id)); }

std::vector<std::string> Shared::awaiting_removal() const { return {removing_.begin(), removing_.end()}; }

void Shared::rows_removed(const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    // Ids not in the set are ignored, so an id that is repeated or was never marked is harmless.
    if (auto it = removing_.find(id); it != removing_.end()) removing_.erase(it);
  }
}

}  // namespace vossik_server::domains
