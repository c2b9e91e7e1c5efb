// asio allocates and frees coroutine frames through its own operator new/delete pair; g++
// 12 cannot see that they match once the frames are inlined here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "server/sync/select.hpp"

#include "server/sync/broadcast.hpp"
#include "server/sync/queue.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

namespace vossik_server::sync {
namespace {

void settle(asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) {
  }
}

// Two queues and a broadcast receiver behind one select; the test plays the owner.
struct Rig {
  using S = Select<std::optional<int>, std::optional<int>, Broadcast<int>::Result>;
  Rig() {
    a = std::make_shared<BoundedQueue<int>>(8);
    b = std::make_shared<BoundedQueue<int>>(8);
    rx.emplace(channel.subscribe());
  }
  void arm() {
    select.arm<0>([q = a](auto h) { q->async_pop(std::move(h)); });
    select.arm<1>([q = b](auto h) { q->async_pop(std::move(h)); });
    if (rx) select.arm<2>([r = &*rx](auto h) { r->async_recv(std::move(h)); });
  }
  // One wait from `start`, the chosen source, or none when nothing was ready.
  std::optional<std::size_t> wait(std::size_t start) {
    arm();
    std::optional<std::size_t> chosen;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          chosen = co_await select.wait(start, {true, true, true});
        },
        asio::detached);
    settle(io);
    return chosen;
  }

  void settle_all() { settle(io); }

  asio::io_context io;
  S select{io.get_executor()};
  std::shared_ptr<BoundedQueue<int>> a, b;
  Broadcast<int> channel{4};
  std::optional<Broadcast<int>::Receiver> rx;
};

TEST(Select, LooksFromTheStartInCyclicOrderAndKeepsWhatItDidNotChoose) {
  struct Case {
    std::size_t start;
    std::size_t chosen;
  };
  for (const auto& c : {Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{3, 0}}) {
    Rig rig;
    rig.arm();
    settle(rig.io);
    rig.a->try_push(10);
    rig.b->try_push(20);
    rig.channel.send(30);
    auto chosen = rig.wait(c.start);
    ASSERT_EQ(chosen, c.chosen) << c.start;
    // Each of the three items is handed out once, none lost, whatever was chosen first.
    std::vector<int> got;
    for (int round = 0; round < 3; ++round) {
      auto i = round == 0 ? chosen : rig.wait(c.start);
      ASSERT_TRUE(i.has_value());
      if (*i == 0) got.push_back(**rig.select.take<0>());
      if (*i == 1) got.push_back(**rig.select.take<1>());
      if (*i == 2) got.push_back(rig.select.take<2>()->value());
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<int>{10, 20, 30})) << c.start;
    rig.arm();
    rig.settle_all();
    EXPECT_FALSE(rig.select.ready<0>() || rig.select.ready<1>() || rig.select.ready<2>()) << c.start;
  }
}

TEST(Select, DisabledSourcesKeepTheirItemForLater) {
  Rig rig;
  rig.arm();
  rig.a->try_push(1);
  std::optional<std::size_t> chosen;
  asio::co_spawn(
      rig.io,
      [&]() -> asio::awaitable<void> {
        chosen = co_await rig.select.wait(0, {false, true, true});
      },
      asio::detached);
  settle(rig.io);
  EXPECT_FALSE(chosen.has_value());
  EXPECT_TRUE(rig.select.ready<0>());
  rig.b->try_push(2);
  settle(rig.io);
  EXPECT_EQ(chosen, 1u);
  EXPECT_EQ(**rig.select.take<0>(), 1);
}

TEST(Select, DroppingAReceiverItWaitsOnIsSafe) {
  Rig rig;
  rig.arm();
  settle(rig.io);
  rig.rx.reset();
  auto chosen = rig.wait(2);
  ASSERT_EQ(chosen, 2u);
  EXPECT_EQ(rig.select.take<2>()->error().kind, RecvError::Kind::Closed);
}

TEST(Interval, FirstTickIsDueAtOnceAndTheNextAPeriodAfterItWasTaken) {
  asio::io_context io;
  Interval tick(io.get_executor(), std::chrono::hours(1));
  int ticks = 0;
  tick.async_wait([&](std::error_code ec) { ticks += ec ? 0 : 1; });
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(ticks, 1);
  tick.taken();
  tick.async_wait([&](std::error_code ec) { ticks += ec ? 0 : 1; });
  settle(io);
  EXPECT_EQ(ticks, 1);
  tick.cancel();
  settle(io);
}

// A tick taken within the slack of its due time keeps the beat: the next is due a period
// after the last was due. A later one delays the beat to a period after it was taken. Either
// way the due time lands on the grid, the first one included.
TEST(Interval, NextTickKeepsTheBeatUnlessTakenLateAndFallsOnTheGrid) {
  using namespace std::chrono;
  struct Case {
    milliseconds period, grid, late_by, next_after_due;
  };
  asio::io_context io;
  for (const Case c : {
           Case{milliseconds(50), milliseconds(25), milliseconds(0), milliseconds(50)},
           Case{milliseconds(50), milliseconds(25), milliseconds(5), milliseconds(50)},
           Case{milliseconds(50), milliseconds(25), milliseconds(6), milliseconds(75)},
           Case{milliseconds(50), milliseconds(25), milliseconds(30), milliseconds(100)},
           Case{milliseconds(50), milliseconds(5), milliseconds(6), milliseconds(60)},
           Case{milliseconds(50), milliseconds(1), milliseconds(6), milliseconds(56)},
           Case{milliseconds(1000), milliseconds(7), milliseconds(0), milliseconds(1001)},
       }) {
    const auto why =
        fmt::format("period {} ms, grid {} ms, taken {} ms late", c.period.count(), c.grid.count(), c.late_by.count());
    Interval tick(io.get_executor(), c.period, c.grid);
    // The first tick is due at once, off the grid; the second lands on it.
    const auto first = tick.due();
    tick.taken(first);
    const auto second = tick.due();
    EXPECT_EQ(second.time_since_epoch() % c.grid, steady_clock::duration::zero()) << why;
    EXPECT_GE(second, first + c.period) << why;
    EXPECT_LT(second, first + c.period + c.grid) << why;
    // On the grid from then on.
    tick.taken(second + c.late_by);
    EXPECT_EQ(tick.due(), second + c.next_after_due) << why;
  }
}

}  // namespace
}  // namespace vossik_server::sync
