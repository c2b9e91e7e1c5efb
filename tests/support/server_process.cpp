/*
 * Runs the server program as a child process and reads its standard output through a pipe. A
 * reader thread splits that output into lines under `mutex_` and wakes waiters through `changed_`,
 * so other threads can wait for a line, count lines, signal the child and collect its exit status.
 * The constructor builds argv and the environment before forking, so the child only redirects its
 * output, resets signals and execs. `wait_exit` and the destructor each reap the child only while
 * `reaped_` is false.
 */
#include "support/server_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

extern char** environ;

namespace vossik_test {

ServerProcess::ServerProcess(const std::string& program, const std::vector<std::string>& args,
                             const std::vector<std::string>& env) {
  int out[2];
  // On failure `pid_` stays -1, so `started()` is false and the destructor does nothing.
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  std::vector<std::string> envs;
  std::vector<std::string> added{"NO_COLOR=1"};
  added.insert(added.end(), env.begin(), env.end());
  const auto overridden = [&](std::string_view inherited) {
    // The name keeps its '=': "PATH=/bin" gives "PATH=", which an added "PATH=x" replaces but
    // "PATHX=1" does not.
    const auto name = inherited.substr(0, inherited.find('=') + 1);
    return std::any_of(added.begin(), added.end(), [&](const std::string& a) { return a.starts_with(name); });
  };
  for (char** e = environ; *e != nullptr; ++e) {
    if (!overridden(*e)) envs.emplace_back(*e);
  }
  // Added entries come after the inherited ones, with NO_COLOR=1 first and then `env` in order.
  envs.insert(envs.end(), added.begin(), added.end());
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Everything the child uses is built before the fork, so the child allocates nothing before
  // execve.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    // The three signals start at their default effect, whatever the test runner changed.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // The write end is already closed here, so the reader sees end of file once the child's copy
  // closes.
  if (pid_ < 0) {
    ::close(out[0]);
    return;
  }
  // The reader thread owns the read end and closes it when it finishes.
  reader_ = std::thread([this, fd = out[0]] { read_output(fd); });
}

ServerProcess::~ServerProcess() {
  // SIGKILL ends the child so that its pipe closes and the join below can return.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (reader_.joinable()) reader_.join();
}

void ServerProcess::read_output(int fd) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const auto got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // A read of 0 (end of file) or any error other than EINTR ends the loop.
    if (got <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t end = 0;
    std::vector<std::string> complete;
    // For example, pending "a\nb" gives the complete line "a" and leaves "b" pending.
    while ((end = pending.find('\n')) != std::string::npos) {
      complete.push_back(pending.substr(0, end));
      pending.erase(0, end + 1);
    }
    if (!complete.empty()) {
      const std::lock_guard lock(mutex_);
      for (auto& l : complete) lines_.push_back(std::move(l));
      changed_.notify_all();
    }
  }
  ::close(fd);
  const std::lock_guard lock(mutex_);
  // Text left without a final newline still becomes the last line.
  if (!pending.empty()) lines_.push_back(std::move(pending));
  ended_ = true;
  changed_.notify_all();
}

std::optional<std::string> ServerProcess::wait_for(std::string_view part, std::chrono::milliseconds within) {
  std::unique_lock lock(mutex_);
  // `seen` keeps its place across wake-ups, so each wake scans only the lines that are new.
  std::size_t seen = 0;
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    for (; seen < lines_.size(); ++seen) {
      if (lines_[seen].find(part) != std::string::npos) return lines_[seen];
    }
    if (ended_) return std::nullopt;
    // After a timeout, lines that arrived in the meantime are still scanned once more.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && seen == lines_.size()) return std::nullopt;
  }
}

std::vector<std::string> ServerProcess::lines() const {
  const std::lock_guard lock(mutex_);
  return lines_;
}

std::size_t ServerProcess::count(std::string_view part) const {
  const std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& l : lines_) n += l.find(part) != std::string::npos ? 1 : 0;
  return n;
}

void ServerProcess::signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

std::optional<int> ServerProcess::wait_exit(std::chrono::milliseconds within) {
  if (pid_ <= 0 || reaped_) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + within;
  int status = 0;
  for (;;) {
    // WNOHANG polling every 10 ms lets the loop check the deadline.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      reaped_ = true;
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reaped_ = true;
  // The join waits until the reader has stored the last output, so `lines()` is complete
  // afterwards.
  if (reader_.joinable()) reader_.join();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string field_of(std::string_view line, std::string_view key) {
  const std::string needle = std::string(key) + "=";
  std::size_t at = line.find(needle);
  while (at != std::string_view::npos && at > 0 && line[at - 1] != ' ') at = line.find(needle, at + 1);
  if (at == std::string_view::npos) return {};
  const std::size_t start = at + needle.size();
  const std::size_t end = line.find(' ', start);
  return std::string(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

}  // namespace vossik_test
