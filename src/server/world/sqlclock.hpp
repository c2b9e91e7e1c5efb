// The database call log of the resident world: every database call the world makes is timed
// under a fixed label, and the tick takes the whole log once per tick to charge the time to
// its phases. The log keeps at most CAPACITY records per tick; the calls made past that are
// summed into one "unlisted" record. It belongs to the world's one user at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace vossik_server::world::sqlclock {

using Clock = std::chrono::steady_clock;

// One timed call. `label` is one of the fixed texts below.
struct Call {
  std::string_view label;
  Clock::time_point start;
  std::chrono::nanoseconds took{0};
};

namespace label {
inline constexpr std::string_view LOAD_CHUNK = "load chunk";
inline constexpr std::string_view FIND_CHUNK = "find chunk";
inline constexpr std::string_view PLAN_BYTES = "plan bytes";
inline constexpr std::string_view LOAD_FLUID = "load fluid";
inline constexpr std::string_view STORE_GENERATED_FLUID = "store generated fluid";
inline constexpr std::string_view REMOVE_DOMAIN = "remove domain";
inline constexpr std::string_view LOAD_SUMMARY = "load summary";
inline constexpr std::string_view SAVE_SUMMARIES = "save summaries";
inline constexpr std::string_view SAVE_CHUNK_BATCH = "save chunk batch";
inline constexpr std::string_view PLAN_NAMES = "plan names";
inline constexpr std::string_view DELETE_PLAN = "delete plan";
inline constexpr std::string_view LOAD_PLAN = "load plan";
inline constexpr std::string_view SAVE_PLAN = "save plan";
inline constexpr std::string_view SAVE_CONTAINER = "save container";
inline constexpr std::string_view DELETE_CONTAINER = "delete container";
inline constexpr std::string_view LOAD_CONTAINERS = "load containers";
inline constexpr std::string_view LOAD_PLAYER = "load player";
inline constexpr std::string_view SAVE_PLAYER = "save player";
inline constexpr std::string_view LOAD_MOD_STORAGE = "load mod storage";
inline constexpr std::string_view SAVE_MOD_STORAGE = "save mod storage";
inline constexpr std::string_view SAVE_FLUID = "save fluid";
inline constexpr std::string_view SAVE_ENTITIES = "save entities";
inline constexpr std::string_view TIME_OF_DAY = "time of day";
inline constexpr std::string_view DOMAIN_INSTANCES = "domain instances";
inline constexpr std::string_view LOAD_ENTITIES = "load entities";
inline constexpr std::string_view IDENTITIES = "identities";
inline constexpr std::string_view UNLISTED = "unlisted";
}  // namespace label

class CallLog {
 public:
  static constexpr std::size_t CAPACITY = 4096;

  // Appends one call, or adds its duration to the "unlisted" record once the log is full.
  void record(std::string_view label, Clock::time_point start, std::chrono::nanoseconds took);
  // Every record since the last take, the "unlisted" one last; the log is left empty.
  [[nodiscard]] std::vector<Call> take();

  // Times `call()` under `label` and answers what it answered, success or failure alike.
  template <class F>
  decltype(auto) timed(std::string_view label, F&& call) {
    const auto start = Clock::now();
    struct Stamp {
      CallLog& log;
      std::string_view label;
      Clock::time_point start;
      ~Stamp() { log.record(label, start, since(start)); }
    } stamp{*this, label, start};
    return std::forward<F>(call)();
  }

  // The time since `start`, zero when the clock went backwards.
  [[nodiscard]] static std::chrono::nanoseconds since(Clock::time_point start);

  [[nodiscard]] std::size_t size() const { return records_.size(); }

 private:
  std::vector<Call> records_;
  std::optional<Call> overflow_;
};

}  // namespace vossik_server::world::sqlclock
