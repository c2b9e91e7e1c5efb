// The domain service: the server's side of the scripts' domain access over the one shared
// domain registry. Creations and sky changes take effect at once; a destruction is only
// accepted and queued here, and the tick carries it out once per tick, when it can count what
// is still inside. A flag tells the tick that the registry's stored lists (instances,
// positions, sky overrides) must be written again.
//
// One Shared is made when the simulation thread starts, after the registry froze; the script
// host and the tick hold it by std::shared_ptr and call it on the simulation thread only. The
// registry lock is held for the length of one registry call and is never held while the
// queue's mutex is taken.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain.hpp"
#include "server/sync/throttle.hpp"
#include "server/transport/endpoint/weather.hpp"

namespace vossik_server::domains {

using transport::endpoint::SharedDomains;
using vossik_core::domain::DomainSky;
using vossik_core::domain::UniversalPos;

class Shared final : public vossik_core::domain::Access {
 public:
  // A mod's refused creations are logged at most this often.
  static constexpr std::chrono::minutes REFUSAL_WARN_INTERVAL{1};
  // Requests waiting for the tick past which `destroy` refuses: the queue is emptied every
  // tick, so only a mod asking again and again in one tick ever meets it.
  static constexpr std::size_t MAX_DOOMED = 4096;

  explicit Shared(std::shared_ptr<SharedDomains> registry) : registry_(std::move(registry)) {}

  std::optional<std::string> create(std::string_view template_id, std::string_view key) override;
  // A refusal is logged at WARN with the registry's reason.
  std::optional<std::string> create_at(std::string_view template_id, std::string_view key,
                                       std::optional<UniversalPos> position) override;
  // A mod's refusals are logged at WARN once a minute per mod at most, with the reason of the
  // latest and how many were refused since the last warning: a mod asking in a loop does not
  // flood the log.
  std::optional<std::string> create_for(std::string_view mod, std::string_view template_id, std::string_view key,
                                        std::optional<UniversalPos> position) override;
  [[nodiscard]] std::optional<UniversalPos> position_of(std::string_view id) override;
  bool set_sky(std::string_view id, std::optional<DomainSky> sky) override;
  // Accepts live instances only: never "overworld", a registered domain, a template or an
  // orphan. The same id may be queued more than once.
  bool destroy(std::string_view id) override;
  // Registered non-template domains, instances of registered templates and orphans.
  [[nodiscard]] bool exists(std::string_view id) override;

  // ---- for the tick
  // The queued destructions in request order; the queue is left empty.
  std::vector<std::string> take_doomed();
  // Whether the stored lists changed since the last call; clears the flag.
  bool take_changed() { return changed_.exchange(false); }
  // Sets the flag again (after a failed write of the lists).
  void mark_changed() { changed_.store(true); }
  [[nodiscard]] bool changed() const { return changed_.load(); }
  [[nodiscard]] const std::shared_ptr<SharedDomains>& registry() const { return registry_; }
  // A destroyed instance whose stored rows wait for the next save: until that save commits,
  // an instance of the same id cannot be made, so that nothing reads or writes the old rows
  // under the new instance.
  void removing(std::string id);
  // The destroyed instances whose rows the next save deletes, in id order.
  [[nodiscard]] std::vector<std::string> awaiting_removal() const;
  // The save that deleted these rows committed: their ids may be used again.
  void rows_removed(const std::vector<std::string>& ids);

  // Whether the last write of the stored lists failed; the tick's own record, so that a run
  // of failures is retried at its saves, not every tick, and logged once.
  [[nodiscard]] bool lists_failing() const { return lists_failing_; }
  void set_lists_failing(bool failing) { lists_failing_ = failing; }

 private:
  // The registry's answer, the lists marked changed when it made (or found) the instance.
  std::expected<std::string, vossik_core::domain::DomainError> made(std::string_view template_id, std::string_view key,
                                                                    std::optional<UniversalPos> position);

  std::shared_ptr<SharedDomains> registry_;
  // Creations refused per mod, for their warnings.
  std::mutex refusals_mutex_;
  sync::CountingThrottle refusals_{REFUSAL_WARN_INTERVAL};
  std::mutex doomed_mutex_;
  std::vector<std::string> doomed_;
  std::atomic<bool> changed_{false};
  bool lists_failing_ = false;
  std::set<std::string, std::less<>> removing_;  // simulation thread only
};

}  // namespace vossik_server::domains
