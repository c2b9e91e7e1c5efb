// Tests: the log lines written while a capture lives, from any thread, kept in one list that
// the plain capture callback can reach.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/log.hpp"

namespace vossik_core::test_support {

class LogCapture {
 public:
  LogCapture() {
    {
      const std::lock_guard lock(mutex());
      lines().clear();
    }
    log::set_capture([](log::Level, const std::string& line) {
      const std::lock_guard lock(mutex());
      lines().push_back(line);
    });
  }
  ~LogCapture() { log::set_capture(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines of the newest capture, kept after it ends. Read it directly only once no other
  // thread logs; `snapshot` and `count` may be called at any time.
  static std::vector<std::string>& lines() {
    static std::vector<std::string> kept;
    return kept;
  }
  // A copy of the lines so far.
  [[nodiscard]] static std::vector<std::string> snapshot() {
    const std::lock_guard lock(mutex());
    return lines();
  }
  // How many lines hold `part`; with `at_least`, waiting up to five seconds for that many
  // (lines written by other threads).
  [[nodiscard]] std::size_t count(std::string_view part, std::size_t at_least = 0) const {
    for (int i = 0;; ++i) {
      std::size_t n = 0;
      {
        const std::lock_guard lock(mutex());
        for (const auto& l : lines()) n += l.find(part) != std::string::npos ? 1 : 0;
      }
      if (n >= at_least || i == 500) return n;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The lines that hold `part`.
  [[nodiscard]] std::vector<std::string> with(std::string_view part) const {
    const std::lock_guard lock(mutex());
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
};

inline std::vector<std::string>& log_lines() { return LogCapture::lines(); }

}  // namespace vossik_core::test_support
