// A bounded multi-producer, multi-consumer queue. Producers either try (a full queue refuses
// the item and hands the decision back: the input queues drop it with a warning) or wait
// for room; consumers take one item, waiting when empty (as a coroutine, or blocking an OS
// thread), or drain everything at once (the tick). Closing wakes every waiter; items already
// queued can still be taken.
#pragma once

#include "server/sync/completion.hpp"

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vossik_server::sync {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Queues `item` when there is room; a full or closed queue refuses it (false) and the
  // item is dropped.
  bool try_push(T item) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (!pop_waiters_.empty()) {
      hand_to_waiter(std::move(item));
      return true;
    }
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    wake_blocked();
    return true;
  }

  // Queues `item`, waiting while the queue is full. Completes with false (and the item
  // dropped) when the queue is closed.
  template <class Token>
  auto async_push(T item, Token&& token) {
    return asio::async_initiate<Token, void(bool)>(
        [this](auto handler, T value) {
          Completion<bool> done(std::move(handler));
          std::lock_guard lock(mutex_);
          if (closed_) {
            done.complete(false);
          } else if (!pop_waiters_.empty()) {
            hand_to_waiter(std::move(value));
            done.complete(true);
          } else if (items_.size() < capacity_) {
            items_.push_back(std::move(value));
            wake_blocked();
            done.complete(true);
          } else {
            push_waiters_.emplace_back(std::move(value), std::move(done));
          }
        },
        token, std::move(item));
  }

  asio::awaitable<bool> push(T item) { co_return co_await async_push(std::move(item), asio::use_awaitable); }

  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    return pop_locked();
  }

  // Takes the oldest item, waiting while the queue is empty; completes with nothing once
  // the queue is closed and empty.
  template <class Token>
  auto async_pop(Token&& token) {
    return asio::async_initiate<Token, void(std::optional<T>)>(
        [this](auto handler) {
          Completion<std::optional<T>> done(std::move(handler));
          std::lock_guard lock(mutex_);
          if (auto item = pop_locked()) {
            done.complete(std::move(item));
          } else if (closed_) {
            done.complete(std::nullopt);
          } else {
            pop_waiters_.push_back(std::move(done));
          }
        },
        token);
  }

  asio::awaitable<std::optional<T>> pop() { co_return co_await async_pop(asio::use_awaitable); }

  // Takes the oldest item, blocking the calling thread while the queue is empty; nothing once
  // the queue is closed and empty. For OS threads outside the runtime (never a coroutine).
  std::optional<T> pop_blocking() {
    std::unique_lock lock(mutex_);
    ++blocked_;
    ready_.wait(lock, [&] { return !items_.empty() || closed_; });
    --blocked_;
    return pop_locked();
  }

  // Takes every queued item, oldest first.
  std::vector<T> drain() {
    std::lock_guard lock(mutex_);
    std::vector<T> out;
    out.reserve(items_.size() + push_waiters_.size());
    for (auto& item : items_) out.push_back(std::move(item));
    items_.clear();
    for (auto& [value, done] : push_waiters_) {
      out.push_back(std::move(value));
      done.complete(true);
    }
    push_waiters_.clear();
    return out;
  }

  // Puts items a drain took back at the front, in their order, ahead of anything queued
  // since. They may hold the queue past its capacity; nothing new is let in until it is below.
  // For queues drained whole: a consumer waiting in `async_pop` is not handed them.
  void put_back(std::vector<T> items) {
    if (items.empty()) return;
    std::lock_guard lock(mutex_);
    items_.insert(items_.begin(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    wake_blocked();
  }

  // Refuses further items and wakes every waiter.
  void close() {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    for (auto& done : pop_waiters_) done.complete(std::nullopt);
    pop_waiters_.clear();
    for (auto& [value, done] : push_waiters_) done.complete(false);
    push_waiters_.clear();
    ready_.notify_all();
  }

  [[nodiscard]] bool is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }

 private:
  std::optional<T> pop_locked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    if (!push_waiters_.empty()) {
      auto& [value, done] = push_waiters_.front();
      items_.push_back(std::move(value));
      done.complete(true);
      push_waiters_.pop_front();
    }
    return item;
  }

  void wake_blocked() {
    if (blocked_ != 0) ready_.notify_one();
  }

  void hand_to_waiter(T item) {
    auto done = std::move(pop_waiters_.front());
    pop_waiters_.pop_front();
    done.complete(std::optional<T>(std::move(item)));
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::size_t blocked_ = 0;  // threads in pop_blocking
  std::condition_variable ready_;
  std::deque<T> items_;
  std::deque<Completion<std::optional<T>>> pop_waiters_;
  std::deque<std::pair<T, Completion<bool>>> push_waiters_;
};

}  // namespace vossik_server::sync
