// The built `server` executable as a child process: its standard output (the log) is read
// line by line on a thread of its own, so a test can wait for a line, send signals and
// collect the exit status. Colours are turned off in the child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vossik_test {

class ServerProcess {
 public:
  // Starts `program` with `args`; `env` entries ("NAME=value") are added to the environment,
  // each in place of an inherited variable of the same name.
  ServerProcess(const std::string& program, const std::vector<std::string>& args,
                const std::vector<std::string>& env = {});
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  // Kills the child if it still runs.
  ~ServerProcess();

  [[nodiscard]] bool started() const { return pid_ > 0; }
  [[nodiscard]] pid_t pid() const { return pid_; }

  // The first line holding `part`, waiting up to `within` for it; none when the output ends
  // or the time runs out first.
  std::optional<std::string> wait_for(std::string_view part,
                                      std::chrono::milliseconds within = std::chrono::seconds(120));
  // Every line so far.
  [[nodiscard]] std::vector<std::string> lines() const;
  // How many lines so far hold `part`.
  [[nodiscard]] std::size_t count(std::string_view part) const;

  void signal(int sig) const;
  // Waits up to `within` for the child to end; its exit status, or -1 when it was killed by
  // a signal, or none when it was still running (it is then killed).
  std::optional<int> wait_exit(std::chrono::milliseconds within = std::chrono::seconds(120));

 private:
  void read_output(int fd);

  pid_t pid_ = -1;
  bool reaped_ = false;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  std::thread reader_;
};

// The value of `key=` in a log line, up to the next space; empty when absent.
[[nodiscard]] std::string field_of(std::string_view line, std::string_view key);

}  // namespace vossik_test
