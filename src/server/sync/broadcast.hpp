// A broadcast channel: every receiver sees every item sent after it subscribed, as long as
// it keeps up. The channel keeps the last `capacity` items; a receiver that fell further
// behind learns how many items it missed (RecvError::Lagged) and goes on from the oldest
// item still kept.
#pragma once

#include "server/sync/completion.hpp"

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vossik_server::sync {

struct RecvError {
  enum class Kind { Lagged, Closed, Empty };
  Kind kind;
  // For Lagged: how many items were dropped before this receiver could take them.
  std::uint64_t missed = 0;
  friend bool operator==(const RecvError&, const RecvError&) = default;
};

template <class T>
class Broadcast {
 public:
  using Result = std::expected<T, RecvError>;

 private:
  struct Waiter {
    std::uint64_t* cursor;
    Completion<Result> done;
  };
  struct State {
    explicit State(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    const std::size_t capacity;
    std::mutex mutex;
    std::deque<T> items;
    std::uint64_t first = 0;  // sequence number of items.front()
    std::uint64_t next = 0;   // sequence number of the next item sent
    std::size_t receivers = 0;
    bool closed = false;
    std::vector<Waiter> waiters;

    // The result for a receiver at `cursor`, or nothing when it must wait.
    std::optional<Result> take(std::uint64_t& cursor) {
      if (cursor < first) {
        const std::uint64_t missed = first - cursor;
        cursor = first;
        return Result(std::unexpect, RecvError{RecvError::Kind::Lagged, missed});
      }
      if (cursor < next) {
        return Result(items[static_cast<std::size_t>(cursor++ - first)]);
      }
      if (closed) return Result(std::unexpect, RecvError{RecvError::Kind::Closed, 0});
      return std::nullopt;
    }
  };

 public:
  class Receiver {
   public:
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), cursor_(other.cursor_) {}
    Receiver& operator=(Receiver&&) = delete;
    Receiver(const Receiver&) = delete;
    ~Receiver() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      --state_->receivers;
    }

    // The next item, Lagged when items were missed, Closed after close(), Empty when
    // nothing is waiting.
    Result try_recv() {
      std::lock_guard lock(state_->mutex);
      if (auto r = state_->take(cursor_)) return std::move(*r);
      return Result(std::unexpect, RecvError{RecvError::Kind::Empty, 0});
    }

    // Waits for the next item (or Lagged / Closed). At most one wait per receiver at a time.
    template <class Token>
    auto async_recv(Token&& token) {
      return asio::async_initiate<Token, void(Result)>(
          [this](auto handler) {
            Completion<Result> done(std::move(handler));
            std::lock_guard lock(state_->mutex);
            if (auto r = state_->take(cursor_)) {
              done.complete(std::move(*r));
            } else {
              state_->waiters.push_back(Waiter{&cursor_, std::move(done)});
            }
          },
          token);
    }

    asio::awaitable<Result> recv() { co_return co_await async_recv(asio::use_awaitable); }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<State> state, std::uint64_t cursor)
        : state_(std::move(state)), cursor_(cursor) {}
    std::shared_ptr<State> state_;
    std::uint64_t cursor_;
  };

  explicit Broadcast(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

  // Sends `item` to every receiver; returns how many receivers there are (0: nobody got it).
  std::size_t send(T item) {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return 0;
    state_->items.push_back(std::move(item));
    ++state_->next;
    if (state_->items.size() > state_->capacity) {
      state_->items.pop_front();
      ++state_->first;
    }
    auto waiters = std::move(state_->waiters);
    state_->waiters.clear();
    for (auto& w : waiters) {
      auto r = state_->take(*w.cursor);
      w.done.complete(std::move(*r));
    }
    return state_->receivers;
  }

  // A receiver that sees the items sent from now on.
  Receiver subscribe() {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return Receiver(state_, state_->next);
  }

  // Receivers take what is still kept, then get Closed.
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    for (auto& w : state_->waiters) {
      w.done.complete(Result(std::unexpect, RecvError{RecvError::Kind::Closed, 0}));
    }
    state_->waiters.clear();
  }

  [[nodiscard]] std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vossik_server::sync
