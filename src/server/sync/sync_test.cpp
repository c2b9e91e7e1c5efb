#include "server/sync/broadcast.hpp"
#include "server/sync/mutex.hpp"
#include "server/sync/oneshot.hpp"
#include "server/sync/queue.hpp"
#include "server/sync/runtime.hpp"
#include "server/sync/select.hpp"

#include <asio/async_result.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace vossik_server::sync {
namespace {

using namespace std::chrono_literals;

template <class T>
T run_on(Runtime& rt, asio::awaitable<T> task) {
  auto fut = asio::co_spawn(rt.task_executor(), std::move(task), asio::use_future);
  EXPECT_EQ(fut.wait_for(20s), std::future_status::ready);
  return fut.get();
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(Runtime, WorkersAreNamedVossikNet) {
  Runtime rt(3);
  EXPECT_EQ(rt.thread_count(), 3u);
  std::set<std::string> names;
  for (int i = 0; i < 6; ++i) {
    auto fut = asio::post(rt.executor(), asio::use_future([] {
                            char name[32] = {};
                            pthread_getname_np(pthread_self(), name, sizeof name);
                            return std::string(name);
                          }));
    names.insert(fut.get());
  }
  EXPECT_EQ(names, std::set<std::string>{"vossik-net"});
  rt.shutdown();  // every queued completion runs before the test's objects go
}

TEST(BoundedQueue, RefusesWhenFullAndDrainsInOrder) {
  BoundedQueue<int> q(3);
  EXPECT_TRUE(q.try_push(1));
  EXPECT_TRUE(q.try_push(2));
  EXPECT_TRUE(q.try_push(3));
  EXPECT_FALSE(q.try_push(4));  // full: refused, dropped
  EXPECT_EQ(q.size(), 3u);
  EXPECT_EQ(q.drain(), (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(q.try_push(5));
  EXPECT_EQ(q.try_pop(), 5);
  EXPECT_EQ(q.try_pop(), std::nullopt);
  q.close();
  EXPECT_FALSE(q.try_push(6));
}

TEST(BoundedQueue, WaitingPushResumesWhenRoomAppears) {
  Runtime rt(2);
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.try_push(1));
  auto pushed = asio::co_spawn(rt.task_executor(), q.push(2), asio::use_future);
  EXPECT_EQ(pushed.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(q.try_pop(), 1);
  ASSERT_EQ(pushed.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(pushed.get());
  EXPECT_EQ(q.try_pop(), 2);
  rt.shutdown();  // every queued completion runs before the test's objects go
}

TEST(BoundedQueue, CloseWakesWaitersAndKeepsQueuedItems) {
  Runtime rt(2);
  BoundedQueue<int> empty(4);
  auto popped = asio::co_spawn(rt.task_executor(), empty.pop(), asio::use_future);
  BoundedQueue<int> full(1);
  ASSERT_TRUE(full.try_push(7));
  auto pushed = asio::co_spawn(rt.task_executor(), full.push(8), asio::use_future);
  std::this_thread::sleep_for(20ms);
  empty.close();
  full.close();
  EXPECT_EQ(popped.get(), std::nullopt);
  EXPECT_FALSE(pushed.get());
  EXPECT_EQ(run_on(rt, full.pop()), 7);  // what was queued before close is still delivered
  EXPECT_EQ(run_on(rt, full.pop()), std::nullopt);
  rt.shutdown();  // every queued completion runs before the test's objects go
}

TEST(BoundedQueue, ManyProducersAndConsumersLoseNothing) {
  Runtime rt(4);
  BoundedQueue<int> q(8);
  constexpr int kProducers = 4, kPerProducer = 2000;
  std::vector<std::future<void>> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(asio::co_spawn(
        rt.task_executor(),
        [&q, p]() -> asio::awaitable<void> {
          for (int i = 0; i < kPerProducer; ++i) co_await q.push(p * kPerProducer + i);
        },
        asio::use_future));
  }
  std::vector<std::future<std::vector<int>>> consumers;
  for (int c = 0; c < 3; ++c) {
    consumers.push_back(asio::co_spawn(
        rt.task_executor(),
        [&q]() -> asio::awaitable<std::vector<int>> {
          std::vector<int> got;
          while (auto v = co_await q.pop()) got.push_back(*v);
          co_return got;
        },
        asio::use_future));
  }
  for (auto& f : producers) f.get();
  q.close();
  std::vector<int> all;
  for (auto& f : consumers) {
    auto got = f.get();
    // Each consumer sees each producer's items in the order they were pushed.
    std::vector<int> last(kProducers, -1);
    for (int v : got) {
      EXPECT_GT(v, last[static_cast<std::size_t>(v / kPerProducer)]);
      last[static_cast<std::size_t>(v / kPerProducer)] = v;
    }
    all.insert(all.end(), got.begin(), got.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kProducers * kPerProducer));
  for (int i = 0; i < kProducers * kPerProducer; ++i) ASSERT_EQ(all[static_cast<std::size_t>(i)], i);
  rt.shutdown();  // every queued completion runs before the test's objects go
}

// OS threads blocked in pop_blocking take every item once, from plain pushes and from
// coroutine producers alike, and all of them wake and end when the queue closes.
TEST(BoundedQueue, BlockingConsumersTakeEverythingAndEndOnClose) {
  Runtime rt(2);
  BoundedQueue<int> q(4);
  constexpr int kConsumers = 3, kCount = 3000;
  std::vector<std::vector<int>> got(kConsumers);
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&q, &got, c] {
      while (auto v = q.pop_blocking()) got[static_cast<std::size_t>(c)].push_back(*v);
    });
  }
  auto producer = asio::co_spawn(
      rt.task_executor(),
      [&q]() -> asio::awaitable<void> {
        for (int i = 0; i < kCount / 2; ++i) co_await q.push(i);
      },
      asio::use_future);
  for (int i = kCount / 2; i < kCount;) {
    if (q.try_push(i))
      ++i;
    else
      std::this_thread::yield();
  }
  producer.get();
  while (q.size() != 0) std::this_thread::yield();
  q.close();
  for (auto& t : consumers) t.join();
  std::vector<int> all;
  for (const auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(all[static_cast<std::size_t>(i)], i);
  // A closed queue still hands out what it holds, then nothing, without blocking.
  BoundedQueue<int> held(2);
  ASSERT_TRUE(held.try_push(7));
  held.close();
  EXPECT_EQ(held.pop_blocking(), 7);
  EXPECT_EQ(held.pop_blocking(), std::nullopt);
  rt.shutdown();
}

TEST(Broadcast, SlowReceiverLearnsHowManyItemsItMissed) {
  Broadcast<int> chan(4);
  auto slow = chan.subscribe();
  auto fast = chan.subscribe();
  std::vector<int> fast_got;
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(chan.send(i), 2u);
    fast_got.push_back(fast.try_recv().value());
  }
  EXPECT_EQ(fast_got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  auto lag = slow.try_recv();
  ASSERT_FALSE(lag.has_value());
  EXPECT_EQ(lag.error(), (RecvError{RecvError::Kind::Lagged, 6}));
  for (int i = 6; i < 10; ++i) EXPECT_EQ(slow.try_recv().value(), i);
  EXPECT_EQ(slow.try_recv().error().kind, RecvError::Kind::Empty);

  auto late = chan.subscribe();  // sees only what is sent after it subscribed
  chan.send(10);
  EXPECT_EQ(late.try_recv().value(), 10);
  chan.close();
  EXPECT_EQ(slow.try_recv().value(), 10);
  EXPECT_EQ(slow.try_recv().error().kind, RecvError::Kind::Closed);
}

TEST(Broadcast, WaitingReceiversAreWokenBySendAndClose) {
  Runtime rt(2);
  Broadcast<std::string> chan(16);
  auto a = chan.subscribe();
  auto b = chan.subscribe();
  auto fa = asio::co_spawn(rt.task_executor(), a.recv(), asio::use_future);
  auto fb = asio::co_spawn(rt.task_executor(), b.recv(), asio::use_future);
  std::this_thread::sleep_for(20ms);
  chan.send("hello");
  EXPECT_EQ(fa.get().value(), "hello");
  EXPECT_EQ(fb.get().value(), "hello");
  auto fc = asio::co_spawn(rt.task_executor(), a.recv(), asio::use_future);
  std::this_thread::sleep_for(20ms);
  chan.close();
  EXPECT_EQ(fc.get().error().kind, RecvError::Kind::Closed);
  { auto gone = chan.subscribe(); }
  EXPECT_EQ(chan.receiver_count(), 2u);
  rt.shutdown();  // every queued completion runs before the test's objects go
}

TEST(Broadcast, ReceiversDroppedOrMovedWhileWaitingLeaveTheOthersWhole) {
  using Chan = Broadcast<std::string>;
  asio::io_context io;
  Chan chan(4);
  auto stay = chan.subscribe();
  // On the heap, so that a pointer left behind into either is a use after free.
  auto dropped = std::make_unique<Chan::Receiver>(chan.subscribe());
  auto moving = std::make_unique<Chan::Receiver>(chan.subscribe());
  std::optional<Chan::Result> got_stay, got_dropped, got_moving;
  auto into = [&io](std::optional<Chan::Result>& out) {
    return asio::bind_executor(io, [&out](Chan::Result r) { out = std::move(r); });
  };
  stay.async_recv(into(got_stay));
  dropped->async_recv(into(got_dropped));
  asio::co_spawn(io, moving->recv(), [&](std::exception_ptr, Chan::Result r) { got_moving = std::move(r); });
  io.poll();  // every wait is now pending
  ASSERT_FALSE(got_stay || got_dropped || got_moving);

  dropped.reset();
  auto moved = std::move(*moving);
  moving.reset();
  EXPECT_EQ(chan.receiver_count(), 2u);
  EXPECT_EQ(chan.send("item"), 2u);
  io.run();
  ASSERT_TRUE(got_stay && got_dropped && got_moving);
  EXPECT_EQ(got_stay->value(), "item");
  EXPECT_EQ(got_moving->value(), "item");
  EXPECT_EQ(got_dropped->error().kind, RecvError::Kind::Closed);

  // The moved receiver goes on from where its wait left off.
  EXPECT_EQ(moved.try_recv().error().kind, RecvError::Kind::Empty);
  chan.send("next");
  EXPECT_EQ(moved.try_recv().value(), "next");
  EXPECT_EQ(stay.try_recv().value(), "next");
}

TEST(Broadcast, SeveralWaitsOfOneReceiverTakeSuccessiveItems) {
  asio::io_context io;
  Broadcast<int> chan(4);
  auto rx = chan.subscribe();
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) {
    rx.async_recv(asio::bind_executor(io, [&order](Broadcast<int>::Result r) { order.push_back(r.value_or(-1)); }));
  }
  chan.send(1);
  chan.send(2);
  chan.close();
  io.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2, -1}));  // the third wait ends with Closed
}

// Items sent held reach a waiting receiver only at the wake, all of them, in order; a receiver
// that asks in the meantime takes them at once.
TEST(Broadcast, HeldItemsWakeTheWaitingOnceAtTheWake) {
  asio::io_context io;
  Broadcast<int> chan(4);
  auto waiting = chan.subscribe();
  auto asking = chan.subscribe();
  std::vector<int> got;
  auto wait = [&] {
    waiting.async_recv(asio::bind_executor(io, [&](Broadcast<int>::Result r) {
      got.push_back(r.value_or(-1));
      // Takes what else is there without waiting, as a connection task drains its channel.
      for (auto more = waiting.try_recv(); more; more = waiting.try_recv()) got.push_back(*more);
    }));
  };
  wait();
  EXPECT_EQ(chan.send_held(1), 2u);
  EXPECT_EQ(chan.send_held(2), 2u);
  io.poll();
  EXPECT_TRUE(got.empty()) << "nobody is woken by a held item";
  EXPECT_EQ(asking.try_recv().value(), 1);
  chan.wake();
  io.restart();
  io.poll();
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_EQ(asking.try_recv().value(), 2);

  // Past the capacity, held items are dropped as sent ones are, and the waiting learn of it.
  got.clear();
  wait();
  for (int i = 3; i < 10; ++i) chan.send_held(i);
  chan.wake();
  io.restart();
  io.poll();
  EXPECT_EQ(got, (std::vector<int>{-1, 6, 7, 8, 9})) << "Lagged, then the four kept";
  auto lag = asking.try_recv();
  ASSERT_FALSE(lag);
  EXPECT_EQ(lag.error(), (RecvError{RecvError::Kind::Lagged, 3}));
}

TEST(OneShot, DeliversOnceOrReportsADroppedSender) {
  Runtime rt(2);
  {
    auto [tx, rx] = oneshot<int>();
    auto f = asio::co_spawn(rt.task_executor(), rx.receive(), asio::use_future);
    std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(tx.send(42));
    EXPECT_EQ(f.get(), 42);
  }
  {
    auto [tx, rx] = oneshot<int>();
    EXPECT_TRUE(tx.send(5));
    EXPECT_EQ(rx.try_receive(), 5);
  }
  {
    auto pair = oneshot<int>();
    auto rx = std::move(pair.second);
    auto f = asio::co_spawn(rt.task_executor(), rx.receive(), asio::use_future);
    { auto tx = std::move(pair.first); }  // dropped without sending
    EXPECT_EQ(f.get(), std::nullopt);
  }
  {
    auto pair = oneshot<int>();
    { auto rx = std::move(pair.second); }
    EXPECT_FALSE(pair.first.send(1));
  }
  rt.shutdown();  // every queued completion runs before the test's objects go
}

TEST(OneShot, AReceiverDroppedWhileWaitingEndsItsWait) {
  asio::io_context io;
  auto [tx, rx] = oneshot<int>();
  std::optional<OneShotReceiver<int>> waiting(std::move(rx));
  bool ended = false;
  std::optional<int> got = 7;
  asio::co_spawn(io, waiting->receive(), [&](std::exception_ptr, std::optional<int> v) {
    ended = true;
    got = v;
  });
  io.poll();
  ASSERT_FALSE(ended);
  waiting.reset();
  EXPECT_FALSE(tx.send(1));
  io.run_for(5s);  // bounded, should the wait never end
  EXPECT_TRUE(ended);
  EXPECT_EQ(got, std::nullopt);
}

TEST(AsyncMutex, TryLockFailsWhileHeldAndWaitersTakeTurns) {
  Runtime rt(4);
  AsyncMutex<int> m(0);
  {
    auto g = m.try_lock();
    ASSERT_TRUE(g.has_value());
    EXPECT_FALSE(m.try_lock().has_value());
  }
  EXPECT_TRUE(m.try_lock().has_value());

  // Holders keep the lock across a suspension; nobody else may get in meanwhile.
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::future<void>> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.push_back(asio::co_spawn(
        rt.task_executor(),
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < 20; ++i) {
            auto g = co_await m.lock();
            if (inside.fetch_add(1) != 0) overlap = true;
            co_await pause(std::chrono::milliseconds(i % 2));
            ++*g;
            inside.fetch_sub(1);
          }
        },
        asio::use_future));
  }
  for (auto& f : tasks) f.get();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(**m.try_lock(), 160);
  rt.shutdown();  // every queued completion runs before the test's objects go
}

// Sets its flag when the frame that holds it is destroyed.
struct DropFlag {
  std::atomic<bool>* dropped;
  ~DropFlag() { *dropped = true; }
};

// Waits for `m` as `m.lock()` does, and sets `waiting` once the wait is queued in the mutex:
// a test that acts on the waiter acts once it is there, however late the runtime ran the
// coroutine, never after a guess of how long that takes.
asio::awaitable<AsyncMutex<int>::Guard> lock_telling(AsyncMutex<int>& m, std::atomic<bool>& waiting) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(AsyncMutex<int>::Guard)>(
      [&](auto handler) {
        m.async_lock(std::move(handler));
        waiting = true;
      },
      asio::use_awaitable);
}

// Whether `done()` held within a minute: the guard against a hang, never a bound.
template <class Done>
bool holds_soon(Done done) {
  for (int i = 0; i < 60'000 && !done(); ++i) std::this_thread::sleep_for(1ms);
  return done();
}

// Whether `flag` was set within a minute.
bool set_soon(const std::atomic<bool>& flag) {
  return holds_soon([&] { return flag.load(); });
}

TEST(AsyncMutex, BlockingLockWaitsForTheHolderBesideCoroutines) {
  Runtime rt(2);
  AsyncMutex<int> m(0);
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  // A coroutine and a plain thread both wait for the holder; each gets the lock alone. The
  // holder lets go once both are queued in the mutex (or the thread took the lock, which it
  // may not), however late either came.
  std::atomic<bool> waiting{false};
  auto task = asio::co_spawn(
      rt.task_executor(),
      [&]() -> asio::awaitable<void> {
        auto g = co_await lock_telling(m, waiting);
        *g += 1;
      },
      asio::use_future);
  ASSERT_TRUE(set_soon(waiting));
  std::atomic<bool> got{false};
  std::thread blocking([&] {
    auto g = m.lock_blocking();
    *g += 10;
    got = true;
  });
  EXPECT_TRUE(holds_soon([&] { return m.waiter_count() == 2 || got; }));
  EXPECT_FALSE(got.load()) << "the lock is still held";
  EXPECT_NE(task.wait_for(0s), std::future_status::ready);
  held.reset();
  blocking.join();
  task.get();
  EXPECT_EQ(m.waiter_count(), 0U);
  EXPECT_EQ(**m.try_lock(), 11);
  rt.shutdown();
}

TEST(AsyncMutex, AbandonDropsTheRuntimesWaitersAndKeepsOtherTurns) {
  AsyncMutex<int> m(0);
  std::atomic<bool> resumed{false};
  std::atomic<bool> dropped{false};
  std::atomic<bool> blocking_got{false};
  std::atomic<bool> waiting{false};
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  std::thread blocking;
  {
    Runtime rt(2);
    // A coroutine on the runtime waits first, a plain thread second.
    asio::co_spawn(
        rt.task_executor(),
        [&]() -> asio::awaitable<void> {
          DropFlag flag{&dropped};
          auto g = co_await lock_telling(m, waiting);
          resumed = true;
          *g += 1;
        },
        asio::detached);
    ASSERT_TRUE(set_soon(waiting));
    blocking = std::thread([&] {
      auto g = m.lock_blocking();
      *g += 10;
      blocking_got = true;
    });
    // Both wait in the mutex: the coroutine's and the plain thread's waits are queued.
    EXPECT_TRUE(holds_soon([&] { return m.waiter_count() == 2 || blocking_got; }));
    // The runtime goes first, then its waiter is abandoned: nothing of the runtime may be
    // left in the mutex once the runtime is destroyed.
    rt.stop();
    EXPECT_EQ(m.abandon(rt.context()), 1U);
    EXPECT_EQ(m.abandon(rt.context()), 0U);
  }
  EXPECT_TRUE(dropped.load()) << "the abandoned frame is destroyed with its runtime";
  EXPECT_FALSE(resumed.load());
  // The thread keeps its turn and gets the lock when the holder lets go.
  EXPECT_FALSE(blocking_got.load());
  held.reset();
  blocking.join();
  EXPECT_TRUE(blocking_got.load());
  EXPECT_EQ(**m.try_lock(), 10);
}

TEST(AsyncMutex, AbandonWhileTheRuntimeRunsUnwindsTheWaiter) {
  Runtime rt(2);
  AsyncMutex<int> m(0);
  std::atomic<bool> dropped{false};
  std::atomic<bool> resumed{false};
  std::atomic<bool> waiting{false};
  auto held = m.try_lock();
  asio::co_spawn(
      rt.task_executor(),
      [&]() -> asio::awaitable<void> {
        DropFlag flag{&dropped};
        auto g = co_await lock_telling(m, waiting);
        resumed = true;
      },
      asio::detached);
  ASSERT_TRUE(set_soon(waiting));
  EXPECT_EQ(m.abandon(rt.context()), 1U);
  for (int i = 0; i < 500 && !dropped; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(dropped.load()) << "the frame unwinds on its own strand";
  held.reset();
  // Nobody waits any more, so the lock is free again.
  EXPECT_TRUE(m.try_lock().has_value());
  EXPECT_FALSE(resumed.load());
  rt.shutdown();
}

// A runtime that stops for good while one of its tasks has the lock (a coroutine suspended
// with it, or a handler it was posted to and never ran): taking it back lets others in, and the
// taken guard, destroyed with its runtime, lets go of nothing.
TEST(AsyncMutex, RevokeTakesTheLockBackFromAStoppedRuntime) {
  AsyncMutex<int> m(0);
  std::atomic<bool> dropped{false};
  std::optional<AsyncMutex<int>::Guard> later;
  {
    Runtime rt(2);
    std::atomic<bool> holding{false};
    asio::co_spawn(
        rt.task_executor(),
        [&]() -> asio::awaitable<void> {
          DropFlag flag{&dropped};
          auto g = co_await m.lock();
          holding = true;
          co_await pause(std::chrono::hours(1));
        },
        asio::detached);
    for (int i = 0; i < 1000 && !holding; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(holding.load());
    rt.stop();
    EXPECT_FALSE(m.try_lock().has_value()) << "the frozen coroutine still holds it";
    EXPECT_TRUE(m.revoke(rt.context()));
    EXPECT_FALSE(m.revoke(rt.context())) << "nothing of it holds the lock any more";
    auto got = m.try_lock();
    ASSERT_TRUE(got.has_value());
    later.emplace(std::move(*got));
  }
  EXPECT_TRUE(dropped.load());
  EXPECT_FALSE(m.try_lock().has_value()) << "the frame's guard let go of nothing";
  later.reset();
  EXPECT_TRUE(m.try_lock().has_value());

  // A guard posted to a context that never runs it: the next waiter takes its turn.
  {
    asio::io_context never_run;
    std::atomic<bool> ran{false};
    m.async_lock(asio::bind_executor(never_run, [&ran](AsyncMutex<int>::Guard) { ran = true; }));
    std::atomic<bool> blocking_got{false};
    std::thread blocking([&] {
      auto g = m.lock_blocking();
      *g += 1;
      blocking_got = true;
    });
    // The plain thread queues behind the guard that is never run.
    EXPECT_TRUE(holds_soon([&] { return m.waiter_count() == 1 || blocking_got; }));
    EXPECT_FALSE(blocking_got.load());
    auto held = m.try_lock();
    EXPECT_FALSE(held.has_value());
    EXPECT_TRUE(m.revoke(never_run));
    blocking.join();
    EXPECT_TRUE(blocking_got.load());
    EXPECT_FALSE(ran.load());
  }
  EXPECT_EQ(**m.try_lock(), 1);

  // A holder of no context, or of another, is never taken back.
  asio::io_context other;
  auto plain = m.try_lock();
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(m.revoke(other));
  EXPECT_FALSE(m.try_lock().has_value());
}

// Primitives that outlive a runtime, and a coroutine that holds them while it waits on one:
// the waiter, kept in the primitive, owns the coroutine, and the coroutine owns the primitive.
struct Held {
  BoundedQueue<int> empty{1};
  BoundedQueue<int> full{1};
  Broadcast<int> channel{4};
  std::optional<OneShotSender<int>> reply;
  std::optional<OneShotReceiver<int>> reply_rx;
  AsyncMutex<int> mutex{0};
  Held() {
    (void)full.try_push(1);
    auto [tx, rx] = oneshot<int>();
    reply.emplace(std::move(tx));
    reply_rx.emplace(std::move(rx));
  }
};

// A completion dispatched from inside its handler's strand runs there at once; from a thread
// outside the context it is posted to that strand, never run on the caller's thread; once the
// context is gone it runs nowhere.
TEST(Completion, DispatchRunsInlineOnlyInsideTheHandlersStrand) {
  enum class From { InsideTheStrand, OutsideTheContext, AfterShutdown };
  struct Case {
    const char* name;
    From from;
    bool inline_run;
    bool runs;
  };
  const Case cases[] = {
      {"inside the strand", From::InsideTheStrand, true, true},
      {"a thread outside the context", From::OutsideTheContext, false, true},
      {"after the context shut down", From::AfterShutdown, false, false},
  };
  for (const auto& c : cases) {
    std::atomic<int> ran{0};
    std::atomic<bool> on_strand{false};
    std::atomic<bool> ran_inline{false};
    std::optional<Completion<int>> done;
    {
      asio::io_context io;
      auto strand = asio::make_strand(io);
      done.emplace(asio::bind_executor(strand, [&, strand](int v) {
        on_strand = strand.running_in_this_thread();
        ran += v;
      }));
      auto fire = [&] {
        done->dispatch(1);
        ran_inline = ran.load() == 1;
      };
      if (c.from == From::InsideTheStrand) asio::post(strand, fire);
      if (c.from == From::OutsideTheContext) std::thread(fire).join();
      if (c.from != From::AfterShutdown) io.run();
    }
    if (c.from == From::AfterShutdown) done->dispatch(1);
    EXPECT_EQ(ran.load(), c.runs ? 1 : 0) << c.name;
    EXPECT_EQ(ran_inline.load(), c.inline_run) << c.name;
    if (c.runs) {
      EXPECT_TRUE(on_strand.load()) << c.name;
    }
  }
}

TEST(Runtime, DestroyingItDropsCoroutinesWhereverTheyWait) {
  using Wait = std::function<asio::awaitable<void>(std::shared_ptr<Held>)>;
  struct Case {
    const char* name;
    Wait wait;
    // Runs once the runtime is gone: wakes the primitive the dropped coroutine waited on.
    std::function<void(Held&)> after;
  };
  const Case cases[] = {
      {"a pop from an empty queue", [](auto held) -> asio::awaitable<void> { (void)co_await held->empty.pop(); },
       [](Held& h) { (void)h.empty.try_push(5); }},
      {"a push into a full queue", [](auto held) -> asio::awaitable<void> { (void)co_await held->full.push(2); },
       [](Held& h) { (void)h.full.drain(); }},
      {"a broadcast receive",
       [](auto held) -> asio::awaitable<void> {
         auto rx = held->channel.subscribe();
         (void)co_await rx.recv();
       },
       [](Held& h) { EXPECT_EQ(h.channel.send(3), 0u) << "the receiver went with its coroutine"; }},
      {"a one-shot reply",
       [](auto held) -> asio::awaitable<void> {
         auto rx = std::move(*held->reply_rx);
         held->reply_rx.reset();
         (void)co_await rx.receive();
       },
       [](Held& h) { EXPECT_FALSE(h.reply->send(4)) << "the receiver went with its coroutine"; }},
      {"the mutex", [](auto held) -> asio::awaitable<void> { (void)co_await held->mutex.lock(); }, nullptr},
      {"a select over a queue and a broadcast",
       [](auto held) -> asio::awaitable<void> {
         auto rx = held->channel.subscribe();
         Select<std::optional<int>, Broadcast<int>::Result> select(co_await asio::this_coro::executor);
         select.arm<0>([held](auto h) { held->empty.async_pop(std::move(h)); });
         select.arm<1>([&rx](auto h) { rx.async_recv(std::move(h)); });
         (void)co_await select.wait(0, {true, true});
       },
       [](Held& h) {
         (void)h.empty.try_push(6);
         EXPECT_EQ(h.channel.send(7), 0u);
       }},
  };
  for (const auto& c : cases) {
    auto held = std::make_shared<Held>();
    auto lock = held->mutex.try_lock();
    std::atomic<bool> dropped{false};
    std::atomic<bool> resumed{false};
    std::atomic<bool> waiting{false};
    {
      Runtime rt(2);
      asio::co_spawn(
          rt.task_executor(),
          [&, held, wait = c.wait]() -> asio::awaitable<void> {
            DropFlag flag{&dropped};
            waiting = true;
            co_await wait(held);
            resumed = true;
          },
          asio::detached);
      for (int i = 0; i < 5000 && !waiting; ++i) std::this_thread::sleep_for(1ms);
      ASSERT_TRUE(waiting.load()) << c.name;
      // As the network thread ends it: the workers stop, then the runtime goes.
      rt.stop();
      EXPECT_FALSE(dropped.load()) << c.name;
    }
    EXPECT_TRUE(dropped.load()) << c.name << ": the frame went with the runtime";
    EXPECT_FALSE(resumed.load()) << c.name;
    // What the coroutine waited on is woken once the runtime is gone: nothing is posted to it.
    if (c.after) c.after(*held);
    lock.reset();
    EXPECT_TRUE(held->mutex.try_lock().has_value()) << c.name << ": a dropped waiter hands the mutex on";
    std::weak_ptr<Held> gone = held;
    held.reset();
    EXPECT_TRUE(gone.expired()) << c.name << ": nothing is left holding the primitives";
  }
}

}  // namespace
}  // namespace vossik_server::sync
