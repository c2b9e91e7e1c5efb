// A broadcast channel: every receiver sees every item sent after it subscribed, as long as
// it keeps up. The channel keeps the last `capacity` items; a receiver that fell further
// behind learns how many items it missed (RecvError::Lagged) and goes on from the oldest
// item still kept. The channel keeps each receiver's position in its own shared state, so a
// receiver may be moved or dropped at any time, even while it waits; a dropped receiver's
// pending wait ends with Closed.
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
#include <unordered_map>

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
  // What the channel knows of one receiver. It lives in the shared state, not in the
  // Receiver object, so a receiver can be moved or dropped while a wait is pending.
  struct Slot {
    std::uint64_t cursor;                    // sequence number of its next item
    std::deque<Completion<Result>> waiters;  // pending waits, oldest first
  };
  struct State {
    explicit State(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    const std::size_t capacity;
    std::mutex mutex;
    std::deque<T> items;
    std::uint64_t first = 0;  // sequence number of items.front()
    std::uint64_t next = 0;   // sequence number of the next item sent
    std::uint64_t next_id = 0;
    std::unordered_map<std::uint64_t, Slot> slots;  // by receiver id
    bool closed = false;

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

    // Completes the waits of `slot` that can be answered now.
    void serve(Slot& slot) {
      while (!slot.waiters.empty()) {
        auto r = take(slot.cursor);
        if (!r) return;
        auto done = std::move(slot.waiters.front());
        slot.waiters.pop_front();
        done.complete(std::move(*r));
      }
    }
  };

 public:
  class Receiver {
   public:
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), id_(other.id_) {}
    Receiver& operator=(Receiver&&) = delete;
    Receiver(const Receiver&) = delete;
    // A wait still pending completes with Closed.
    ~Receiver() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      auto it = state_->slots.find(id_);
      for (auto& done : it->second.waiters) {
        done.complete(Result(std::unexpect, RecvError{RecvError::Kind::Closed, 0}));
      }
      state_->slots.erase(it);
    }

    // The next item, Lagged when items were missed, Closed after close(), Empty when
    // nothing is waiting.
    Result try_recv() {
      std::lock_guard lock(state_->mutex);
      if (auto r = state_->take(state_->slots.at(id_).cursor)) return std::move(*r);
      return Result(std::unexpect, RecvError{RecvError::Kind::Empty, 0});
    }

    // Waits for the next item (or Lagged / Closed). Several waits at once take successive
    // items in the order they were started.
    template <class Token>
    auto async_recv(Token&& token) {
      return asio::async_initiate<Token, void(Result)>(
          [state = state_, id = id_](auto handler) {
            Completion<Result> done(std::move(handler));
            std::lock_guard lock(state->mutex);
            auto it = state->slots.find(id);
            if (it == state->slots.end()) {
              // The receiver was dropped before the wait started.
              done.complete(Result(std::unexpect, RecvError{RecvError::Kind::Closed, 0}));
              return;
            }
            it->second.waiters.push_back(std::move(done));
            state->serve(it->second);
          },
          token);
    }

    asio::awaitable<Result> recv() { co_return co_await async_recv(asio::use_awaitable); }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    std::shared_ptr<State> state_;
    std::uint64_t id_;
  };

  explicit Broadcast(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

  // Sends `item` to every receiver; returns how many receivers there are (0: nobody got it).
  std::size_t send(T item) {
    std::lock_guard lock(state_->mutex);
    if (!keep(std::move(item))) return 0;
    for (auto& entry : state_->slots) state_->serve(entry.second);
    return state_->slots.size();
  }

  // The same, but the receivers waiting are not woken until `wake`: a sender with several
  // items in a row wakes each waiting receiver once for them all. A receiver that asks in
  // the meantime takes the item at once.
  std::size_t send_held(T item) {
    std::lock_guard lock(state_->mutex);
    if (!keep(std::move(item))) return 0;
    return state_->slots.size();
  }

  // Wakes the receivers waiting for items already sent.
  void wake() { waker()(); }
  // The same as a call that may run on another thread, and later: it keeps the channel's
  // state alive.
  [[nodiscard]] auto waker() const {
    return [state = state_] {
      std::lock_guard lock(state->mutex);
      for (auto& entry : state->slots) state->serve(entry.second);
    };
  }

  // A receiver that sees the items sent from now on.
  Receiver subscribe() {
    std::lock_guard lock(state_->mutex);
    const std::uint64_t id = state_->next_id++;
    state_->slots.emplace(id, Slot{state_->next, {}});
    return Receiver(state_, id);
  }

  // Receivers take what is still kept, then get Closed.
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    for (auto& entry : state_->slots) state_->serve(entry.second);
  }

  [[nodiscard]] std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->slots.size();
  }

 private:
  // Appends the item, dropping the oldest past the capacity; false once closed. The lock is
  // held.
  bool keep(T item) {
    if (state_->closed) return false;
    state_->items.push_back(std::move(item));
    ++state_->next;
    if (state_->items.size() > state_->capacity) {
      state_->items.pop_front();
      ++state_->first;
    }
    return true;
  }

  std::shared_ptr<State> state_;
};

}  // namespace vossik_server::sync
