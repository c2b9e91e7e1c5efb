#include "server/shutdown.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/log.hpp"

namespace vossik_server::shutdown {
namespace {

constexpr std::string_view TARGET = "vossik_server::shutdown";
constexpr int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// The write end of the self-pipe; the handler only ever writes one byte to it.
std::atomic<int> wake_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_signal(int) {
  const int saved = errno;
  const unsigned char byte = 1;
  // A full pipe already holds unread wake-ups, so a failed write loses nothing.
  [[maybe_unused]] const auto written = ::write(wake_fd.load(std::memory_order_relaxed), &byte, 1);
  errno = saved;
}

// The delivery side, shared by every call of `listen`: the pipe's read end, its thread and
// the channel that receives the tokens now. Never destroyed, since the thread runs until
// the process ends.
struct Facility {
  std::mutex mutex;
  bool started = false;
  std::shared_ptr<Channel> target;
};

Facility& facility() {
  static auto* f = new Facility;
  return *f;
}

// The start was asked to stop and has not ended: the process ends here, with nothing more of
// it run. The world file keeps what its transactions committed.
[[noreturn]] void end_at_once() {
  vossik_core::log::warn(TARGET, FORCED_END);
  vossik_core::log::flush();
  ::_exit(FORCED_END_STATUS);
}

// One signal: the start's stop first (while there is one), then the token.
void arrive(Channel& target) {
  if (target.starting.load(std::memory_order_acquire) &&
      target.start.ask() == vossik_core::StopFlag::State::asked) {
    end_at_once();
  }
  target.tokens.try_push(Token{});
}

void deliver(int read_fd) {
  unsigned char buffer[64];
  for (;;) {
    const auto got = ::read(read_fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::shared_ptr<Channel> target;
    {
      std::lock_guard lock(facility().mutex);
      target = facility().target;
    }
    // One token per signal; a full or closed channel drops it.
    for (ssize_t i = 0; i < got && target; ++i) arrive(*target);
  }
  // No more signals can be delivered: every waiter returns.
  std::lock_guard lock(facility().mutex);
  if (facility().target) facility().target->tokens.close();
}

// Starts the pipe and its thread once per process.
std::error_code start_delivery(Facility& f) {
  if (f.started) return {};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {errno, std::system_category()};
  const int flags = ::fcntl(fds[1], F_GETFL);
  if (flags < 0 || ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK) != 0) {
    const std::error_code error(errno, std::system_category());
    ::close(fds[0]);
    ::close(fds[1]);
    return error;
  }
  try {
    std::thread(deliver, fds[0]).detach();
  } catch (const std::system_error& e) {
    ::close(fds[0]);
    ::close(fds[1]);
    return e.code();
  }
  wake_fd.store(fds[1]);
  f.started = true;
  return {};
}

std::error_code install_handler() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int sig : SIGNALS) {
    if (::sigaction(sig, &action, nullptr) != 0) return {errno, std::system_category()};
  }
  return {};
}

}  // namespace

Signal::~Signal() {
  if (channel_) channel_->tokens.close();
}

void Signal::wait() const {
  if (channel_) channel_->tokens.pop_blocking();
}

vossik_core::StopFlag Signal::during_start() const {
  if (!channel_) return {};
  channel_->starting.store(true, std::memory_order_release);
  return channel_->start;
}

Signal listen() {
  auto channel = std::make_shared<Channel>();
  auto& f = facility();
  std::error_code error;
  {
    std::lock_guard lock(f.mutex);
    error = start_delivery(f);
    if (!error) {
      if (f.target) f.target->tokens.close();
      f.target = channel;
      error = install_handler();
    }
  }
  if (error) {
    vossik_core::log::warn(TARGET, fmt::format("could not install shutdown handler: {}", error.message()));
    channel->tokens.close();
  }
  return Signal(std::move(channel));
}

}  // namespace vossik_server::shutdown
