// The process signals that end a running server. `listen` installs one handler for SIGINT,
// SIGTERM and SIGHUP; each signal becomes, on a thread of its own and outside signal
// context, an attempt to put one token into a channel that holds at most one. `Signal::wait`
// takes that token, so however many signals arrive, the main thread runs its stop sequence
// once. Before `listen` the signals keep their default effect and end the process at once.
#pragma once

#include "server/sync/queue.hpp"

#include <memory>

namespace vossik_server::shutdown {

struct Token {};
using Channel = sync::BoundedQueue<Token>;

// The receiving end of the signals' one-token channel.
class Signal {
 public:
  explicit Signal(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  Signal(Signal&&) noexcept = default;
  Signal& operator=(Signal&&) noexcept = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  // Closes the channel: later signals find no receiver and are dropped.
  ~Signal();

  // Blocks until a signal has arrived (taking its token) or the channel has no sending end
  // left, as when the handler could not be installed.
  void wait() const;
  // Whether a signal has arrived, without waiting; once it answers true, `wait` returns at
  // once.
  [[nodiscard]] bool arrived();

 private:
  std::shared_ptr<Channel> channel_;
  bool arrived_ = false;  // the token was taken by `arrived`
};

// Installs the handler (with SA_RESTART) and starts the thread that delivers the signals.
// Meant to be called once, before start-up; a later call moves delivery to its own Signal
// and leaves the earlier one without a sending end. When the handler cannot be installed it
// logs a WARN and returns a Signal whose wait returns at once.
[[nodiscard]] Signal listen();

}  // namespace vossik_server::shutdown
