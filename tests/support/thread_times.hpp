// The tick's thread of a running server, seen from outside through /proc: its time on a CPU
// and its time waiting for one. The time waiting is what a loaded machine took from the tick,
// which no test of the server's pace can hold it to; the time on a CPU is the tick's own work,
// which a loaded machine does not stretch. Nothing here uses the test framework.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace vossik_test::crowd {

// The schedstat file of the thread named "simulation" of process `pid` that has run longest
// (threads the simulation thread starts inherit its name: the longest run is the tick's);
// empty when there is none or it cannot be read.
inline std::string simulation_schedstat(int pid) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::string path;
  double longest = -1;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "simulation") continue;
    std::ifstream stat(task.path() / "schedstat");
    double run = 0;
    if (stat >> run && run > longest) {
      longest = run;
      path = (task.path() / "schedstat").string();
    }
  }
  return path;
}

// The tick's thread's times so far, in seconds; zeros when they cannot be read.
struct ThreadTimes {
  double ran = 0;
  double waited = 0;
};

inline ThreadTimes simulation_times(int pid) {
  std::ifstream stat(simulation_schedstat(pid));
  double run = 0, wait = 0;
  if (!(stat >> run >> wait)) return {};
  return {run / 1e9, wait / 1e9};
}

}  // namespace vossik_test::crowd
