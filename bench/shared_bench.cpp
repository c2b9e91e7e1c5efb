// Eight threads append placements and chat lines to the shared input queues while one thread
// drains them, as connection tasks and the tick do; the same traffic then runs through a bare
// std::mutex and std::vector per queue with the same bound. Prints both times and their ratio.
#include "server/transport/endpoint/input_queues.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vossik_server::transport::endpoint;

// Each producer appends PER_THREAD placements and PER_THREAD chat lines, so one run makes 2 × 8 ×
// 100,000 = 1,600,000 appends, the figure main divides the median time by.
constexpr int THREADS = 8;
constexpr int PER_THREAD = 100'000;
// Each kind of queue is run five times, and main reports the median, which is the third-fastest of
// the five.
constexpr int RUNS = 5;

// The comparison queue: one mutex guards one vector, with the same INPUT_QUEUE_CAPACITY bound on
// waiting items.
template <class T>
struct BareQueue {
  std::mutex mutex;
  std::vector<T> items;
  bool push(T item) {
    std::lock_guard lock(mutex);
    // When the queue is full the item is dropped and false returned; run ignores the result, so a
    // slow drainer shows up as a lower drained count rather than as blocked producers.
    if (items.size() >= INPUT_QUEUE_CAPACITY) return false;
    items.push_back(std::move(item));
    return true;
  }
  std::vector<T> drain() {
    std::lock_guard lock(mutex);
    std::vector<T> out;
    // Swapping hands out the whole backlog under one lock and leaves an empty vector, so producers
    // wait only for the swap.
    out.swap(items);
    return out;
  }
};

// Offers the same four calls as InputQueues, so run can be instantiated with either.
struct Bare {
  BareQueue<PlacementRequest> placements;
  BareQueue<QueuedChat> chat;
  bool queue_placement(PlacementRequest r) { return placements.push(std::move(r)); }
  bool queue_chat(const PlayerUuid& p, std::string text) { return chat.push({p, std::move(text)}); }
  std::vector<PlacementRequest> drain_placements() { return placements.drain(); }
  std::vector<QueuedChat> drain_chat() { return chat.drain(); }
};

struct Result {
  double seconds = 0;
  std::size_t drained = 0;
};

template <class Queues>
Result run(Queues& q) {
  // Counts the producers still appending; the drain loop below stops once it reaches zero.
  std::atomic<int> running{THREADS};
  std::size_t drained = 0;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&q, &running, t] {
      PlayerUuid p;
      p.bytes[0] = static_cast<std::uint8_t>(t);
      for (int i = 0; i < PER_THREAD; ++i) {
        PlacementRequest r;
        r.player = p;
        r.material = static_cast<MaterialId>(i);
        q.queue_placement(std::move(r));
        q.queue_chat(p, "hello there");
      }
      running.fetch_sub(1);
    });
  }
  // Drains while the producers work, as the tick would, and yields so the producers get the CPU.
  while (running.load() > 0) {
    drained += q.drain_placements().size();
    drained += q.drain_chat().size();
    std::this_thread::yield();
  }
  for (auto& th : threads) th.join();
  // One last drain after the joins collects what arrived after the loop's final pass.
  drained += q.drain_placements().size() + q.drain_chat().size();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), drained};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  std::vector<double> shared_times;
  std::vector<double> bare_times;
  std::size_t shared_drained = 0;
  std::size_t bare_drained = 0;
  for (int run_no = 0; run_no < RUNS; ++run_no) {
    // A fresh pair of queues each run, alternating with the bare ones, so clock drift touches both
    // alike.
    InputQueues shared({}, {});
    auto a = run(shared);
    shared_times.push_back(a.seconds);
    shared_drained += a.drained;
    Bare bare;
    auto b = run(bare);
    bare_times.push_back(b.seconds);
    bare_drained += b.drained;
  }
  const double s = median(shared_times);
  const double b = median(bare_times);
  const double appends = 2.0 * THREADS * PER_THREAD;
  std::printf("shared input queues: %.1f ms for %.0f appends (%.0f ns each), %zu drained over %d runs\n", s * 1e3,
              appends, s * 1e9 / appends, shared_drained, RUNS);
  std::printf("mutex + vector:      %.1f ms for %.0f appends (%.0f ns each), %zu drained over %d runs\n", b * 1e3,
              appends, b * 1e9 / appends, bare_drained, RUNS);
  std::printf("ratio shared / bare: %.2f\n", s / b);
  return 0;
}
