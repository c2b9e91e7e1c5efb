// Throttles for log lines that a connection or a mod could otherwise repeat every tick: a
// `Throttle` lets a line through at most once per interval; a `CountingThrottle` does so per
// key (a mod's id, a domain) and counts the events it held back, so that the line that goes out
// can say how many there were since the last one. Neither locks: each lives with the state it
// reports on, under that state's own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vossik_server::sync {

class Throttle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Throttle(Clock::duration interval) : interval_(interval) {}
  // True for the first call and then once an interval has passed since the last true.
  bool allow(Clock::time_point now = Clock::now()) {
    if (last_ && now - *last_ < interval_) return false;
    last_ = now;
    return true;
  }

 private:
  Clock::duration interval_;
  std::optional<Clock::time_point> last_;
};

class CountingThrottle {
 public:
  using Clock = Throttle::Clock;
  explicit CountingThrottle(Clock::duration interval) : interval_(interval) {}
  // Counts one event under `key`. Answers, when its line may go out, how many events it stands
  // for (this one and those held back since the key's last line), and 0 when it is held back.
  std::uint64_t admit(std::string_view key, Clock::time_point now = Clock::now()) {
    auto it = keys_.find(key);
    if (it == keys_.end()) it = keys_.emplace(std::string(key), Entry{Throttle(interval_), 0}).first;
    ++it->second.since;
    if (!it->second.throttle.allow(now)) return 0;
    const std::uint64_t since = it->second.since;
    it->second.since = 0;
    return since;
  }

 private:
  struct Entry {
    Throttle throttle;
    std::uint64_t since = 0;
  };
  Clock::duration interval_;
  std::map<std::string, Entry, std::less<>> keys_;
};

}  // namespace vossik_server::sync
