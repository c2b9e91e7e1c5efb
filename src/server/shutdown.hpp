// The process signals that end a running server. `listen` installs one handler for SIGINT,
// SIGTERM and SIGHUP; each signal becomes, on a thread of its own and outside signal
// context, an attempt to put one token into a channel that holds at most one. `Signal::wait`
// takes that token, so however many signals arrive, the main thread runs its stop sequence
// once. Before `listen` the signals keep their default effect and end the process at once.
//
// While the server starts (`Signal::during_start`) a signal also asks for the start's stop,
// and a second one, the stop still asked and not yet closed, ends the process at once with
// one line: an operator's ctrl-c is never left waiting on a step that cannot be cut short.
#pragma once

#include "core/stop_flag.hpp"
#include "server/sync/queue.hpp"

#include <atomic>
#include <memory>
#include <string_view>

namespace vossik_server::shutdown {

// What a second signal during the start logs (WARN) before the process ends with
// FORCED_END_STATUS.
inline constexpr std::string_view FORCED_END =
    "a second signal while starting; ending at once, the world was not opened for play";
inline constexpr int FORCED_END_STATUS = 1;

struct Token {};
// What the delivery thread reaches of one Signal.
struct Channel {
  sync::BoundedQueue<Token> tokens{1};
  // Set once the start hands its stop to the signals.
  std::atomic<bool> starting{false};
  vossik_core::StopFlag start;
};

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
  // The stop the signals ask for from now on, for the start to look at and close once it is
  // past its last look. Once a signal has asked for it, the next one ends the process at once;
  // once the start has closed it, signals only wake `wait`.
  [[nodiscard]] vossik_core::StopFlag during_start() const;

 private:
  std::shared_ptr<Channel> channel_;
};

// Installs the handler (with SA_RESTART) and starts the thread that delivers the signals.
// Meant to be called once, before start-up; a later call moves delivery to its own Signal
// and leaves the earlier one without a sending end. When the handler cannot be installed it
// logs a WARN and returns a Signal whose wait returns at once.
[[nodiscard]] Signal listen();

}  // namespace vossik_server::shutdown
