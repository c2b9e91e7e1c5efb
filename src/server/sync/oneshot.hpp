// A one-shot reply: one value from one sender to one receiver. The receiver gets nothing
// when the sender is dropped without sending; a send to a dropped receiver is refused. Each
// end may be moved or dropped at any time: a receiver dropped while it waits ends that wait
// with nothing.
#pragma once

#include "server/sync/completion.hpp"

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vossik_server::sync {

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_done = false;  // sent or dropped
  bool receiver_gone = false;
  std::optional<Completion<std::optional<T>>> waiter;
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      finish(std::nullopt);
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotSender() { finish(std::nullopt); }

  // Delivers `value`; false when the receiver is gone (the value is dropped).
  bool send(T value) { return finish(std::optional<T>(std::move(value))); }

 private:
  bool finish(std::optional<T> value) {
    if (!state_) return false;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->sender_done = true;
    if (state->receiver_gone) return false;
    if (state->waiter) {
      auto done = std::move(*state->waiter);
      state->waiter.reset();
      done.complete(std::move(value));
    } else {
      state->value = std::move(value);
    }
    return true;
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) = delete;
  // A wait still pending completes with nothing, as if the sender had been dropped.
  ~OneShotReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->value.reset();
    if (state_->waiter) {
      auto done = std::move(*state_->waiter);
      state_->waiter.reset();
      done.complete(std::nullopt);
    }
  }

  // The value once sent, or nothing when the sender was dropped without sending.
  template <class Token>
  auto async_receive(Token&& token) {
    return asio::async_initiate<Token, void(std::optional<T>)>(
        [state = state_](auto handler) {
          Completion<std::optional<T>> done(std::move(handler));
          std::lock_guard lock(state->mutex);
          if (state->sender_done || state->receiver_gone) {
            done.complete(std::move(state->value));
            state->value.reset();
          } else {
            state->waiter.emplace(std::move(done));
          }
        },
        token);
  }

  asio::awaitable<std::optional<T>> receive() { co_return co_await async_receive(asio::use_awaitable); }

  // Whether the sender has sent or gone, so that try_receive now answers for good.
  [[nodiscard]] bool is_done() const {
    std::lock_guard lock(state_->mutex);
    return state_->sender_done;
  }

  // The value if it was sent already; never waits.
  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mutex);
    auto v = std::move(state_->value);
    state_->value.reset();
    return v;
  }

 private:
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace vossik_server::sync
