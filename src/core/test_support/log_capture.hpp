// Tests: the log lines written while a capture lives, kept in one list that the plain
// capture callback can reach.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"

namespace vossik_core::test_support {

class LogCapture {
 public:
  LogCapture() {
    lines().clear();
    log::set_capture([](log::Level, const std::string& line) { lines().push_back(line); });
  }
  ~LogCapture() { log::set_capture(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines of the newest capture, kept after it ends.
  static std::vector<std::string>& lines() {
    static std::vector<std::string> kept;
    return kept;
  }
  // How many lines hold `part`.
  [[nodiscard]] std::size_t count(std::string_view part) const {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
};

inline std::vector<std::string>& log_lines() { return LogCapture::lines(); }

}  // namespace vossik_core::test_support
