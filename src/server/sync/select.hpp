// Waiting on several sources at once, one item per wait. Each source is an asynchronous
// operation the owner starts with `arm`; its result is kept in the source's slot until the
// owner takes it, so an item that arrives while another source is being handled is never
// lost, and a source is never started twice. `wait` answers the first source that holds an
// item, looking from a given start in cyclic order. The slots live in a shared state, so a
// result that completes after the owner is gone is dropped harmlessly; dropping the object an
// armed operation waits on (a channel receiver) is safe as long as that operation completes
// when its object goes.
//
// Every completion runs on the executor given at construction, which must be the owner's
// (a strand, or a one-thread context), so no lock is needed.
#pragma once

#include "server/sync/completion.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_executor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>

namespace vossik_server::sync {

template <class... Ts>
class Select {
 public:
  static constexpr std::size_t N = sizeof...(Ts);
  template <std::size_t I>
  using Item = std::tuple_element_t<I, std::tuple<Ts...>>;

  explicit Select(asio::any_io_executor executor) : executor_(std::move(executor)), state_(std::make_shared<State>()) {}
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  // Whether source I holds an item or has an operation under way.
  template <std::size_t I>
  [[nodiscard]] bool busy() const {
    return state_->pending[I] || std::get<I>(state_->ready).has_value();
  }
  template <std::size_t I>
  [[nodiscard]] bool ready() const {
    return std::get<I>(state_->ready).has_value();
  }

  // Starts source I: `start(handler)` initiates one operation whose handler takes Item<I>.
  // Does nothing while the source is busy.
  template <std::size_t I, class Start>
  void arm(Start&& start) {
    if (busy<I>()) return;
    state_->pending[I] = true;
    std::forward<Start>(start)(asio::bind_executor(executor_, [state = state_](Item<I> value) {
      state->pending[I] = false;
      std::get<I>(state->ready).emplace(std::move(value));
      state->wake();
    }));
  }

  // The item source I holds, leaving its slot empty.
  template <std::size_t I>
  std::optional<Item<I>> take() {
    return std::exchange(std::get<I>(state_->ready), std::nullopt);
  }

  // Waits until an enabled source holds an item and answers the first such source, looking
  // from `start` on in the order start, start + 1, ..., wrapping around.
  asio::awaitable<std::size_t> wait(std::size_t start, std::array<bool, N> enabled) {
    for (;;) {
      for (std::size_t k = 0; k < N; ++k) {
        const std::size_t i = (start + k) % N;
        if (enabled[i] && state_->has(i)) co_return i;
      }
      auto state = state_;
      auto init = [state](auto handler) { state->waiter.emplace(std::move(handler)); };
      auto op = asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(init), asio::use_awaitable);
      co_await std::move(op);
    }
  }

 private:
  struct State {
    std::tuple<std::optional<Ts>...> ready;
    std::array<bool, N> pending{};
    std::optional<Completion<>> waiter;

    // Runs on the owner's executor, which is the waiter's: the waiter resumes here at once
    // rather than through another trip through the executor's queue.
    void wake() {
      if (!waiter) return;
      auto done = std::move(*waiter);
      waiter.reset();
      done.dispatch();
    }
    [[nodiscard]] bool has(std::size_t i) const { return has_at(i, std::index_sequence_for<Ts...>{}); }
    template <std::size_t... Is>
    [[nodiscard]] bool has_at(std::size_t i, std::index_sequence<Is...>) const {
      return ((i == Is && std::get<Is>(ready).has_value()) || ...);
    }
  };

  asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
};

// A periodic timer whose first tick is due at once. A tick taken at most `LATE_SLACK` after it
// fell due counts as on time: the next one is due a period after the last was due, so a
// busy moment does not shift the beat. A tick taken later is not made up: the next one falls
// a period after the late one was taken. Ticks fall on a grid of the steady clock (whole
// milliseconds unless given coarser): a due time off the grid is moved to the next grid
// point, which happens only to the second tick and after a late one. The intervals of many
// tasks so come to share their grid points, where one wake-up serves them all.
class Interval {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration LATE_SLACK = std::chrono::milliseconds(5);

  Interval(asio::any_io_executor executor, Clock::duration period, Clock::duration grid = std::chrono::milliseconds(1))
      : timer_(std::move(executor)), period_(period),
        grid_(std::max<Clock::duration>(grid, std::chrono::milliseconds(1))), due_(Clock::now()) {}

  // Waits for the next tick; `handler` takes a std::error_code.
  template <class Handler>
  void async_wait(Handler&& handler) {
    timer_.expires_at(due_);
    timer_.async_wait(std::forward<Handler>(handler));
  }
  // The tick was taken now (or at `at`): the next one is due a period later, on the grid.
  void taken() { taken(Clock::now()); }
  void taken(Clock::time_point at) {
    auto next = (at > due_ + LATE_SLACK ? at : due_) + period_;
    if (const auto off = next.time_since_epoch() % grid_; off != off.zero()) next += grid_ - off;
    due_ = next;
  }
  void cancel() { timer_.cancel(); }
  // When the next tick is due.
  [[nodiscard]] Clock::time_point due() const { return due_; }

 private:
  asio::steady_timer timer_;
  Clock::duration period_;
  Clock::duration grid_;
  Clock::time_point due_;
};

}  // namespace vossik_server::sync
