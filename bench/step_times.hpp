// Benchmarks: where the time of an operation of several steps goes. `record` is installed as
// the process's step probe; each round's marks are taken with the round's start in front and
// added to `Steps`, which prints each step's median and best over the rounds in the order the
// first round ran them. A step's time runs from the mark before it.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace step_times {

using Clock = std::chrono::steady_clock;
using MarkList = std::vector<std::pair<std::string_view, Clock::time_point>>;

inline double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The marks of one round, in the order they came.
struct Marks {
  std::mutex mutex;
  MarkList marks;
};

inline Marks& recorded() {
  static Marks m;
  return m;
}

// The step probe: notes the step's name and the time.
inline void record(std::string_view step) {
  const auto now = Clock::now();
  Marks& m = recorded();
  const std::lock_guard lock(m.mutex);
  m.marks.emplace_back(step, now);
}

// Empties the record and answers it with `start` in front.
inline MarkList take_marks(Clock::time_point start) {
  Marks& m = recorded();
  const std::lock_guard lock(m.mutex);
  MarkList out;
  out.emplace_back("", start);
  out.insert(out.end(), m.marks.begin(), m.marks.end());
  m.marks.clear();
  return out;
}

// Each step's time in every round, the steps in the order of the first round.
class Steps {
 public:
  // `last` names the time from the last mark to `end`.
  void add(const MarkList& marks, Clock::time_point end, std::string_view last = "(to the return)") {
    for (std::size_t i = 1; i <= marks.size(); ++i) {
      const auto to = i < marks.size() ? marks[i].second : end;
      const std::string_view name = i < marks.size() ? marks[i].first : last;
      auto it = std::find_if(steps_.begin(), steps_.end(), [&](const auto& s) { return s.first == name; });
      if (it == steps_.end()) it = steps_.insert(steps_.end(), {name, {}});
      it->second.push_back(ms_between(marks[i - 1].second, to));
    }
  }

  void print(std::string_view title) const {
    fmt::print("{}\n", title);
    fmt::print("  {:<28} {:>9} {:>9}\n", "step", "median", "best");
    double median_sum = 0;
    for (const auto& [name, times] : steps_) {
      std::vector<double> sorted = times;
      std::sort(sorted.begin(), sorted.end());
      const double median = sorted[sorted.size() / 2];
      median_sum += median;
      fmt::print("  {:<28} {:9.3f} {:9.3f}\n", name, median, sorted.front());
    }
    fmt::print("  {:<28} {:9.3f}\n", "sum of the medians", median_sum);
  }

 private:
  std::vector<std::pair<std::string_view, std::vector<double>>> steps_;
};

}  // namespace step_times
