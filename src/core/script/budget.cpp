#include "core/script/budget.hpp"

#include <lauxlib.h>

#include <time.h>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "core/script/runaway.hpp"

namespace vossik_core::script::budget {

namespace {

// Each thread's extra space holds the counter's address; bit 0 marks a coroutine in which
// the hook has raised the budget error (see guarded_close), bit 1 a thread set to raise
// at every instruction after its call overran.
constexpr std::uintptr_t RAISED_HERE = 1;
constexpr std::uintptr_t STEPPING = 2;
constexpr std::uintptr_t FLAGS = RAISED_HERE | STEPPING;
static_assert(alignof(Counter) > FLAGS);

std::uintptr_t& extra_of(lua_State* L) { return *static_cast<std::uintptr_t*>(lua_getextraspace(L)); }

std::int64_t clock_ns(clockid_t clock) {
  timespec now{};
  if (clock_gettime(clock, &now) != 0) return -1;
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void set_interval(lua_State* L, int interval) { lua_sethook(L, arm, LUA_MASKCOUNT, interval); }

// Whether the thread has more than MAX_FRAMES frames. The walk costs one step per frame up
// to that bound, so it runs only at every DEPTH_CHECK_COUNT-th instruction.
bool too_deep(lua_State* L) {
  lua_Debug ar;
  return lua_getstack(L, MAX_FRAMES, &ar) != 0;
}

// The CPU clock of the calling thread, as another thread reads it.
clockid_t own_cpu_clock() {
  thread_local const clockid_t mine = [] {
    clockid_t id = CLOCK_THREAD_CPUTIME_ID;
    if (pthread_getcpuclockid(pthread_self(), &id) != 0) id = CLOCK_THREAD_CPUTIME_ID;
    return id;
  }();
  return mine;
}

// Where the kick signal's handler finds a counter: the watchdog puts each counter it watches
// in a slot of its own and names the slot and the call in the signal's value. A handler that
// reads a slot is counted in `handlers_reading`, for which the watchdog's removal of a counter
// waits, so a counter is never read after it was let go, and a late signal finds its slot
// empty or holding another counter, whose call number differs.
constexpr int SLOT_BITS = 12;
constexpr std::size_t KICK_SLOTS = std::size_t{1} << SLOT_BITS;
constexpr std::uintptr_t SLOT_MASK = KICK_SLOTS - 1;
constexpr std::uint64_t CALL_MASK = (std::uint64_t{1} << (64 - SLOT_BITS)) - 1;
std::array<std::atomic<Counter*>, KICK_SLOTS> kick_slots{};
std::atomic<int> handlers_reading{0};
static_assert(sizeof(void*) == sizeof(std::uint64_t));

// Starts the clock of a new call on the calling thread.
void start_clock(Counter& counter) {
  counter.started_ns.store(clock_ns(CLOCK_MONOTONIC_COARSE), std::memory_order_relaxed);
  counter.cpu_clock.store(own_cpu_clock(), std::memory_order_relaxed);
  counter.thread.store(pthread_self(), std::memory_order_relaxed);
  const std::uint64_t c = counter.call.load(std::memory_order_relaxed);
  counter.call.store((c + 2) | 1, std::memory_order_release);
}

// A call the watchdog found out of time, or whose state's holder asked for the stop, takes
// that verdict: from here on it is over its limit, and stops as an overrun call does.
void take_timeout(Counter& counter) {
  if (!counter.timed && (counter.out_of_time() || counter.stop_asked())) counter.timed = true;
}

// The handler of KICK_SIGNAL, on the thread the watchdog signalled, which is paused here
// wherever it was: when the call named in the signal still runs on this thread and is out of
// time, sets its running Lua thread to fire its hook at its next instruction. `lua_sethook` is
// made to be called so, from a signal handler on the thread that runs the state; nothing else
// here may allocate or lock. The call-number check keeps a late signal from reaching a later
// call.
void on_kick_signal(int /*signal*/, siginfo_t* info, void* /*context*/) {
  if (info == nullptr || info->si_code != SI_QUEUE) return;  // not the watchdog's
  const int saved_errno = errno;
  const auto value = reinterpret_cast<std::uintptr_t>(info->si_value.sival_ptr);
  const std::uint64_t call = value >> SLOT_BITS;
  handlers_reading.fetch_add(1, std::memory_order_seq_cst);
  if (Counter* counter = kick_slots[value & SLOT_MASK].load(std::memory_order_seq_cst)) {
    const std::uint64_t c = counter->call.load(std::memory_order_relaxed);
    // A call that has taken its stop is left its interval of grace: a signal sent before the
    // watchdog saw the stop taken changes nothing.
    const bool graced = counter->stop_taken.load(std::memory_order_relaxed) == c &&
                        counter->grace_over.load(std::memory_order_relaxed) != c;
    if ((c & CALL_MASK) == call && counter->out_of_time() && !graced &&
        pthread_equal(counter->thread.load(std::memory_order_relaxed), pthread_self()) != 0) {
      if (lua_State* running = counter->running.load(std::memory_order_relaxed)) set_interval(running, 1);
    }
  }
  handlers_reading.fetch_sub(1, std::memory_order_seq_cst);
  errno = saved_errno;
}

// Installs the handler once for the process.
void install_kick_handler() {
  struct sigaction action {};
  action.sa_sigaction = on_kick_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  if (::sigaction(kick_signal(), &action, nullptr) != 0) std::abort();
}

// Records that a call out of time is taking its stop: the watchdog starts its interval of
// grace, and the signals it sent before it knew set no hook from now on. Comes before the
// thread's interval is set back, so no signal undoes that.
void take_stop(Counter& counter) {
  if (counter.timed) counter.stop_taken.store(counter.call.load(std::memory_order_relaxed), std::memory_order_seq_cst);
}

// ---- the watchdog

// How long the watchdog waits at most between two looks at the counters; and how soon it
// signals a call it found out of time again until the call has taken the stop, in case the
// thread it set was left before it reached an instruction (a coroutine that returned, the
// call's own change of its interval): soon for the first few times, then at the usual pace,
// for a state that runs no code now. A call that took the stop and still runs past its
// CPU_TIME_GRACE is signalled again the same way.
constexpr std::chrono::milliseconds LOOK_EVERY{50};
constexpr std::chrono::milliseconds KICK_AGAIN{1};
constexpr int QUICK_KICKS = 20;

// Signals the thread running call `c`, unless the call has ended. `kicking` keeps that
// thread from ending the call, and so from leaving, meanwhile (see stop_clock).
void kick_from_outside(Counter& counter, std::uint64_t c, std::size_t slot) {
  counter.kicking.store(true, std::memory_order_seq_cst);
  if (counter.call.load(std::memory_order_seq_cst) == c) {
    sigval value{};
    value.sival_ptr = reinterpret_cast<void*>(static_cast<std::uintptr_t>(((c & CALL_MASK) << SLOT_BITS) | slot));
    (void)pthread_sigqueue(counter.thread.load(std::memory_order_relaxed), kick_signal(), value);
  }
  counter.kicking.store(false, std::memory_order_release);
}

class Watchdog {
 public:
  // One for the process, never destroyed: its thread may still wait when the process exits.
  static Watchdog& instance() {
    static Watchdog* const one = [] {
      install_kick_handler();
      return new Watchdog();
    }();
    return *one;
  }

  void add(Counter* counter) {
    std::lock_guard lock(mutex_);
    Watched w{counter};
    // A counter without a slot (only past KICK_SLOTS states at once) is still watched, and
    // stopped by its instruction budget alone.
    for (std::size_t i = 0; i < KICK_SLOTS; ++i) {
      if (kick_slots[i].load(std::memory_order_relaxed) == nullptr) {
        kick_slots[i].store(counter, std::memory_order_seq_cst);
        w.slot = i;
        break;
      }
    }
    watched_.push_back(w);
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    wake_.notify_one();
  }

  void remove(Counter* counter) {
    // Holding the mutex: the watchdog is not inside a look at this counter.
    std::lock_guard lock(mutex_);
    for (const Watched& w : watched_) {
      if (w.counter == counter && w.slot < KICK_SLOTS) kick_slots[w.slot].store(nullptr, std::memory_order_seq_cst);
    }
    std::erase_if(watched_, [&](const Watched& w) { return w.counter == counter; });
    // A handler that read the slot before it was emptied is done with the counter first.
    while (handlers_reading.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  }

 private:
  struct Watched {
    Counter* counter = nullptr;
    std::uint64_t seen = 0;  // the call last seen running; 0 for none
    clockid_t clock = CLOCK_THREAD_CPUTIME_ID;
    std::int64_t cpu_at_sight = 0;  // its thread's CPU time when first seen
    std::int64_t before_sight = 0;  // the time from its arm to then, taken as CPU time
    int kicks = 0;                  // times it was set to fire since it ran out of time
    std::int64_t grace_from = -1;   // its thread's CPU time when it was seen to take the stop
    std::size_t slot = KICK_SLOTS;  // its slot in kick_slots; KICK_SLOTS for none
  };

  void run() {
    block_kick_signal();
    std::unique_lock lock(mutex_);
    for (;;) {
      if (watched_.empty()) {
        wake_.wait(lock);
        continue;
      }
      std::chrono::nanoseconds next = LOOK_EVERY;
      const std::int64_t now = clock_ns(CLOCK_MONOTONIC_COARSE);
      for (Watched& w : watched_) next = std::min(next, look(w, now));
      wake_.wait_for(lock, next);
    }
  }

  // Looks at one counter; answers how long the watchdog may wait before it must look again.
  static std::chrono::nanoseconds look(Watched& w, std::int64_t now) {
    Counter& counter = *w.counter;
    const std::uint64_t c = counter.call.load(std::memory_order_acquire);
    if ((c & 1) == 0) {
      w.seen = 0;
      return LOOK_EVERY;
    }
    if (c != w.seen) {
      const std::int64_t started = counter.started_ns.load(std::memory_order_relaxed);
      const clockid_t clock = counter.cpu_clock.load(std::memory_order_relaxed);
      if (counter.call.load(std::memory_order_acquire) != c) return LOOK_EVERY;  // a newer call meanwhile
      const std::int64_t cpu = clock_ns(clock);
      if (cpu < 0) return LOOK_EVERY;  // its thread is gone
      w = Watched{w.counter, c, clock, cpu, std::max<std::int64_t>(0, now - started), 0, -1, w.slot};
    }
    if (counter.timed_out.load(std::memory_order_relaxed) == c) {
      if (counter.stop_taken.load(std::memory_order_acquire) == c) {
        // The call raised the stop: code that catches it has its interval of grace, measured
        // on the call's own CPU clock, so a thread waiting for a core loses none of it.
        const std::int64_t cpu = clock_ns(w.clock);
        if (cpu < 0) return LOOK_EVERY;
        if (w.grace_from < 0) {
          w.grace_from = cpu;
          w.kicks = 0;
        }
        const std::int64_t graced = cpu - w.grace_from;
        if (graced <= CPU_TIME_GRACE.count()) return std::chrono::nanoseconds(CPU_TIME_GRACE.count() - graced + 1);
        counter.grace_over.store(c, std::memory_order_seq_cst);
      }
      kick_from_outside(counter, c, w.slot);
      return ++w.kicks < QUICK_KICKS ? std::chrono::nanoseconds(KICK_AGAIN) : std::chrono::nanoseconds(LOOK_EVERY);
    }
    if (counter.stop_asked()) {
      // A stop asked for from outside: the call is out of time now, slow instructions and all.
      counter.timed_out.store(c, std::memory_order_release);
      kick_from_outside(counter, c, w.slot);
      w.kicks = 1;
      return KICK_AGAIN;
    }
    const std::int64_t cpu = clock_ns(w.clock);
    if (cpu < 0) return LOOK_EVERY;
    const std::int64_t used = w.before_sight + (cpu - w.cpu_at_sight);
    const std::int64_t limit = counter.cpu_limit.load(std::memory_order_relaxed).count();
    if (used <= limit) {
      // CPU time cannot grow faster than the clock: nothing to see before then.
      return std::chrono::nanoseconds(limit - used + 1);
    }
    counter.timed_out.store(c, std::memory_order_release);
    kick_from_outside(counter, c, w.slot);
    w.kicks = 1;
    return KICK_AGAIN;
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Watched> watched_;
  bool started_ = false;
};

// The first stop of a call starts its interval of grace from `spent`, what the call had
// spent before the work that stopped it.
void mark_stopped(Counter& counter, std::uint64_t spent) {
  if (counter.stopped) return;
  counter.stopped = true;
  counter.stopped_spent = spent;
}

}  // namespace

Counter* counter_of(lua_State* L) { return reinterpret_cast<Counter*>(extra_of(L) & ~FLAGS); }

void raise(lua_State* L) {
  Counter* counter = counter_of(L);
  if (counter == nullptr) {
    lua_pushlstring(L, BUDGET_MESSAGE.data(), BUDGET_MESSAGE.size());
  } else {
    lua_rawgeti(L, LUA_REGISTRYINDEX, counter->message_ref);
  }
  lua_error(L);
  std::abort();  // lua_error does not return
}

void arm(lua_State* L, lua_Debug* /*ar*/) {
  Counter* counter = counter_of(L);
  if (counter == nullptr) return;
  std::uintptr_t& extra = extra_of(L);
  counter->kicked = false;
  // Code that runs while no call is armed starts its clock at its first firing.
  if ((counter->call.load(std::memory_order_relaxed) & 1) == 0) start_clock(*counter);
  take_timeout(*counter);
  if ((extra & STEPPING) != 0) {
    // This thread was set to stop at every instruction by an earlier call that overran.
    // Under a newly armed call it counts normally again.
    if (!counter->over()) {
      extra &= ~STEPPING;
      set_interval(L, HOOK_INTERVAL);
      return;
    }
  } else {
    const int interval = lua_gethookcount(L);
    counter->count += static_cast<std::uint64_t>(interval);
    if (!counter->over()) {
      // Back to the usual interval after an early firing that found the call within its limit.
      if (interval != HOOK_INTERVAL) set_interval(L, HOOK_INTERVAL);
      // Once per DEPTH_CHECK_COUNT counted, however the count advanced: early firings move it
      // off the multiples of the interval.
      if (const std::uint64_t checks = counter->count / DEPTH_CHECK_COUNT; checks != counter->depth_checked) {
        counter->depth_checked = checks;
        if (too_deep(L)) {
          // A runaway recursion ends here, long before Lua's own limit of a million stack
          // slots, whose call frames take far longer to make than the budget's instructions.
          if (L != counter->main) extra |= RAISED_HERE;
          luaL_error(L, "%s", STACK_OVERFLOW_MESSAGE.data());
        }
      }
      if (!counter->over()) return;
    }
    if (counter->stopped) {
      // Still running a whole interval after the first stop: the code catches the error
      // and goes on. From now on every instruction of this thread raises it, and no catch
      // holds it, so each enclosing pcall unwinds in turn and the call ends.
      counter->graceless = true;
      extra |= STEPPING;
      set_interval(L, 1);
    } else {
      take_stop(*counter);
      // Fired early (a charge past the limit, or the watchdog): code that catches the error
      // gets its interval as after an ordinary stop.
      if (interval != HOOK_INTERVAL) set_interval(L, HOOK_INTERVAL);
    }
  }
  mark_stopped(*counter, counter->spent());
  if (L != counter->main) extra |= RAISED_HERE;
  raise(L);
}

void install(lua_State* L, Counter* counter) {
  runaway::install_close_hook();
  lua_pushlstring(L, BUDGET_MESSAGE.data(), BUDGET_MESSAGE.size());
  counter->message_ref = luaL_ref(L, LUA_REGISTRYINDEX);
  counter->main = L;
  counter->running.store(L, std::memory_order_relaxed);
  extra_of(L) = reinterpret_cast<std::uintptr_t>(counter);
  set_interval(L, HOOK_INTERVAL);
  Watchdog::instance().add(counter);
}

void uninstall(Counter* counter) { Watchdog::instance().remove(counter); }

void stop_clock(Counter& counter) {
  const std::uint64_t c = counter.call.load(std::memory_order_relaxed);
  if ((c & 1) != 0) {
    counter.call.store(c + 1, std::memory_order_seq_cst);
    // A signal the watchdog is sending reaches this thread alive.
    while (counter.kicking.load(std::memory_order_seq_cst)) std::this_thread::yield();
  }
}

void set_running(Counter& counter, lua_State* thread) { counter.running.store(thread, std::memory_order_release); }

int kick_signal() { return SIGRTMIN + KICK_SIGNAL_OFFSET; }

void block_kick_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, kick_signal());
  (void)pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void reset(lua_State* L, Counter& counter, std::uint64_t limit) {
  counter.count = 0;
  counter.charged = 0;
  counter.limit = limit;
  if (counter.running.load(std::memory_order_relaxed) != L) set_running(counter, L);
  counter.kicked = false;
  counter.depth_checked = 0;
  counter.timed = false;
  counter.stopped = false;
  counter.stopped_spent = 0;
  counter.graceless = false;
  extra_of(L) &= ~STEPPING;
  set_interval(L, HOOK_INTERVAL);
  // The clock starts with the call, the watchdog reading it from outside: the instructions
  // before the hook's first firing may be slow ones (comparing long strings), and their time
  // counts like any other.
  start_clock(counter);
}

void raise_past_grace(lua_State* L, Counter& counter) {
  counter.graceless = true;
  std::uintptr_t& extra = extra_of(L);
  if ((extra & STEPPING) == 0) {
    extra |= STEPPING;
    set_interval(L, 1);
  }
  raise(L);
}

bool is_budget_error(lua_State* L, int value) {
  if (lua_type(L, value) != LUA_TSTRING) return false;
  std::size_t len = 0;
  const char* text = lua_tolstring(L, value, &len);
  return std::string_view(text, len) == BUDGET_MESSAGE;
}

void kick(Counter& counter) {
  lua_State* running = counter.running.load(std::memory_order_relaxed);
  if (running == nullptr) return;
  counter.kicked = true;
  if ((extra_of(running) & STEPPING) == 0) set_interval(running, 1);
}

void charge(lua_State* L, std::uint64_t units) {
  Counter* counter = counter_of(L);
  if (counter == nullptr) return;
  take_timeout(*counter);
  const std::uint64_t before = counter->spent();
  const std::uint64_t ceiling = counter->ceiling();
  (void)counter->add_charge(units);
  if (counter->stopped) {
    // Past the interval of grace, counted or in CPU time.
    if (counter->spent() > ceiling || counter->past_grace()) raise_past_grace(L, *counter);
    return;
  }
  if (counter->spent() > ceiling || counter->timed) {
    if (counter->timed && !counter->stopped) {
      take_stop(*counter);
      // The watchdog's signal set this thread to fire at once for the stop raised here: code
      // that catches it keeps its interval as after an ordinary stop.
      if ((extra_of(L) & STEPPING) == 0 && lua_gethookcount(L) != HOOK_INTERVAL) set_interval(L, HOOK_INTERVAL);
    }
    mark_stopped(*counter, before);
    raise(L);
  }
}

std::uint64_t allowance(lua_State* L) {
  const Counter* counter = counter_of(L);
  if (counter == nullptr) return std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t spent = counter->spent();
  const std::uint64_t until = counter->ceiling();
  return spent < until ? until - spent : 0;
}

}  // namespace vossik_core::script::budget

namespace vossik_core::script::budget {

namespace {

int guarded_setmetatable(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  const int kind = lua_type(L, 2);
  luaL_argexpected(L, kind == LUA_TNIL || kind == LUA_TTABLE, 2, "nil or table");
  if (kind == LUA_TTABLE) runaway::refuse_finalizer(L, 2, "setmetatable");
  if (luaL_getmetafield(L, 1, "__metatable") != LUA_TNIL) return luaL_error(L, "cannot change a protected metatable");
  lua_settop(L, 2);
  lua_setmetatable(L, 1);
  return 1;
}

// Charges the caught error on top of the stack, but for the budget's own once the call is
// past its limit: code that catches the stop keeps its interval of grace. Past the grace the
// stop is passed on instead.
void charge_caught_error(lua_State* L) {
  const Counter* counter = counter_of(L);
  if (counter == nullptr) return;
  check_stop(L);
  if (!counter->over() || !is_budget_error(L, -1)) charge(L, CAUGHT_ERROR_UNITS);
}

// After the handler ran (or failed): answer false and what it gave.
int xpcall_after_handler(lua_State* L, int /*status*/, lua_KContext /*ctx*/) {
  check_stop(L);
  lua_pushboolean(L, 0);
  lua_insert(L, -2);
  return 2;
}

// After the protected call: its results behind true, or the handler called on the error.
// Stack: 1 = the handler, 2 = true, then the results or the error.
int xpcall_after_call(lua_State* L, int status, lua_KContext /*ctx*/) {
  if (status == LUA_OK || status == LUA_YIELD) {
    check_stop(L);
    return lua_gettop(L) - 1;
  }
  charge_caught_error(L);
  lua_pushvalue(L, 1);
  lua_insert(L, -2);  // handler below the error
  const int handled = lua_pcallk(L, 1, 1, 0, 0, xpcall_after_handler);
  return xpcall_after_handler(L, handled, 0);
}

// After pcall's protected call: its results behind true, or false and the error.
int pcall_after_call(lua_State* L, int status, lua_KContext /*ctx*/) {
  if (status == LUA_OK || status == LUA_YIELD) {
    check_stop(L);
    return lua_gettop(L);
  }
  charge_caught_error(L);
  lua_pushboolean(L, 0);
  lua_pushvalue(L, -2);
  return 2;
}

int guarded_pcall(lua_State* L) {
  check_stop(L);
  luaL_checkany(L, 1);
  lua_pushboolean(L, 1);  // the first result when nothing fails
  lua_insert(L, 1);
  return pcall_after_call(L, lua_pcallk(L, lua_gettop(L) - 2, LUA_MULTRET, 0, 0, pcall_after_call), 0);
}

int guarded_xpcall(lua_State* L) {
  check_stop(L);
  const int n = lua_gettop(L);
  luaL_checktype(L, 2, LUA_TFUNCTION);
  // Arrange: 1 = handler, 2 = true, 3 = function, then its arguments.
  lua_pushboolean(L, 1);
  lua_rotate(L, 3, 1);   // f, handler, true, args...
  lua_rotate(L, 1, -1);  // handler, true, args..., f  -- move f to the top
  lua_rotate(L, 3, 1);   // handler, true, f, args...
  return xpcall_after_call(L, lua_pcallk(L, n - 2, LUA_MULTRET, 0, 0, xpcall_after_call), 0);
}

// Calls the library function kept as upvalue 1 on the same stack, as if it had been
// called itself: argument errors name the function as the library's would.
int call_stock(lua_State* L) { return lua_tocfunction(L, lua_upvalueindex(1))(L); }

// Marks a coroutine as the running thread while it lives; an error unwinds through it.
class RunningThread {
 public:
  RunningThread(lua_State* L, lua_State* co) : counter_(co != nullptr ? counter_of(L) : nullptr) {
    if (counter_ == nullptr) return;
    previous_ = counter_->running;
    switch_to(co);
  }
  RunningThread(const RunningThread&) = delete;
  RunningThread& operator=(const RunningThread&) = delete;
  ~RunningThread() {
    if (counter_ != nullptr) switch_to(previous_);
  }

 private:
  void switch_to(lua_State* thread) {
    set_running(*counter_, thread);
    // A later charge past the limit makes this thread fire at once; a call already past
    // its limit leaves the thread its interval of grace.
    counter_->kicked = false;
  }

  Counter* counter_;
  lua_State* previous_ = nullptr;
};

// coroutine.create; upvalue 1 is the library's own.
int guarded_create(lua_State* L) {
  charge(L, HOOK_INTERVAL);
  return call_stock(L);
}

// coroutine.resume; upvalue 1 is the library's own.
int guarded_resume(lua_State* L) {
  check_stop(L);
  // The arguments are moved to the coroutine in one step: one unit each.
  charge(L, static_cast<std::uint64_t>(lua_gettop(L)));
  RunningThread running(L, lua_tothread(L, 1));
  const int results = call_stock(L);
  check_stop(L);
  return results;
}

// A coroutine that died from an error the hook raised in it keeps Lua's "inside a hook"
// state, so closing it would run its pending `__close` handlers uncounted. Such a
// coroutine is left unclosed: it is reported as closing would report it, and its
// handlers do not run.
bool unsafe_to_close(lua_State* co) {
  const int status = lua_status(co);
  return status != LUA_OK && status != LUA_YIELD && (extra_of(co) & RAISED_HERE) != 0;
}

// coroutine.close; upvalue 1 is the library's own.
int guarded_close(lua_State* L) {
  check_stop(L);
  lua_State* co = lua_tothread(L, 1);
  if (co != nullptr && unsafe_to_close(co)) {
    if (!lua_checkstack(co, 1)) return luaL_error(L, "stack overflow");
    lua_pushboolean(L, 0);
    lua_pushvalue(co, -1);  // the error object, left in place
    lua_xmove(co, L, 1);
    return 2;
  }
  RunningThread running(L, co);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  check_stop(L);
  return lua_gettop(L);
}

// The function coroutine.wrap answers; upvalue 1 is the coroutine, 2 the library's
// coroutine.resume.
int wrapped_resume(lua_State* L) {
  check_stop(L);
  lua_State* co = lua_tothread(L, lua_upvalueindex(1));
  RunningThread running(L, co);
  const int nargs = lua_gettop(L);
  charge(L, static_cast<std::uint64_t>(nargs));
  lua_pushvalue(L, lua_upvalueindex(2));
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_rotate(L, 1, 2);  // resume, co, args...
  lua_call(L, nargs + 1, LUA_MULTRET);
  check_stop(L);
  if (lua_toboolean(L, 1)) return lua_gettop(L) - 1;  // the results after true
  lua_settop(L, 2);                                   // false, error
  const int status = lua_status(co);
  if (status != LUA_OK && status != LUA_YIELD && !unsafe_to_close(co)) {
    // Close it as the library does, running its `__close` handlers; their error wins.
    if (lua_resetthread(co) != LUA_OK) {
      lua_xmove(co, L, 1);
      lua_replace(L, 2);
    }
  }
  if (status != LUA_ERRMEM && lua_type(L, 2) == LUA_TSTRING) {  // add where it was called from
    luaL_where(L, 1);
    lua_insert(L, 2);
    lua_concat(L, 2);
  }
  return lua_error(L);
}

// coroutine.wrap; upvalue 1 is the library's coroutine.create, 2 its coroutine.resume.
int guarded_wrap(lua_State* L) {
  luaL_checktype(L, 1, LUA_TFUNCTION);
  charge(L, HOOK_INTERVAL);
  lua_settop(L, 1);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, 1, 1);  // the coroutine
  lua_pushvalue(L, lua_upvalueindex(2));
  lua_pushcclosure(L, wrapped_resume, 2);
  return 1;
}

}  // namespace

void guard_base_functions(lua_State* L) {
  lua_pushcfunction(L, guarded_pcall);
  lua_setglobal(L, "pcall");
  lua_pushcfunction(L, guarded_setmetatable);
  lua_setglobal(L, "setmetatable");
  lua_pushcfunction(L, guarded_xpcall);
  lua_setglobal(L, "xpcall");
  if (lua_getglobal(L, "coroutine") != LUA_TTABLE) luaL_error(L, "the coroutine library is missing");
  const int library = lua_gettop(L);
  lua_getfield(L, library, "close");
  lua_pushcclosure(L, guarded_close, 1);
  lua_setfield(L, library, "close");
  lua_getfield(L, library, "create");
  lua_getfield(L, library, "resume");
  lua_pushcclosure(L, guarded_wrap, 2);
  lua_setfield(L, library, "wrap");
  lua_getfield(L, library, "create");
  lua_pushcclosure(L, guarded_create, 1);
  lua_setfield(L, library, "create");
  lua_getfield(L, library, "resume");
  lua_pushcclosure(L, guarded_resume, 1);
  lua_setfield(L, library, "resume");
  lua_pop(L, 1);
}

}  // namespace vossik_core::script::budget
